// Fuzz target: arbitrary bytes as a WebSocket client's text message, read the
// way the authorizing connections read it.
#include <cstdint>
#include <string>

#include "api/wsClientMessage.h"
#include "support/fuzzSeeds.h"
#include "wsClientMessageCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : wsClientMessageCases()) out.push_back({c.name, c.text});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const WsClientMessage message = WsClientMessage::Parse(std::string(reinterpret_cast<const char*>(data), size));
    // What was read is consistent with the document it came from.
    if (!message.isObject && (message.authorization || message.serviceId || message.command)) __builtin_trap();
    if (message.isObject && !message.document.IsObject()) __builtin_trap();
    return 0;
}
