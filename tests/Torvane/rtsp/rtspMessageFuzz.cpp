// Fuzz target: a byte stream cut into RTSP messages in chunks as they arrive.
#include "support/fuzzSeeds.h"
#include "rtsp/rtspMessage.h"
#include "rtspMessageCases.h"

// Each table case becomes a seed with the byte 7 in front. LLVMFuzzerTestOneInput reads that byte
// as the chunk selector, so a seed is fed in pieces of 1 + 7 % 64 = 8 bytes.
std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
  std::vector<Seed> out;
  for (const auto& c : rtsp_cases::cases()) out.push_back({c.name, std::string(1, '\x07') + c.buffer});
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string buffer;
  RtspMessage message;
  for (size_t offset = 0; offset < stream.size(); offset += chunk) {
    buffer.append(stream, offset, chunk);
    for (;;) {
      const size_t before = buffer.size();
      if (!message.parse(buffer)) {
        // A parse that returns false must leave the buffer's length as it was, since the bytes
        // already received are needed when the next chunk arrives.
        if (buffer.size() != before) __builtin_trap();
        break;
      }
      if (buffer.size() >= before) __builtin_trap();  // a parsed message always consumes its head
      message.getMethod();
      message.getUri();
      message.getStatusCode();
      message.getRange();
      message.getRtpInfo();
      message.getHeader("cseq");
      message.getHeader("session");
      std::array<bool, RtspMessage::kMethodCount> flags{};
      message.getPublicMethods(flags);
      formatNptRange(message.getRange());
    }
    // Dropping an over-limit buffer keeps it from growing with the stream.
    if (RtspMessage::isBufferOverLimit(buffer)) buffer.clear();
  }
  bool ok = false;
  parseUnsigned(stream, &ok);
  return 0;
}
