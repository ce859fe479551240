// One source relayed to N readers on loopback (N = 1, 10, 100): the real TCP
// server, protocol detection, the server connections and their TCP transports
// on the media server's loop thread, fed one frame of 30 RTP packets per
// iteration; the readers are plain sockets of the benchmark thread. Readers
// play RTSP (interleaved RTP) or the WebSocket live view as fragmented MP4
// (WebSocket server connection, stream output, MP4 muxer). Baseline in the
// same run: the same RTP bytes fanned out over plain loopback TCP by one
// thread, one write per packet and one write per frame.
//
// Counters: packets/s delivered to all readers (wall clock), the serving
// thread's CPU per reader (percent of one core at that rate, and nanoseconds
// per packet per reader), and for a 4 Mbit/s stream of such frames (about 12
// frames a second): the CPU per reader in percent of one core and the bytes
// per second each reader receives.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aliases/aliasFactory.h"
#include "communication/connection.h"
#include "rtp/interleavedMessage.h"
#include "rtp/rtpServerConnection.h"
#include "rtsp/rtspServerConnection.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "tcp/serverConnections.h"
#include "tcp/tcpServer.h"
#include "utils/serverLogger.h"

namespace {

constexpr int kPacketsPerFrame = 30;
constexpr size_t kPayload = 1400;
constexpr size_t kFrameBytes = 4 + 12 + kPayload;  // one interleaved packet
constexpr size_t kBatchBytes = kFrameBytes * kPacketsPerFrame;

// What a WebSocket reader of fragmented MP4 receives per frame once the stream
// runs: one message [2][5] holding one fragment (moof of 100 bytes, mdat head,
// 30 length-prefixed slices) behind a 4-byte WebSocket head.
constexpr size_t kFragmentMessageBytes = 4 + 2 + 100 + 8 + kPacketsPerFrame * (4 + kPayload);
// A 4 Mbit/s stream of these frames.
constexpr double kFramesPerSecondAt4Mbit = 4e6 / 8 / kBatchBytes;

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;"
    "sprop-parameter-sets=Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g,aO88sA==\r\na=control:trackID=1\r\n";

// A picture of 30 slices: the first starts the picture (first_mb_in_slice 0),
// the others continue it.
std::string packetBytes(uint16_t sequence, uint32_t timestamp, uint8_t nal, bool marker, bool first) {
  const size_t length = 12 + kPayload;
  std::string f = {'$', 0, static_cast<char>(length >> 8), static_cast<char>(length & 0xFF),
                   static_cast<char>(0x80), static_cast<char>((marker ? 0x80 : 0) | 96),
                   static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF)};
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
  f += std::string("\x12\x34\x56\x78", 4);
  f += static_cast<char>(nal);
  f += std::string(kPayload - 1, '\x5a');
  if (first) f[4 + 12 + 1] = '\x88';
  return f;
}

// One frame as the RTSP client would pass it down: parsed containers.
std::vector<std::shared_ptr<InterleavedMessageContainer>> frame(uint16_t& sequence, uint32_t timestamp,
                                                                bool key) {
  std::vector<std::shared_ptr<InterleavedMessageContainer>> out;
  uint32_t previous = timestamp - 3600;
  for (int i = 0; i < kPacketsPerFrame; ++i) {
    const std::string bytes = packetBytes(sequence++, timestamp, key ? 0x65 : 0x41,
                                          i == kPacketsPerFrame - 1, i == 0);
    InterleavedMessage message;
    uint64_t position = 0;
    message.parse(position, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 2,
                  previous, 0);
    previous = timestamp;
    out.push_back(std::make_shared<InterleavedMessageContainer>(std::make_shared<InterleavedMessage>(message)));
  }
  return out;
}

class BenchStream : public Connection {
 public:
  BenchStream() : Connection(Connection::Live, "bench", "") {
    sessionInfo->setSdp(std::make_unique<Sdp>(kSdp));
    sessionInfo->setVideoSsrc("12345678");
  }
  void onEvent(const CommunicatorId& source, uint32_t event, const std::string& text,
               const std::shared_ptr<EventMetadata>& data) override {
    Connection::onEvent(source, event, text, data);
    if (event == EventCode::ClientPlay) {
      auto it = clients.find(source.id);
      if (it != clients.end()) media->addSink(it->second);
    }
    if (event == EventCode::ConnectionClosed) clients.erase(source.id);
  }
  std::shared_ptr<CommunicatorBase> media = std::make_shared<CommunicatorBase>(99);
};

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int listenAny(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 256);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Reads one RTSP reply (head plus Content-Length body) from a blocking socket.
std::string readReply(int fd, std::string& pending) {
  for (;;) {
    const size_t head = pending.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t body = 0;
      const size_t cl = pending.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) body = std::stoul(pending.substr(cl + 16));
      if (pending.size() >= head + 4 + body) {
        std::string reply = pending.substr(0, head + 4 + body);
        pending.erase(0, head + 4 + body);
        return reply;
      }
    }
    char buffer[8192];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    pending.append(buffer, static_cast<size_t>(n));
  }
}

void sendText(int fd, const std::string& text) { (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// The readers: N sockets, each expected to receive `bytes` per frame.
struct Readers {
  std::vector<int> fds;
  std::vector<size_t> owed;
  int epoll = -1;

  void arm() {
    epoll = epoll_create1(0);
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &e);
    }
    owed.assign(fds.size(), 0);
  }
  // Waits until every reader has what it is owed; false on a stall.
  bool collect(size_t bytesEach) {
    for (auto& o : owed) o += bytesEach;
    size_t waiting = fds.size();
    char buffer[1 << 16];
    epoll_event events[128];
    while (waiting != 0) {
      const int n = epoll_wait(epoll, events, 128, 5000);
      if (n <= 0) return false;
      for (int k = 0; k < n; ++k) {
        const size_t i = events[k].data.u64;
        for (;;) {
          const ssize_t got = recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
          if (got <= 0) break;
          const size_t before = owed[i];
          owed[i] = owed[i] > static_cast<size_t>(got) ? owed[i] - static_cast<size_t>(got) : 0;
          if (before != 0 && owed[i] == 0) --waiting;
        }
      }
    }
    return true;
  }
  ~Readers() {
    for (int fd : fds) close(fd);
    if (epoll >= 0) close(epoll);
  }
};

// The serving side on its own thread, woken per frame through a pipe.
class Relay {
 public:
  enum Mode { Rtsp, WsFragmentedMp4, PlainPerPacket, PlainBatched };

  Relay(Mode mode, int readers) : mode_(mode) {
    (void)!pipe(trigger_);
    std::atomic<int> port{0};
    thread_ = std::thread([this, readers, &port] { serve(readers, port); });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    port_ = port;
    if (mode_ == Rtsp) setUpRtspReaders(readers);
    else if (mode_ == WsFragmentedMp4) setUpWsReaders(readers);
    else for (int i = 0; i < readers; ++i) readers_.fds.push_back(connectTo(port_));
    while (accepted_ < readers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    readers_.arm();
  }
  ~Relay() {
    (void)!write(trigger_[1], "q", 1);
    thread_.join();
    close(trigger_[0]);
    close(trigger_[1]);
  }
  // One frame to every reader; false when a reader stalled.
  bool relayFrame() {
    (void)!write(trigger_[1], "f", 1);
    return readers_.collect(bytesPerFrame());
  }
  size_t bytesPerFrame() const { return mode_ == WsFragmentedMp4 ? kFragmentMessageBytes : kBatchBytes; }
  // The whole serving thread's CPU time (socket writes included).
  uint64_t serverCpuNs() {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
  }
  bool ok() const { return ok_; }

 private:
  void setUpRtspReaders(int readers) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port_) + "/bench";
    std::vector<std::string> pending(static_cast<size_t>(readers));
    for (int i = 0; i < readers; ++i) {
      const int fd = connectTo(port_);
      readers_.fds.push_back(fd);
      std::string& p = pending[static_cast<size_t>(i)];
      sendText(fd, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
      readReply(fd, p);
      sendText(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
      readReply(fd, p);
      sendText(fd, "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
      if (readReply(fd, p).rfind("RTSP/1.0 200", 0) != 0) ok_ = false;
      sendText(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n");
    }
    // The first frame starts with the key frame that the PLAY replies wait for.
    (void)!write(trigger_[1], "k", 1);
    for (int i = 0; i < readers; ++i) {
      std::string& p = pending[static_cast<size_t>(i)];
      const int fd = readers_.fds[static_cast<size_t>(i)];
      if (readReply(fd, p).rfind("RTSP/1.0 200 OK\r\nCSeq: 4", 0) != 0) ok_ = false;
      while (p.size() < kBatchBytes) {
        char buffer[1 << 16];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ok_ = false;
          break;
        }
        p.append(buffer, static_cast<size_t>(n));
      }
      if (p.size() != kBatchBytes) ok_ = false;
    }
    accepted_ = readers;
  }

  // WebSocket readers of fragmented MP4. The muxer writes each picture when
  // the next one starts, so the file head and the first pictures go out while
  // priming; from then on every frame gives one fragment.
  void setUpWsReaders(int readers) {
    const std::string hello =
        "{\"type\": \"ALIAS_NAME\", \"data\": \"bench\", \"output_format\": \"MP4_FRAGMENTED\"}";
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | hello.size()), 1, 2, 3, 4};
    for (size_t i = 0; i < hello.size(); ++i) frame += static_cast<char>(hello[i] ^ (1 + (i & 3)));
    for (int i = 0; i < readers; ++i) {
      const int fd = connectTo(port_);
      readers_.fds.push_back(fd);
      std::string pending;
      sendText(fd, "GET / HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Protocol: rtp\r\n\r\n");
      if (readReply(fd, pending).rfind("HTTP/1.1 101", 0) != 0) ok_ = false;
      sendText(fd, frame);
    }
    (void)!write(trigger_[1], "k", 1);
    (void)!write(trigger_[1], "f", 1);
    (void)!write(trigger_[1], "f", 1);
    // Everything the priming frames gave, read until the readers are quiet.
    for (int fd : readers_.fds) {
      size_t got = 0;
      pollfd p{fd, POLLIN, 0};
      while (poll(&p, 1, 300) > 0) {
        char buffer[1 << 16];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < kFragmentMessageBytes) ok_ = false;
    }
    accepted_ = readers;
  }

  void serve(int readers, std::atomic<int>& port) {
    if (mode_ == Rtsp || mode_ == WsFragmentedMp4) serveRtsp(readers, port);
    else servePlain(readers, port);
  }

  void servePlain(int readers, std::atomic<int>& portOut) {
    int port = 0;
    const int listener = listenAny(port);
    portOut = port;
    std::vector<int> sockets;
    for (int i = 0; i < readers; ++i) {
      const int fd = accept(listener, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockets.push_back(fd);
      ++accepted_;
    }
    uint16_t sequence = 1;
    uint32_t timestamp = 90000;
    char command = 0;
    while (read(trigger_[0], &command, 1) == 1 && command != 'q') {
      // The same bytes the relay sends: a frame of parsed packets.
      auto packets = frame(sequence, timestamp += 3600, false);
      if (mode_ == PlainPerPacket) {
        for (int fd : sockets)
          for (const auto& p : packets) (void)!send(fd, p->message->getData(), p->message->getSize(), MSG_NOSIGNAL);
      } else {
        std::vector<iovec> parts;
        for (const auto& p : packets)
          parts.push_back({const_cast<uint8_t*>(p->message->getData()), p->message->getSize()});
        for (int fd : sockets) (void)!writev(fd, parts.data(), static_cast<int>(parts.size()));
      }
    }
    for (int fd : sockets) close(fd);
    close(listener);
  }

  struct LoopState {
    std::shared_ptr<BenchStream> stream;
    uint16_t sequence = 1;
    uint32_t timestamp = 90000;
    event_base* base;
    int readers;
    bool primed = false;
    int framesAfterPrime = 0;
  };

  static void onTrigger(evutil_socket_t fd, short, void* arg) {
    auto* s = static_cast<LoopState*>(arg);
    char command = 0;
    if (read(fd, &command, 1) != 1 || command == 'q') {
      event_base_loopbreak(s->base);
      return;
    }
    if (command == 'k') {
      prime(-1, 0, s);
      return;
    }
    // Frames asked for before the key frame went out follow it.
    if (!s->primed) {
      ++s->framesAfterPrime;
      return;
    }
    for (const auto& p : frame(s->sequence, s->timestamp += 3600, false))
      s->stream->media->sendMessageToSinks(*p);
  }

  // The first frame, with the key frame, once every reader's PLAY has been
  // taken (its request and the trigger may arrive in either order).
  static void prime(evutil_socket_t, short, void* arg) {
    auto* s = static_cast<LoopState*>(arg);
    if (s->primed) return;
    if (static_cast<int>(s->stream->media->getSinkCount()) < s->readers) {
      timeval delay{0, 1000};
      event_base_once(s->base, -1, EV_TIMEOUT, &Relay::prime, s, &delay);
      return;
    }
    s->primed = true;
    for (const auto& p : frame(s->sequence, s->timestamp += 3600, true))
      s->stream->media->sendMessageToSinks(*p);
    for (; s->framesAfterPrime > 0; --s->framesAfterPrime)
      for (const auto& p : frame(s->sequence, s->timestamp += 3600, false))
        s->stream->media->sendMessageToSinks(*p);
  }

  void serveRtsp(int readers, std::atomic<int>& portOut) {
    ServerLogger::setLevel(getenv("BENCH_DEBUG") ? "debug" : "error");
    event_base* base = event_base_new();
    getServerContext().eventBase = base;
    getServerContext().aliasFactory = std::make_shared<AliasFactory>();
    getServerContext().aliasFactory->addLiveAlias("bench", 0, true, "bench", false, true);
    auto stream = std::make_shared<BenchStream>();
    // No keep-alive message in the middle of a measured frame.
    RtpServerConnection::times().keepAlive = std::chrono::hours(1);
    RtspStreamServices saved = rtspStreamServices();
    rtspStreamServices().findLive = [stream](const std::string&) -> std::shared_ptr<Connection> {
      return stream;
    };
    int port = 0;
    close(listenAny(port));  // a port that was free a moment ago
    auto server = std::make_unique<TcpServer>("127.0.0.1", port);
    if (!server->start()) ok_ = false;
    LoopState state{stream, 1, 90000, base, readers, false, 0};
    event* trigger = event_new(base, trigger_[0], EV_READ | EV_PERSIST, &Relay::onTrigger, &state);
    event_add(trigger, nullptr);
    portOut = port;
    event_base_dispatch(base);
    event_free(trigger);
    server.reset();
    stream.reset();
    state.stream.reset();
    releaseServerConnections();
    rtspStreamServices() = saved;
    getServerContext().aliasFactory.reset();
    event_base_free(base);
    getServerContext().eventBase = nullptr;
  }

  Mode mode_;
  int trigger_[2] = {-1, -1};
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  Readers readers_;
  std::atomic<bool> ok_{true};
};

void relayBench(benchmark::State& state, Relay::Mode mode) {
  const int readers = static_cast<int>(state.range(0));
  Relay relay(mode, readers);
  if (!relay.ok()) {
    state.SkipWithError("reader set-up failed");
    return;
  }
  const auto wallStart = std::chrono::steady_clock::now();
  const uint64_t cpuStart = relay.serverCpuNs();
  for (auto _ : state) {
    if (!relay.relayFrame()) {
      state.SkipWithError("a reader stalled");
      return;
    }
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  const double cpu = static_cast<double>(relay.serverCpuNs() - cpuStart) * 1e-9;
  const double packets = static_cast<double>(state.iterations()) * kPacketsPerFrame * readers;
  state.counters["packets/s"] = benchmark::Counter(packets / wall);
  state.counters["cpu%/reader"] = benchmark::Counter(100.0 * cpu / wall / readers);
  state.counters["ns/pkt/reader"] = benchmark::Counter(1e9 * cpu / packets);
  state.SetBytesProcessed(static_cast<int64_t>(packets * kFrameBytes));
  const double frames = static_cast<double>(state.iterations());
  state.counters["4Mbit cpu%/reader"] =
      benchmark::Counter(100.0 * cpu / frames / readers * kFramesPerSecondAt4Mbit);
  state.counters["4Mbit B/s/reader"] =
      benchmark::Counter(static_cast<double>(relay.bytesPerFrame()) * kFramesPerSecondAt4Mbit);
}

void BM_RtspRelay(benchmark::State& state) { relayBench(state, Relay::Rtsp); }
void BM_WsFragmentedMp4(benchmark::State& state) { relayBench(state, Relay::WsFragmentedMp4); }
void BM_PlainTcpPerPacket(benchmark::State& state) { relayBench(state, Relay::PlainPerPacket); }
void BM_PlainTcpBatched(benchmark::State& state) { relayBench(state, Relay::PlainBatched); }

BENCHMARK(BM_RtspRelay)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WsFragmentedMp4)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTcpPerPacket)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainTcpBatched)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
