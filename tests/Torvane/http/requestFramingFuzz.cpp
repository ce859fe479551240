// Fuzz target: arbitrary bytes as the start of an API connection, whole and
// cut into pieces at positions the input itself chooses: both read alike.
#include <algorithm>
#include <cstdint>
#include <string>

#include "http/requestFraming.h"
#include "requestFramingCases.h"
#include "support/fuzzSeeds.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : framingCases()) out.push_back({c.name, c.request + kHiddenRequest});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzz_seeds::check;
  const char* text = reinterpret_cast<const char*>(data);
  constexpr uint64_t kMaxBody = 1024 * 1024;
  RequestFraming whole(kMaxBody);
  const size_t used = whole.feed(text, size);
  check(used <= size);
  check(whole.received() == used);
  check(whole.started() == (used > 0));
  if (whole.state() == RequestFraming::State::Refused) {
    check(whole.status() == 400 || whole.status() == 413 || whole.status() == 501);
    check(!whole.reason().empty());
  } else {
    check(whole.status() == 0);
    check(whole.bodyLength() <= kMaxBody);
  }
  if (whole.state() == RequestFraming::State::Head || whole.state() == RequestFraming::State::Body ||
      whole.state() == RequestFraming::State::Chunked)
    check(used == size);

  RequestFraming pieces(kMaxBody);
  size_t at = 0;
  const size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  while (at < size) {
    const size_t n = std::min(step, size - at);
    const size_t took = pieces.feed(text + at, n);
    at += took;
    if (took < n) break;
  }
  check(at == used);
  check(pieces.state() == whole.state());
  check(pieces.status() == whole.status());
  check(pieces.bodyLength() == whole.bodyLength());
  return 0;
}
