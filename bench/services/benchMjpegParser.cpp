// The MJPEG parser against copying the same bytes (the least any parser
// does), 1 KiB chunks: parts with a length header, and parts without one
// (common with real cameras), whose backlog grows to the 5 MiB limit without
// a frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/mjpegParser.h"
#include "utils/logger.h"

namespace {

constexpr size_t kChunk = 1024;
constexpr size_t kStreamBytes = 5u << 20;

std::string Stream(bool withLength) {
    std::string frame(30000, '\0');
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
    const std::string head = std::string("--myboundary\r\nContent-Type: image/jpeg\r\n") +
                             (withLength ? "Content-Length: " + std::to_string(frame.size()) + "\r\n" : "") + "\r\n";
    std::string stream;
    while (stream.size() < kStreamBytes) stream += head + frame + "\r\n";
    stream.resize(kStreamBytes);
    return stream;
}

void BM_CopyOnly(benchmark::State& state) {
    const std::string stream = Stream(true);
    std::vector<char> sink(kChunk);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            std::memcpy(sink.data(), stream.data() + at, std::min(kChunk, stream.size() - at));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMillisecond);

// arg 1: parts with a length header; 0: without.
void BM_Parser(benchmark::State& state) {
    Logger::SetConsoleOutput(false);
    const std::string stream = Stream(state.range(0) == 1);
    size_t frames = 0;
    for (auto _ : state) {
        MjpegParser parser;
        parser.OnHeaderLine("Content-Type: multipart/x-mixed-replace; boundary=myboundary\r\n");
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            parser.OnBody(stream.data() + at, std::min(kChunk, stream.size() - at),
                          [&](std::string&& frame) { frames += !frame.empty(); });
        }
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Parser)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
