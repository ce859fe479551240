#pragma once

// The client side of the WebSocket wire for tests that speak to the server
// byte by byte: the upgrade request, masked client frames and the server's
// unmasked frames read back. Independent of the server's own codec.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvtest {

// The key of RFC 6455 section 1.3 and the accept value the RFC gives for it.
inline const char kRfcKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline const char kRfcAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string wsUpgrade(const std::string& protocol, const std::string& key = kRfcKey) {
  std::string r = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) r += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
  return r + "\r\n";
}

// One frame with FIN set; masked with a fixed key unless told otherwise.
inline std::string wsClientFrame(uint8_t opcode, const std::string& payload, bool masked = true) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 65535) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  if (!masked) return f + payload;
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

// Takes the whole server frames off the front of `buffer`: (opcode, payload).
inline std::vector<std::pair<int, std::string>> wsServerFrames(std::string& buffer) {
  std::vector<std::pair<int, std::string>> frames;
  for (;;) {
    if (buffer.size() < 2) break;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer.data());
    uint64_t n = p[1] & 0x7F;
    size_t head = 2;
    if (n == 126) {
      if (buffer.size() < 4) break;
      n = (uint64_t(p[2]) << 8) | p[3];
      head = 4;
    } else if (n == 127) {
      if (buffer.size() < 10) break;
      n = 0;
      for (int i = 0; i < 8; ++i) n = (n << 8) | p[2 + i];
      head = 10;
    }
    if (buffer.size() < head + n) break;
    frames.emplace_back(p[0] & 0x0F, buffer.substr(head, n));
    buffer.erase(0, head + n);
  }
  return frames;
}

}  // namespace tvtest
