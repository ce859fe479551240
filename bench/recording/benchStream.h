#pragma once

// The stream both recording benchmarks use: 25 frames/s, each video frame 30
// RTP packets of 1400 bytes (FU-A fragments of one picture, a key frame every
// 2 s), then one AAC packet, as interleaved frames on channels 0 and 2.

#include <cstdint>
#include <functional>
#include <string>

namespace benchstream {

constexpr int kPacketsPerFrame = 30;
constexpr size_t kPayload = 1400;
constexpr int kFramesPerSecond = 25;
constexpr uint64_t kFrameMicros = 1000000 / kFramesPerSecond;

inline const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=bench\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:trackID=2\r\n";

inline std::string packetBytes(uint8_t channel, uint16_t sequence, uint32_t timestamp, const std::string& payload,
                               bool marker) {
  const size_t length = 12 + payload.size();
  std::string f = {'$', static_cast<char>(channel), static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF), static_cast<char>(0x80),
                   static_cast<char>((marker ? 0x80 : 0) | 96), static_cast<char>(sequence >> 8),
                   static_cast<char>(sequence & 0xFF)};
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((timestamp >> shift) & 0xFF);
  f += std::string("\x12\x34\x56\x78", 4);
  return f + payload;
}

// Calls add(frame bytes, frame index) for every packet of `frames` frames, in order.
inline void generate(int frames, const std::function<void(const std::string&, int)>& add) {
  uint16_t videoSequence = 0, audioSequence = 0;
  for (int f = 0; f < frames; ++f) {
    const uint32_t timestamp = 1 + static_cast<uint32_t>(f) * 3600;
    const bool key = f % (2 * kFramesPerSecond) == 0;
    for (int i = 0; i < kPacketsPerFrame; ++i) {
      std::string payload(kPayload, '\x5a');
      payload[0] = static_cast<char>(0x7c);
      payload[1] = static_cast<char>((i == 0 ? 0x80 : 0) | (i == kPacketsPerFrame - 1 ? 0x40 : 0) |
                                     (key ? 0x05 : 0x01));
      add(packetBytes(0, videoSequence++, timestamp, payload, i == kPacketsPerFrame - 1), f);
    }
    const std::string aac = std::string("\x00\x10\x01\x40", 4) + std::string(40, '\x21');
    add(packetBytes(2, audioSequence++, 1 + static_cast<uint32_t>(f) * 640, aac, true), f);
  }
}

}  // namespace benchstream
