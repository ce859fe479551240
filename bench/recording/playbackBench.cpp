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

#include "benchStream.h"
#include "recording/recorder.h"
#include "recording/recordingPublisher.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/serverLogger.h"
#include "utils/threadPool.h"

namespace {

using benchstream::kFramesPerSecond;
using benchstream::kSdp;
constexpr int kSeconds = 10;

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
      uint32_t previous[2] = {0, 0};
      const uint64_t base = 1700000000ull * 1000000;
      benchstream::generate(kSeconds * kFramesPerSecond + 1, [&](const std::string& bytes, int frame) {
        InterleavedMessage message;
        uint64_t position = 0;
        message.parse(position, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 2, previous[0],
                      previous[1]);
        if (message.isRtp()) previous[message.getChannelIndex()] = message.getTimestamp();
        InterleavedMessageContainer container(std::make_shared<InterleavedMessage>(message));
        container.attributes.time = base + frame * benchstream::kFrameMicros;
        recorder.onMessage(container, nullptr);
      });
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
