// Fuzz target: arbitrary bytes as an MJPEG response. Input layout: one byte
// choosing the chunk size, then header lines up to an empty line, then the body.
#include <algorithm>
#include <cstdint>
#include <string>

#include "mjpegParserCases.h"
#include "services/mjpegParser.h"
#include "support/fuzzSeeds.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : mjpegParserCases()) {
        std::string bytes(1, '\x05');
        for (const auto& h : c.headers) bytes += h;
        bytes += "\n";
        bytes += c.body;
        out.push_back({c.name, bytes});
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t chunk = 1 + data[0] % 64;
    MjpegParser parser;
    size_t at = 0;
    for (;;) {
        const size_t end = input.find('\n', at);
        if (end == std::string::npos || end == at) {
            at = end == std::string::npos ? input.size() : end + 1;
            break;
        }
        parser.OnHeaderLine(input.substr(at, end + 1 - at));
        at = end + 1;
    }
    size_t total = 0;
    for (; at < input.size(); at += chunk) {
        const size_t n = std::min(chunk, input.size() - at);
        parser.OnBody(input.data() + at, n, [&](std::string&& frame) {
            // A frame is never empty, never larger than the cap, and never
            // holds more bytes than have arrived.
            if (frame.empty() || frame.size() > MjpegParser::kMaxBuffered) __builtin_trap();
            total += frame.size();
        });
        if (parser.Buffered() > MjpegParser::kMaxBuffered) __builtin_trap();
    }
    if (total > input.size()) __builtin_trap();
    return 0;
}
