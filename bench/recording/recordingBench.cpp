// Recording throughput: one stream of 25 video frames per second (30 RTP
// packets of 1400 bytes each, a key frame every 2 s) and one audio packet per
// frame, handed to a recorder as the RTSP client hands it down, written into
// segment files of 10 s. Levels: one full-rate level, or a full-rate and a
// time-lapse level. Baseline in the same run: the same bytes written
// sequentially to a file with plain write() calls of 512 KiB.
//
// Counters: bytes of packets written per second (CPU of the benchmark thread,
// which is all the work), and the CPU one recorded stream costs in real time
// (percent of one core for a stream of this rate).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "benchStream.h"
#include "recording/recorder.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/serverLogger.h"

namespace {

using benchstream::kFrameMicros;
using benchstream::kFramesPerSecond;
using benchstream::kSdp;
constexpr int kSeconds = 10;  // of stream per iteration

struct Stream {
  std::vector<std::shared_ptr<InterleavedMessageContainer>> packets;  // owned copies, in order
  std::vector<uint64_t> offsets;                                        // message time after the start
  uint64_t bytes = 0;
};

// kSeconds of stream as the RTSP client delivers it: parsed, owned containers.
const Stream& stream() {
  static const Stream s = [] {
    Stream out;
    uint32_t previous[2] = {0, 0};
    benchstream::generate(kSeconds * kFramesPerSecond, [&](const std::string& bytes, int frame) {
      InterleavedMessage message;
      uint64_t position = 0;
      message.parse(position, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 2,
                    previous[0], previous[1]);
      if (message.setsFrameTimestamp()) previous[message.getChannelIndex()] = message.getTimestamp();
      out.packets.push_back(std::make_shared<InterleavedMessageContainer>(std::make_shared<InterleavedMessage>(message)));
      out.offsets.push_back(frame * kFrameMicros);
      out.bytes += bytes.size();
    });
    return out;
  }();
  return s;
}

void removeFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file()) std::filesystem::remove(entry.path(), ec);
}

std::string benchDir() {
  char pattern[] = "/tmp/tv-recbench-XXXXXX";
  return mkdtemp(pattern) ? pattern : "/tmp";
}

void setCounters(benchmark::State& state, uint64_t bytesPerIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
  // CPU of one iteration against the kSeconds of stream it holds.
  state.counters["cpu_percent_per_stream"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Recorder(benchmark::State& state) {
  ServerLogger::setLevel("none");
  const std::string dir = benchDir();
  getServerContext().recordings_prefix = dir;
  const Stream& s = stream();
  auto session = std::make_shared<RtspSessionInfo>();
  session->setSdp(std::make_unique<Sdp>(kSdp));
  MipLevels levels = {{"full/%time.rec", 10, 10, 0, 0}};
  if (state.range(0) == 2) levels.push_back({"lapse/%time_%spf.rec", 60, 60, 10, 0});
  auto recorder = std::make_shared<Recorder>("bench", levels, 0, -1, 0, 0, session);
  uint64_t base = 1700000000ull * 1000000;
  for (auto _ : state) {
    for (size_t i = 0; i < s.packets.size(); ++i) {
      s.packets[i]->attributes.time = base + s.offsets[i];
      recorder->onMessage(*s.packets[i], nullptr);
    }
    base += kSeconds * 1000000ull;
    state.PauseTiming();
    removeFiles(dir);  // closed segments go; the open one is written on unlinked
    state.ResumeTiming();
  }
  recorder.reset();
  setCounters(state, s.bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Recorder)->Arg(1)->Arg(2)->ArgName("levels")->Unit(benchmark::kMillisecond);

void BM_PlainSequentialWrite(benchmark::State& state) {
  const std::string dir = benchDir();
  const Stream& s = stream();
  std::string all;
  all.reserve(s.bytes);
  for (const auto& c : s.packets) all.append(reinterpret_cast<const char*>(c->message->getData()), c->message->getSize());
  const std::string path = dir + "/plain";
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t done = 0; done < all.size();) {
      const size_t n = std::min<size_t>(524288, all.size() - done);
      if (write(fd, all.data() + done, n) != static_cast<ssize_t>(n)) break;
      done += n;
    }
    close(fd);
  }
  setCounters(state, s.bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
