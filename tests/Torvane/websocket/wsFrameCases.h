#pragma once

#include <string>
#include <vector>

// Frames as they travel on the wire, shared by the unit tests and the fuzz seeds.
struct WsFrameCase {
  const char* name;
  std::string wire;         // bytes on the wire
  int opcode;
  bool masked;
  std::string payload;      // unmasked payload
};

inline std::vector<WsFrameCase> wsFrameCases() {
  const std::string key("\x37\xfa\x21\x3d", 4);
  return {
      // RFC 6455 section 5.7 examples.
      {"unmasked text Hello", std::string("\x81\x05Hello", 7), 1, false, "Hello"},
      {"masked text Hello", std::string("\x81\x85", 2) + key + std::string("\x7f\x9f\x4d\x51\x58", 5),
       1, true, "Hello"},
      {"unmasked ping", std::string("\x89\x05Hello", 7), 9, false, "Hello"},
      {"binary 256 bytes", std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'x'), 2, false,
       std::string(256, 'x')},
      {"binary 64 KiB", std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) +
                            std::string(65536, 'y'),
       2, false, std::string(65536, 'y')},
      {"empty pong", std::string("\x8a\x00", 2), 10, false, ""},
  };
}
