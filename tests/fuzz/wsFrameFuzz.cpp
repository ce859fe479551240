#include "websocket/wsFrame.h"
#include "Torvane/websocket/wsFrameCases.h"

#include <cstdint>
#include <cstring>

// Feeds arbitrary bytes through the bounded parser the way a connection does:
// frame after frame off one buffer, re-serializing what parsed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool seeded = [] {
    // The shared wire cases must parse; a failure here is a codec fault.
    for (const auto& c : wsFrameCases()) {
      std::string b = c.wire;
      WsFrame f;
      if (!f.parse(b)) __builtin_trap();
    }
    return true;
  }();
  (void)seeded;
  std::string buffer(reinterpret_cast<const char*>(data), size);
  WsFrame frame;
  for (int i = 0; i < 64; ++i) {
    const size_t before = buffer.size();
    auto status = frame.parseBounded(buffer, 1 << 16);
    if (status != WsFrame::ParseStatus::Complete) {
      if (buffer.size() != before) __builtin_trap();
      break;
    }
    std::string out;
    frame.serialize(out);
    std::string again = out;
    WsFrame back;
    if (!back.parse(again) || back.getPayload() != frame.getPayload() || !again.empty())
      __builtin_trap();
  }
  return 0;
}
