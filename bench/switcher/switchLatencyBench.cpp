// Switch latency of a stream switcher: two live GStreamer RTSP sources on
// loopback (H.264 with a key frame every second, AAC) pulled by the media
// server's own live streams on its loop in this process; each iteration asks
// the switcher for the other source and takes the wall time until the first
// packet of the new source reaches an output attached to the switcher.
//
// Baseline in the same run: the sources' key-frame interval, the bound a
// switch at key frames must wait for at worst (on average half of it).
// Counters: latency in ms (mean over the iterations) and its ratio to the
// key-frame interval.
#include <benchmark/benchmark.h>
#include <event2/event.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "aliases/aliasFactory.h"
#include "communication/connectionLive.h"
#include "communication/connectionSwitcher.h"
#include "http/httpApi.h"
#include "serverContext.h"
#include "support/peerProcess.h"
#include "utils/serverLogger.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kKeyFrameIntervalSeconds = 1.0;  // key-int-max=25 at 25 frames/s

// An output of the switcher: notes when video of the wanted input arrives.
class Probe : public CommunicatorBase {
 public:
  Probe() : CommunicatorBase(99) {}
  void onMessage(const InterleavedMessageContainer& c, const std::shared_ptr<UserData>&) override {
    if (!c.message || !c.message->isVideoRtp() || arrived || !switcher) return;
    const auto& active = switcher->getActiveVideo();
    if (active && active->name == wanted) arrived = true;
  }
  ConnectionSwitcher* switcher = nullptr;
  std::string wanted;
  bool arrived = false;
};

struct Loop {
  Loop() {
    base = event_base_new();
    getServerContext().eventBase = base;
    ticker = event_new(base, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval tv{0, 1000};
    event_add(ticker, &tv);
  }
  ~Loop() {
    event_free(ticker);
    event_base_free(base);
    getServerContext().eventBase = nullptr;
  }
  template <typename F>
  bool runUntil(F cond, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!cond()) {
      if (Clock::now() >= end) return false;
      event_base_loop(base, EVLOOP_ONCE);
    }
    return true;
  }
  event_base* base = nullptr;
  event* ticker = nullptr;
};

void BM_SwitchLatency(benchmark::State& state) {
  ServerLogger::setLevel("error");
  Loop loop;
  ServerContext& ctx = getServerContext();
  ctx.aliasFactory = std::make_shared<AliasFactory>();
  std::vector<std::unique_ptr<tvtest::Process>> sources;
  for (const char* name : {"red", "blue"}) {
    sources.push_back(std::make_unique<tvtest::Process>(std::vector<std::string>{
        "/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py", "--port", "0",
        "--pattern", name}));
    const std::string port = sources.back()->waitLine("PORT ", 20s);
    if (port.empty() ||
        addStream("rtsp://127.0.0.1:" + port + "/test", name, "rtsp", "", 80, false, false, "av", "").status != 200) {
      state.SkipWithError("source did not start");
      return;
    }
  }
  auto ready = [&] {
    for (const char* name : {"red", "blue"})
      if (!ctx.liveConnections.count(name) || !ctx.liveConnections[name]->isReady()) return false;
    return true;
  };
  if (!loop.runUntil(ready, 20s)) {
    state.SkipWithError("streams not ready");
    return;
  }
  auto switcher = std::make_shared<ConnectionSwitcher>("sw", SwitcherStream{"red", SwitcherStream::Live});
  ctx.switcherConnections["sw"] = switcher;
  auto probe = std::make_shared<Probe>();
  probe->switcher = switcher.get();
  switcher->addSink(probe);
  SwitcherStreamItem item;
  item.video = {"red", SwitcherStream::Live};
  switcher->switchStreams(item, nullptr, -1);
  if (!loop.runUntil([&] { return switcher->isReady(); }, 10s)) {
    state.SkipWithError("switcher not ready");
    return;
  }
  double total = 0;
  int count = 0;
  bool toBlue = true;
  for (auto _ : state) {
    // Requests land at any moment of the key-frame interval.
    loop.runUntil([] { return false; }, std::chrono::milliseconds(137 * (count % 7) + 50));
    item.video.name = toBlue ? "blue" : "red";
    probe->wanted = item.video.name;
    probe->arrived = false;
    const auto start = Clock::now();
    switcher->switchStreams(item, nullptr, -1);
    if (!loop.runUntil([&] { return probe->arrived; }, 5s)) {
      state.SkipWithError("no switch");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    ++count;
    toBlue = !toBlue;
  }
  if (count > 0) {
    state.counters["latency_ms"] = total / count * 1000;
    state.counters["keyframe_interval_ms"] = kKeyFrameIntervalSeconds * 1000;
    state.counters["latency_per_keyframe_interval"] = total / count / kKeyFrameIntervalSeconds;
  }
  switcher.reset();
  ctx.clearRegistries();
  ctx.aliasFactory.reset();
}
BENCHMARK(BM_SwitchLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
