// Fuzz target: arbitrary bytes as an mDNS response datagram.
#include <cstdint>
#include <string>

#include "support/fuzzSeeds.h"
#include "zeroconf/zeroconf.h"
#include "zeroconfCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : mdns::replyCases()) out.push_back({c.name, c.datagram});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A datagram is cut at the receive buffer's size.
  const size_t n = size > Zeroconf::kDatagramSize ? Zeroconf::kDatagramSize : size;
  Zeroconf::Answer answer;
  if (Zeroconf::parseResponse(std::string(reinterpret_cast<const char*>(data), n), answer) &&
      answer.name.size() > Zeroconf::kMaxNameLength)
    __builtin_trap();
  return 0;
}
