// Fuzz target: arbitrary bytes as the first request of a WebSocket client,
// read the way the server connection reads it, and the reply built from it.
#include <cstdint>
#include <string>

#include "support/fuzzSeeds.h"
#include "websocket/wsUpgradeRequest.h"
#include "wsUpgradeCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : wsUpgradeCases()) out.push_back({c.name, c.bytes});
  return out;
}

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string buffer(reinterpret_cast<const char*>(data), size);
  const WsUpgradeRequest request = WsUpgradeRequest::read(buffer);
  if (request.status == WsUpgradeRequest::NeedMore) return 0;
  check(request.length >= 4 && request.length <= buffer.size());
  check(buffer.compare(request.length - 4, 4, "\r\n\r\n") == 0);
  if (request.status == WsUpgradeRequest::Complete) {
    check(!request.key.empty() && !request.protocol.empty());
    const std::string reply = request.reply();
    check(reply.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) == 0);
    check(reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
  }
  return 0;
}
