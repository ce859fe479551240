// Fuzz target: arbitrary bytes as a drawing-API client's Origin header, judged
// the way the WebSocket server judges it.
#include <cstdint>
#include <string>

#include "api/wsServer.h"
#include "support/fuzzSeeds.h"
#include "wsOriginCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : wsOriginCases()) out.push_back({c.name, c.origin});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string origin(reinterpret_cast<const char*>(data), size);
    // Only "scheme://host[:port]" can name this camera.
    if (WsServer::IsOwnOrigin(origin) && origin.find("://") == std::string::npos) __builtin_trap();
    return 0;
}
