// Recording playback: one recording (two 5 s segment files of a 25 frames/s
// stream, 30 RTP packets of 1400 bytes per frame, key frame every 2 s, one
// audio packet per frame) played to 1, 10 and 50 clients, each with its own
// publisher as the recordings connection makes it, on the loop thread (files
// read in batches on the loop) or with the recording thread pool.
// - BM_PlaybackMaxSpeed: as fast as the clients take it (sinks that keep
//   nothing); bytes of packets delivered per second of CPU.
// - BM_PlaybackRealtime: at the recorded pace; CPU of the process per client
//   while it plays, in percent of one core.
// Baseline in the same run: a plain read() of the same files, once per client.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recording/recorder.h"
#include "recording/recordingPublisher.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/serverLogger.h"
#include "utils/threadPool.h"

namespace {

constexpr int kPacketsPerFrame = 30;
constexpr size_t kPayload = 1400;
constexpr int kFramesPerSecond = 25;
constexpr int kSeconds = 10;

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:trackID=2\r\n";

std::string packetBytes(uint8_t channel, uint16_t sequence, uint32_t timestamp, const std::string& payload,
                        bool marker) {
  const size_t length = 12 + payload.size();
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF), static_cast<char>(0x80),
                   static_cast<char>((marker ? 0x80 : 0) | 96), static_cast<char>(sequence >> 8),
                   static_cast<char>(sequence & 0xFF)};
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
  f += std::string("\x12\x34\x56\x78", 4);
  return f + payload;
}

// A sink that takes every packet and keeps nothing: the client's socket.
class NullSink : public CommunicatorBase {
 public:
  NullSink() : CommunicatorBase(99) {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    if (c.message) bytes += c.message->getSize();
    if (c.attributes.endOfStream && !c.message) ended = true;
  }
  uint64_t bytes = 0;
  bool ended = false;
};

struct Recording {
  std::string dir;
  RecordingList list;
  std::vector<std::string> files;
};

// Written once by the recorder itself: two segments of 5 s.
const Recording& recording() {
  static const Recording r = [] {
    Recording out;
    char pattern[] = "/tmp/tv-playbench-XXXXXX";
    out.dir = mkdtemp(pattern) ? pattern : "/tmp";
    getServerContext().recordings_prefix = out.dir;
    auto session = std::make_shared<RtspSessionInfo>();
    session->setSdp(std::make_unique<Sdp>(kSdp));
    {
      Recorder recorder("bench", {{"%time.rec", 5, 5, 0, 0}}, 0, -1, 0, 0, session);
      uint16_t videoSequence = 0, audioSequence = 0;
      uint32_t previous[2] = {0, 0};
      const uint64_t base = 1700000000ull * 1000000;
      auto feed = [&](const std::string& bytes, uint64_t time) {
        InterleavedMessage message;
        uint64_t position = 0;
        message.parse(position, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 2, previous[0],
                      previous[1]);
        if (message.isRtp()) previous[message.getChannelIndex()] = message.getTimestamp();
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(message));
        container.attributes.time = time;
        recorder.onMessage(container, nullptr);
      };
      for (int f = 0; f <= kSeconds * kFramesPerSecond; ++f) {
        const uint64_t time = base + f * 40000ull;
        const bool key = f % (2 * kFramesPerSecond) == 0;
        for (int i = 0; i < kPacketsPerFrame; ++i) {
          std::string payload(kPayload, '\x5a');
          payload[0] = static_cast<char>(0x7c);
          payload[1] = static_cast<char>((i == 0 ? 0x80 : 0) | (i == kPacketsPerFrame - 1 ? 0x40 : 0) |
                                         (key ? 0x05 : 0x01));
          feed(packetBytes(0, videoSequence++, 1 + f * 3600, payload, i == kPacketsPerFrame - 1), time);
        }
        feed(packetBytes(2, audioSequence++, 1 + f * 640, std::string("\x00\x10\x01\x40", 4) + std::string(40, '!'),
                         true),
             time);
      }
      recorder.closeSegments(1);
    }
    for (const auto& entry : std::filesystem::directory_iterator(out.dir)) out.files.push_back(entry.path().string());
    std::sort(out.files.begin(), out.files.end());
    for (const auto& file : out.files) {
      RecordingListItem item;
      item.location = std::filesystem::path(file).filename().string();
      out.list.push_back(item);
    }
    return out;
  }();
  return r;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Loop {
  explicit Loop(bool pool) {
    ServerLogger::setLevel("none");
    ServerContext& ctx = getServerContext();
    base = event_base_new();
    ctx.eventBase = base;
    ctx.io_read_async = pool;
    ctx.threadPool = pool ? std::make_shared<ThreadPool>(2, 0) : nullptr;
  }
  ~Loop() {
    getServerContext().threadPool.reset();
    getServerContext().eventBase = nullptr;
    event_base_free(base);
  }
  event_base* base;
};

// Plays the recording to `clients` clients until every one has its end; the bytes delivered.
uint64_t playAll(Loop& loop, int clients, bool realtime) {
  const Recording& r = recording();
  getServerContext().recordings_prefix = r.dir;
  std::vector<std::shared_ptr<RecordingPublisher>> publishers;
  std::vector<std::shared_ptr<NullSink>> sinks;
  for (int i = 0; i < clients; ++i) {
    auto publisher = std::make_shared<RecordingPublisher>(r.list, std::make_shared<RtspSessionInfo>(),
                                                          OutputStream::Settings{realtime, 1.0}, 0, false, 1.0);
    auto sink = std::make_shared<NullSink>();
    publisher->start();
    publisher->addSink(sink, nullptr, true, true);
    publishers.push_back(publisher);
    sinks.push_back(sink);
  }
  for (;;) {
    bool all = true;
    for (const auto& sink : sinks) all = all && sink->ended;
    if (all) break;
    event_base_loop(loop.base, EVLOOP_ONCE);
  }
  uint64_t bytes = 0;
  for (const auto& sink : sinks) bytes += sink->bytes;
  return bytes;
}

void BM_PlaybackMaxSpeed(benchmark::State& state) {
  Loop loop(state.range(1) != 0);
  uint64_t bytes = 0;
  for (auto _ : state) bytes += playAll(loop, static_cast<int>(state.range(0)), false);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlaybackMaxSpeed)
    ->ArgsProduct({{1, 10, 50}, {0, 1}})
    ->ArgNames({"clients", "pool"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PlaybackRealtime(benchmark::State& state) {
  Loop loop(state.range(1) != 0);
  const int clients = static_cast<int>(state.range(0));
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    playAll(loop, clients, true);
    cpu += processCpuSeconds() - cpuStart;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["cpu_percent_per_client"] = 100.0 * cpu / wall / clients;
}
BENCHMARK(BM_PlaybackRealtime)
    ->ArgsProduct({{1, 10, 50}, {0, 1}})
    ->ArgNames({"clients", "pool"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_PlainRead(benchmark::State& state) {
  const Recording& r = recording();
  std::vector<char> buffer(1 << 20);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (int client = 0; client < state.range(0); ++client) {
      for (const auto& file : r.files) {
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<uint64_t>(n);
        close(fd);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainRead)->Arg(1)->Arg(10)->Arg(50)->ArgName("clients")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
