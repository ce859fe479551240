// Cutting and classifying interleaved frames and parsing RTSP messages,
// against copying the same bytes with memcpy in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "muxers/h264Stream.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/rtspMessage.h"
#include "rtsp/sdp.h"
#include "utils/serverLogger.h"

namespace {

// The static lambda reads the recording from disk on the first call and later calls return the
// same string. It lives until the process ends, so the benches can keep a reference and a raw
// pointer into it. A file that cannot be opened gives an empty string, and the loops over it then
// do no work.
const std::string& capture() {
  static const std::string bytes = [] {
    std::ifstream in(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.bin", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return bytes;
}

// Built once, like the capture. The group holds four messages: a request, a reply with a body, and
// two more requests.
const std::string& rtspStream() {
  static const std::string stream = [] {
    // The body of 120 letters must match the reply's Content-Length of 120. With another length
    // the parser would look for SETUP at the wrong byte and lose step with the stream.
    const std::string one =
        "OPTIONS rtsp://127.0.0.1:4554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: bench\r\n\r\n"
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:4554/live/\r\n"
        "Content-Type: application/sdp\r\nContent-Length: 120\r\n\r\n" +
        std::string(120, 'x') +
        "SETUP rtsp://127.0.0.1:4554/live/stream=0 RTSP/1.0\r\nCSeq: 3\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
        "PLAY rtsp://127.0.0.1:4554/live/ RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\nRange: npt=0.000-\r\n\r\n";
    // Whole groups are appended until 65536 bytes are reached, so the stream may run past that by
    // less than one group but ends on a message boundary.
    std::string s;
    while (s.size() < 64 * 1024) s += one;
    return s;
  }();
  return stream;
}

// The floor for the two capture benches below: the same bytes, moved once with no parsing.
void BM_MemcpyCapture(benchmark::State& state) {
  const std::string& bytes = capture();
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    // These two barriers make the compiler assume the output is read, otherwise it could drop a
    // copy whose result nobody uses.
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
  // Counted over all iterations, since the rate counter at the end divides the total by the
  // elapsed time.
  int64_t frames = 0;
  for (auto _ : state) {
    uint64_t position = 0;
    // The last frame timestamp of each channel index, handed to each parse. There are two entries,
    // so an index used here must be 0 or 1.
    uint32_t previous[2] = {0, 0};
    while (position < bytes.size()) {
      // Allocated inside the loop so that the heap cost of a shared message is part of each
      // frame's time.
      auto message = std::make_shared<InterleavedMessage>();
      // The loop does not move the position itself and relies on parse to advance it past the
      // frame. A non-zero result ends this pass, and the next iteration starts again at byte 0.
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
      // On the stack here, because the message that is kept is the shared one made from it below.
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

// The floor for the RTSP parse bench, over the identical stream.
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
    // Both live across the segments, so a message split by a 1400-byte cut can be completed by a
    // later append.
    std::string buffer;
    RtspMessage message;
    for (size_t offset = 0; offset < stream.size(); offset += 1400) {
      // append takes fewer bytes when less than 1400 remain, so the last segment needs no special
      // case.
      buffer.append(stream, offset, 1400);
      // One segment can complete several messages or none, hence a loop until parse reports no
      // further one.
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
  // Reading and constructing stay outside the timed loop, so only the look-ups are measured.
  Sdp sdp(ss.str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(sdp.getPayloadType(1));
    benchmark::DoNotOptimize(sdp.hasChannel(2));
  }
}
BENCHMARK(BM_SdpPerPacketQueries);

// The MP4 output's reassembly of one picture sent as many FU-A fragments
// (state.range(0) fragments of 1400 bytes): appended in place, the work grows
// with the picture's bytes, not with their square.
void BM_H264StreamFragmentedPicture(benchmark::State& state) {
  const int fragments = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<InterleavedMessageContainer>> packets;
  uint32_t previous[2] = {0, 0};
  // Builds one RTP packet in its interleaved frame, parses it and stores it. A packet that does
  // not parse is left out.
  auto add = [&](uint32_t timestamp, uint16_t sequence, bool marker, const std::vector<uint8_t>& payload) {
    // The 12 bytes are the fixed RTP header. A 1402-byte payload gives 1414, sent high byte first
    // as 0x05 0x86.
    const uint32_t length = 12 + static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> f = {'$', 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x80,
                              static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(sequence >> 8),
                              static_cast<uint8_t>(sequence)};
    // Timestamp in network order: 3600 becomes 00 00 0e 10. The four bytes after it are the
    // stream's source identifier.
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(timestamp >> shift));
    for (uint8_t b : {1, 2, 3, 4}) f.push_back(b);
    f.insert(f.end(), payload.begin(), payload.end());
    InterleavedMessage parsed;
    uint64_t position = 0;
    if (parsed.parse(position, f.data(), f.size(), 0, 2, previous[0], previous[1]) != 0) return;
    if (parsed.setsFrameTimestamp()) previous[0] = parsed.getTimestamp();
    // The frame's bytes are local to this lambda, so what is stored must own its data by the time
    // the lambda returns.
    packets.push_back(std::make_shared<InterleavedMessageContainer>(std::make_shared<InterleavedMessage>(parsed)));
  };
  uint16_t sequence = 0;
  for (int picture = 0; picture < 2; ++picture) {
    for (int i = 0; i < fragments; ++i) {
      // Two FU-A header bytes and 1400 bytes of picture data.
      std::vector<uint8_t> payload(1402, 0x5a);
      // FU indicator: 0x7c is type 28 (FU-A) with the highest reference importance, 3.
      payload[0] = 0x7c;
      // FU header for type 5, a key picture: 0x85 on the first fragment, 0x05 in between, 0x45 on
      // the last. The RTP marker below goes with that same last fragment.
      payload[1] = static_cast<uint8_t>(5 | (i == 0 ? 0x80 : 0) | (i + 1 == fragments ? 0x40 : 0));
      add(3600 * (picture + 1), sequence++, i + 1 == fragments, payload);
    }
  }
  // NAL types 7 and 8, the parameter sets. The explicit lengths must match the number of escaped
  // bytes.
  const std::string sps("\x67\x42\xc0\x1e\xd9", 5), pps("\x68\xcb\x8c\xb2", 4);
  for (auto _ : state) {
    // A new stream for each iteration, so that each one reassembles from an empty state.
    H264Stream stream(sps, pps);
    size_t written = 0;
    for (const auto& p : packets)
      for (const auto& sample : stream.process(*p)) written += sample.size;
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * fragments * 1400);
}
// Twenty times the fragments should take about twenty times as long; quadratic work would take
// about four hundred times.
BENCHMARK(BM_H264StreamFragmentedPicture)->Arg(100)->Arg(2000);

}  // namespace

int main(int argc, char** argv) {
  // Set before any bench runs, which is why main is written out instead of using BENCHMARK_MAIN.
  ServerLogger::setLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
