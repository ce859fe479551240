// Cutting and classifying interleaved frames and parsing RTSP messages,
// against copying the same bytes with memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/interleavedMessage.h"
#include "rtsp/rtspMessage.h"
#include "rtsp/sdp.h"
#include "utils/serverLogger.h"

namespace {

const std::string& capture() {
  static const std::string bytes = [] {
    std::ifstream in(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return bytes;
}

const std::string& rtspStream() {
  static const std::string stream = [] {
    const std::string one =
        "OPTIONS rtsp://127.0.0.1:4554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: bench\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:4554/live/\r\n"
        "Content-Type: application/sdp\r\nContent-Length: 120\r\n\r\n" +
        std::string(120, 'x') +
        "SETUP rtsp://127.0.0.1:4554/live/stream=0 RTSP/1.0\r\nCSeq: 3\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
        "PLAY rtsp://127.0.0.1:4554/live/ RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n";
    std::string s;
    while (s.size() < 64 * 1024) s += one;
    return s;
  }();
  return stream;
}

void BM_MemcpyCapture(benchmark::State& state) {
  const std::string& bytes = capture();
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemcpyCapture);

// What a connection does per frame: a new shared message, cut and classified
// in place (no payload copy).
void BM_CutAndClassify(benchmark::State& state) {
  const std::string& bytes = capture();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int64_t frames = 0;
  for (auto _ : state) {
    uint64_t position = 0;
    uint32_t previous[2] = {0, 0};
    while (position < bytes.size()) {
      auto message = std::make_shared<InterleavedMessage>();
      if (message->parse(position, data, bytes.size(), 0, 2, previous[0], previous[1]) != 0) break;
      if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
      benchmark::DoNotOptimize(message->isKeyframe());
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CutAndClassify);

// Cut, classify and keep a deep copy of every frame (a key-frame buffer's cost).
void BM_CutClassifyAndCopy(benchmark::State& state) {
  const std::string& bytes = capture();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (auto _ : state) {
    uint64_t position = 0;
    uint32_t previous[2] = {0, 0};
    while (position < bytes.size()) {
      InterleavedMessage message;
      if (message.parse(position, data, bytes.size(), 0, 2, previous[0], previous[1]) != 0) break;
      if (message.setsFrameTimestamp()) previous[message.getChannelIndex()] = message.getTimestamp();
      InterleavedMessageContainer copy(InterleavedMessageContainer(std::make_shared<InterleavedMessage>(message)));
      benchmark::DoNotOptimize(copy.message->getData());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_CutClassifyAndCopy);

void BM_MemcpyRtsp(benchmark::State& state) {
  const std::string& stream = rtspStream();
  std::vector<char> out(stream.size());
  for (auto _ : state) {
    std::memcpy(out.data(), stream.data(), stream.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyRtsp);

// Requests and replies arriving in 1400-byte segments, each parsed and asked
// for the headers a connection reads.
void BM_RtspParse(benchmark::State& state) {
  const std::string& stream = rtspStream();
  int64_t messages = 0;
  for (auto _ : state) {
    std::string buffer;
    RtspMessage message;
    for (size_t offset = 0; offset < stream.size(); offset += 1400) {
      buffer.append(stream, offset, 1400);
      while (message.parse(buffer)) {
        benchmark::DoNotOptimize(message.getMethod());
        benchmark::DoNotOptimize(message.getHeader("cseq"));
        ++messages;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RtspParse);

// The per-packet description look-ups of the RTSP client and server (cached).
void BM_SdpPerPacketQueries(benchmark::State& state) {
  std::ifstream in(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.sdp", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  Sdp sdp(ss.str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdp.getPayloadType(1));
    benchmark::DoNotOptimize(sdp.hasChannel(2));
  }
}
BENCHMARK(BM_SdpPerPacketQueries);

}  // namespace

int main(int argc, char** argv) {
  ServerLogger::setLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
