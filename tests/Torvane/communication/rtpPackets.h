/*
 * Gives the tests small ready-made payloads and a Source that turns them into parsed packets. The
 * video and audio calls go through packet, which serialises the bytes with frameBytes, parses them
 * and wraps a copy in a container. A Source carries a running sequence number and the last frame
 * timestamp of each track, so one object stands for one stream and the order of calls matters.
 * Sender reports are built directly and touch none of that state.
 */
#pragma once

// Builds interleaved RTP frames the way a source sends them and classifies
// them like the RTSP client does (previous timestamps per track, RTP only).

#include <cstdint>
#include <memory>
#include <vector>

#include "rtp/interleavedMessage.h"

namespace rtptest {

constexpr uint8_t kVideo = 0;  // video RTP channel; RTCP on 1
constexpr uint8_t kAudio = 2;  // audio RTP channel; RTCP on 3

inline const std::vector<uint8_t> kIdr = {0x65, 0x88, 0x84, 0x00};
inline const std::vector<uint8_t> kSlice = {0x41, 0x9a, 0x02, 0x00};
inline const std::vector<uint8_t> kSps = {0x67, 0x42, 0xc0, 0x1e};
// The second byte tells the fragments apart: 0x80 marks the start, 0x40 the end and neither bit
// the middle, each on top of NAL type 5.
inline const std::vector<uint8_t> kFuIdrStart = {0x7c, 0x85, 0x88, 0x84};
inline const std::vector<uint8_t> kFuIdrMiddle = {0x7c, 0x05, 0x11, 0x22};
inline const std::vector<uint8_t> kFuIdrEnd = {0x7c, 0x45, 0x33, 0x44};
inline const std::vector<uint8_t> kAac = {0x00, 0x10, 0x00, 0x20, 1, 2, 3, 4};  // one AU of 4 bytes

inline std::vector<uint8_t> frameBytes(uint8_t channel, uint32_t timestamp, uint16_t sequence,
                                       bool marker, const std::vector<uint8_t>& payload,
                                       uint8_t payloadType = 96) {
  // Counts the 12-byte RTP header and the payload but not the 4-byte interleaved prefix: a 4-byte
  // payload gives length 16 and a frame of 20 bytes.
  const uint32_t length = 12 + static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> f = {'$', channel, static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length), 0x80,
                            static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType),
                            static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  // Most significant byte first, as RTP requires.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(timestamp >> shift));
  for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) f.push_back(b);  // SSRC
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

class Source {
 public:
  std::shared_ptr<InterleavedMessageContainer> packet(uint8_t channel, uint32_t timestamp,
                                                      bool marker,
                                                      const std::vector<uint8_t>& payload) {
    // The number is used up even if parsing fails, and wraps from 65535 to 0.
    const std::vector<uint8_t> bytes = frameBytes(channel, timestamp, sequence_++, marker, payload);
    InterleavedMessage parsed;
    uint64_t position = 0;
    const int result = parsed.parse(position, bytes.data(), bytes.size(), kVideo, kAudio,
                                    previous_[0], previous_[1]);
    // Callers get null for a frame the parser does not accept.
    if (result != InterleavedMessage::ParseOk) return nullptr;
    // Runs after the parse, so a packet is compared with the one before it and not with itself.
    if (parsed.setsFrameTimestamp()) previous_[parsed.getChannelIndex()] = parsed.getTimestamp();
    // The test keeps the message beyond this call: a deep copy owns its bytes.
    return std::make_shared<InterleavedMessageContainer>(
        std::make_shared<InterleavedMessage>(parsed));
  }
  std::shared_ptr<InterleavedMessageContainer> video(uint32_t ts, const std::vector<uint8_t>& p,
                                                     bool marker = true) {
    return packet(kVideo, ts, marker, p);
  }
  std::shared_ptr<InterleavedMessageContainer> audio(uint32_t ts) {
    return packet(kAudio, ts, true, kAac);
  }
  // Static because a report takes no sequence number and leaves the previous timestamps alone.
  static std::shared_ptr<InterleavedMessageContainer> report(uint8_t channel, uint32_t rtp,
                                                             uint64_t ntpMicros) {
    return std::make_shared<InterleavedMessageContainer>(
        createRtcpSenderReport(channel, 0x55667788, ntpMicros, rtp, kVideo, kAudio));
  }

 private:
  uint16_t sequence_ = 100;
  uint32_t previous_[2] = {0, 0};
};

}  // namespace rtptest
