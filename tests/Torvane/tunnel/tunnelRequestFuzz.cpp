// Fuzz target: arbitrary bytes as the first request of a tunnel half, and as
// a POST body cut into pieces at positions the input itself chooses.
#include <cstdint>
#include <string>

#include "http/tunnelRequest.h"
#include "support/fuzzSeeds.h"
#include "tunnelCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : tunnelCases()) out.push_back({c.name, c.request});
  for (const auto& c : base64Cases()) out.push_back({std::string("body ") + c.name, c.encoded});
  return out;
}

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const TunnelRequest request = TunnelRequest::parse(text);
  check(request.body.size() <= text.size());
  if (request.role == TunnelRequest::Get || request.role == TunnelRequest::Post)
    check(!request.cookie.empty());

  // The same body whole and in pieces decodes alike while it holds nothing
  // outside the alphabet (an invalid character ends only its own piece).
  Base64StreamDecoder whole;
  const std::string all = whole.feed(text);
  check(all.size() <= text.size());
  if (whole.invalidPieces() == 0) {
    Base64StreamDecoder split;
    std::string pieces;
    size_t at = 0;
    const size_t step = size == 0 ? 1 : 1 + data[0] % 13;
    while (at < text.size()) {
      pieces += split.feed(text.substr(at, step));
      at += step;
    }
    check(pieces == all);
  }
  return 0;
}
