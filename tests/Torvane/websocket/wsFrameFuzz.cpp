// Fuzz target: arbitrary bytes through the bounded frame parser the way a
// connection reads them, frame after frame off one buffer, every parsed frame
// written again and read back.
#include <cstdint>
#include <string>

#include "support/fuzzSeeds.h"
#include "websocket/wsFrame.h"
#include "wsFrameCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  std::string all;
  for (const auto& c : wsFrameCases()) {
    out.push_back({c.name, c.wire});
    all += c.wire;
  }
  out.push_back({"all frames back to back", all});
  return out;
}

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  WsFrame frame;
  for (int i = 0; i < 64; ++i) {
    const size_t before = buffer.size();
    const auto status = frame.parseBounded(buffer, 1 << 16);
    if (status != WsFrame::ParseStatus::Complete) {
      check(buffer.size() == before);  // nothing consumed from a frame that is not whole
      break;
    }
    std::string out;
    frame.serialize(out);
    WsFrame back;
    check(back.parse(out) && back.getPayload() == frame.getPayload() && out.empty());
  }
  return 0;
}
