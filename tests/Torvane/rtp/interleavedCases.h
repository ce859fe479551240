/*
 * Builds RTSP interleaved frames byte by byte and pairs each with what parsing it must report. The
 * builders compose: put16 and put32 write big-endian fields, senderReport, receiverReport, bye and
 * aac make bodies, and rtp or rtcp put the four-byte prefix in front and patch its length once the
 * body is complete. cases() assembles the rows anew on each call, so its callers share no state. A
 * row names just the fields that differ from the defaults of Case, so changing a default changes
 * the meaning of the rows that leave it out.
 */
#pragma once
// One table of interleaved-frame cases: the unit tests check every expectation,
// the fuzz target writes every frame as a seed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace interleaved_cases {

using Bytes = std::vector<uint8_t>;
using Positions = std::vector<std::pair<uint32_t, uint32_t>>;

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34. The casts drop everything
// above 16 bits, so a larger value is cut without notice.
inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// "$" + channel + length + RTP header (+ CSRCs) + payload.
inline Bytes rtp(uint8_t channel, uint8_t payloadType, bool marker, uint16_t seq, uint32_t ts,
                 const Bytes& payload, int csrcCount = 0, uint32_t ssrc = 0x11223344) {
  // Byte 4 holds RTP version 2 and the CSRC count, byte 5 the marker bit above the seven-bit
  // payload type. The count field has four bits while the loop below writes csrcCount entries, so
  // the two agree for 0 to 15.
  Bytes b = {'$', channel, 0, 0, static_cast<uint8_t>(0x80 | (csrcCount & 0x0F)),
             static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F))};
  put16(b, seq);
  put32(b, ts);
  put32(b, ssrc);
  for (int i = 0; i < csrcCount; ++i) put32(b, 0xC0000000u + static_cast<uint32_t>(i));
  b.insert(b.end(), payload.begin(), payload.end());
  // The length field leaves out its own four-byte prefix: a 20-byte payload gives 12 + 20 = 32
  // here and a frame of 36 bytes. It has 16 bits, so header and payload together must stay below
  // 65536 bytes.
  const size_t length = b.size() - 4;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  return b;
}

// RTCP sender report body (28 bytes) with NTP seconds/fraction and RTP timestamp.
inline Bytes senderReport(uint32_t ntpSeconds, uint32_t ntpFraction, uint32_t rtpTs) {
  Bytes b = {0x80, 200};
  // RTCP counts its length in 32-bit words minus one: 28 bytes are 7 words, hence 6. The two zero
  // words at the end are the sender's packet and octet counts.
  put16(b, 6);
  put32(b, 0xAABBCCDD);
  put32(b, ntpSeconds);
  put32(b, ntpFraction);
  put32(b, rtpTs);
  put32(b, 0);
  put32(b, 0);
  return b;
}
inline Bytes receiverReport() {
  Bytes b = {0x80, 201};
  put16(b, 1);
  put32(b, 0xAABBCCDD);
  return b;
}
inline Bytes bye() {
  Bytes b = {0x81, 203};
  put16(b, 1);
  put32(b, 0xAABBCCDD);
  return b;
}
// Joins the packets into one compound frame without checking them, so a case can pass damaged
// ones. An empty list gives the bare prefix with length 0.
inline Bytes rtcp(uint8_t channel, const std::vector<Bytes>& packets) {
  Bytes b = {'$', channel, 0, 0};
  for (const Bytes& p : packets) b.insert(b.end(), p.begin(), p.end());
  const size_t length = b.size() - 4;
  b[2] = static_cast<uint8_t>(length >> 8);
  b[3] = static_cast<uint8_t>(length);
  return b;
}
inline Bytes filled(size_t n, uint8_t first, uint8_t fill = 0xAB) {
  Bytes b(n, fill);
  // The guard keeps a size of 0 from writing into an empty vector. The first byte is separate
  // because it serves as the NAL unit header in most uses: filled(20, 0x65) is an IDR slice of 20
  // bytes.
  if (n > 0) b[0] = first;
  return b;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out = {};
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// AAC payload: AU-headers length in bits, then 16-bit headers (size << 3), then data.
inline Bytes aac(const std::vector<uint32_t>& sizes, size_t dataBytes) {
  // dataBytes is independent of the sizes, so a case can announce more audio than it carries. Each
  // size must fit in 13 bits, as the low three bits of its header hold the AU index, here 0. Sizes
  // {3, 5} give a length field of 32 bits, the headers 0x0018 and 0x0028, and data from payload
  // byte 6 on.
  Bytes b = {};
  put16(b, static_cast<uint32_t>(sizes.size() * 16));
  for (uint32_t s : sizes) put16(b, s << 3);
  b.insert(b.end(), dataBytes, 0x21);
  return b;
}

// Seconds from the NTP epoch of 1900 to the Unix epoch of 1970; adding it turns a Unix time into
// the NTP seconds of a sender report.
constexpr uint32_t kNtp1970 = 2208988800u;

// The inputs of one parse call, then its expected outcome. Designated initializers must follow the
// declaration order, so a new field has to be placed where the rows can name it in sequence. The
// previous timestamps matter because a frame start is recognised by a change of timestamp.
// mediaType is 1 for video, 2 for audio and 0 while undecided; ntpTime is in microseconds since
// 1970, with 0 for no usable report.
struct Case {
  std::string name = {};
  Bytes frame = {};
  uint8_t videoChannel = 0;
  uint8_t audioChannel = 2;
  uint32_t previousVideo = 0;
  uint32_t previousAudio = 0;
  int result = 0;               // 0 taken, 1 more bytes needed, 2 error
  uint64_t consumed = 0;        // position after the call
  std::string warning = {};          // the logged warning, for result 2
  bool isRtp = false;
  bool isRtcp = false;
  bool noPicture = false;       // relayed, but never a frame start or key frame
  uint32_t mediaType = 0;
  bool keyframe = false;
  bool frameStart = false;
  bool frameEnd = false;
  bool nalStart = true;
  bool nalEnd = true;
  bool bye = false;
  uint32_t timestamp = 0;
  uint64_t ntpTime = 0;
  Positions nalUnits = {};
  Positions audioFrames = {};
};

// Payload offset of a plain RTP frame: 4 + 12.
constexpr uint32_t P = 16;

// Rows are independent of each other: what an earlier packet would have left behind is given
// through previousVideo and previousAudio. The names label test failures and fuzz seeds, so they
// should stay unique.
inline std::vector<Case> cases() {
  const Bytes idr = filled(20, 0x65);
  const Bytes sps = filled(10, 0x67);
  const Bytes pps = filled(4, 0x68);
  std::vector<Case> c;
  // Three bytes cannot hold the four-byte prefix, so more are requested and the position stays at
  // 0.
  c.push_back({.name = "three_bytes", .frame = {'$', 0, 0}, .result = 1});
  // Without a leading "$" no length is known, so the error consumes nothing and the caller has to
  // move on by itself.
  c.push_back({.name = "not_dollar", .frame = {'R', 'T', 'S', 'P', '/', '1'}, .result = 2,
               .warning = "InterleavedMessage - invalid packet"});
  {
    // The prefix announces 100 bytes, so the frame needs 104; 54 are present, the prefix and 50
    // more.
    Bytes partial = {'$', 0, 0, 100};
    partial.resize(54, 0x65);
    c.push_back({.name = "announced_100_have_50", .frame = partial, .result = 1});
  }
  // The length 11 set below makes the frame complete at 4 + 11 = 15 bytes, yet one byte short of
  // an RTP header. A malformed but complete frame is consumed whole, so the caller can go on with
  // the next one.
  c.push_back({.name = "video_15_bytes", .frame = filled(15, '$', 0), .result = 2, .consumed = 15,
               .warning = "InterleavedMessage - analyze packet: not enough data", .isRtp = true});
  c.back().frame[1] = 0;
  c.back().frame[3] = 11;
  c.push_back({.name = "invalid_channel_5", .frame = rtp(5, 96, false, 1, 1000, idr), .result = 2,
               .consumed = 36, .warning = "InterleavedMessage - analyze packet: invalid channel found: 5"});
  // The channel after the video channel carries its RTCP. The fraction 0x80000000 is half of 2^32,
  // so 10 seconds and a half become 10500000 microseconds.
  c.push_back({.name = "channel1_is_video_rtcp", .frame = rtcp(1, {senderReport(kNtp1970 + 10, 0x80000000u, 777)}),
               .consumed = 32, .isRtcp = true, .mediaType = 1, .timestamp = 777, .ntpTime = 10500000});
  // Audio on channel 1 collides with the RTCP channel of video on 0; the configured audio channel
  // has to win.
  c.push_back({.name = "channel1_is_audio_rtp_when_audio_is_1",
               .frame = rtp(1, 97, true, 1, 500, aac({10}, 10)), .audioChannel = 1, .consumed = 30,
               .isRtp = true, .mediaType = 2, .frameStart = true, .frameEnd = true, .timestamp = 500,
               .audioFrames = {{P + 4, 10}}});
  // The timestamp equals the previous one, so this packet continues a picture: neither a frame
  // start nor a key frame, although it holds an IDR slice (0x65 & 0x1F = 5). The marker bit still
  // ends the frame.
  c.push_back({.name = "idr_same_timestamp", .frame = rtp(0, 96, true, 1, 3000, idr), .previousVideo = 3000,
               .consumed = 36, .isRtp = true, .mediaType = 1, .frameEnd = true, .timestamp = 3000,
               .nalUnits = {{P, 20}}});
  c.push_back({.name = "idr_new_timestamp", .frame = rtp(0, 96, true, 1, 3000, idr), .previousVideo = 1,
               .consumed = 36, .isRtp = true, .mediaType = 1, .keyframe = true, .frameStart = true,
               .frameEnd = true, .timestamp = 3000, .nalUnits = {{P, 20}}});
  // Parameter sets, delimiters and SEI are no pictures: despite the new timestamp no frame start
  // is expected, and no NAL unit is listed.
  c.push_back({.name = "sps_alone_no_picture", .frame = rtp(0, 96, false, 1, 3000, sps), .previousVideo = 1,
               .consumed = 26, .isRtp = true, .noPicture = true, .mediaType = 1, .timestamp = 3000});
  c.push_back({.name = "aud_alone_no_picture", .frame = rtp(0, 96, false, 1, 3000, {0x09, 0xF0}), .previousVideo = 1,
               .consumed = 18, .isRtp = true, .noPicture = true, .mediaType = 1, .timestamp = 3000});
  c.push_back({.name = "sei_alone_no_picture", .frame = rtp(0, 96, false, 1, 3000, {0x06, 0x05, 0x01, 0x80}),
               .previousVideo = 1, .consumed = 20, .isRtp = true, .noPicture = true, .mediaType = 1,
               .timestamp = 3000});
  // In a fragment the real type sits in the second byte: 0x86 is the start bit plus type 6, SEI.
  // The first byte, 0x7C, just says FU-A (type 28).
  c.push_back({.name = "fu_a_sei_no_picture", .frame = rtp(0, 96, false, 1, 3000, concat({{0x7C, 0x86}, filled(30, 1)})),
               .previousVideo = 1, .consumed = 48, .isRtp = true, .noPicture = true, .mediaType = 1, .nalEnd = false,
               .timestamp = 3000});
  {
    // An aggregation packet: type 24, then each unit behind its own 16-bit size.
    Bytes stap = {0x18};
    for (const Bytes* unit : {&sps, &pps, &idr}) {
      put16(stap, static_cast<uint32_t>(unit->size()));
      stap.insert(stap.end(), unit->begin(), unit->end());
    }
    // Only the IDR slice is listed. Its offset skips the type byte and both parameter sets with
    // their sizes: 16 + 1 + 2 + 10 + 2 + 4 + 2 = 37.
    c.push_back({.name = "stap_a_sps_pps_idr", .frame = rtp(0, 96, true, 2, 6000, stap), .previousVideo = 3000,
                 .consumed = 16 + stap.size(), .isRtp = true, .mediaType = 1, .keyframe = true,
                 .frameStart = true, .frameEnd = true, .timestamp = 6000,
                 .nalUnits = {{P + 1 + 2 + 10 + 2 + 4 + 2, 20}}});
    Bytes stapNoPicture = {0x18, 0, 2, 0x09, 0xF0};
    for (const Bytes* unit : {&sps, &pps}) {
      put16(stapNoPicture, static_cast<uint32_t>(unit->size()));
      stapNoPicture.insert(stapNoPicture.end(), unit->begin(), unit->end());
    }
    c.push_back({.name = "stap_a_aud_sps_pps_no_picture", .frame = rtp(0, 96, false, 2, 6000, stapNoPicture),
                 .previousVideo = 3000, .consumed = 16 + stapNoPicture.size(), .isRtp = true, .noPicture = true,
                 .mediaType = 1, .timestamp = 6000});
    // A complete slice followed by half a size field: the slice counts and the stray byte does not
    // make the packet an error.
    Bytes cut = {0x18};
    put16(cut, 4);
    Bytes slice = filled(4, 0x41);
    cut.insert(cut.end(), slice.begin(), slice.end());
    cut.push_back(0x00);  // first byte of the next size field only
    c.push_back({.name = "stap_a_cut_size_field", .frame = rtp(0, 96, false, 3, 6000, cut),
                 .previousVideo = 3000, .consumed = 16 + cut.size(), .isRtp = true, .mediaType = 1,
                 .frameStart = true, .timestamp = 6000, .nalUnits = {{P + 3, 4}}});
    // Here not even the first size field is complete, so no unit can be read and the packet is an
    // error.
    c.push_back({.name = "stap_a_too_short", .frame = rtp(0, 96, false, 3, 6000, {0x18, 0}), .result = 2,
                 .consumed = 18, .warning = "InterleavedMessage - analyze packet: video: not enough data",
                 .isRtp = true, .mediaType = 1, .timestamp = 6000});
  }
  // The listed range starts at the FU header, not at the indicator before it: offset 17, and 1 +
  // 30 = 31 bytes. 0x85 is the start bit plus type 5, which makes it a key frame.
  c.push_back({.name = "fu_a_start_idr", .frame = rtp(0, 96, false, 4, 9000, concat({{0x7C, 0x85}, filled(30, 1)})),
               .previousVideo = 6000, .consumed = 48, .isRtp = true, .mediaType = 1, .keyframe = true,
               .frameStart = true, .nalEnd = false, .timestamp = 9000, .nalUnits = {{P + 1, 31}}});
  c.push_back({.name = "fu_a_middle", .frame = rtp(0, 96, false, 5, 9000, concat({{0x7C, 0x05}, filled(30, 1)})),
               .previousVideo = 9000, .consumed = 48, .isRtp = true, .mediaType = 1, .nalStart = false,
               .nalEnd = false, .timestamp = 9000, .nalUnits = {{P + 1, 31}}});
  // 0x45 is the end bit plus type 5: the NAL unit ends here, and the marker bit ends the picture
  // with it.
  c.push_back({.name = "fu_a_end_marker", .frame = rtp(0, 96, true, 6, 9000, concat({{0x7C, 0x45}, filled(30, 1)})),
               .previousVideo = 9000, .consumed = 48, .isRtp = true, .mediaType = 1, .frameEnd = true,
               .nalStart = false, .timestamp = 9000, .nalUnits = {{P + 1, 31}}});
  c.push_back({.name = "fu_a_too_short", .frame = rtp(0, 96, false, 6, 9000, {0x7C}), .result = 2, .consumed = 17,
               .warning = "InterleavedMessage - analyze packet: video: not enough data", .isRtp = true,
               .mediaType = 1, .timestamp = 9000});
  // A picture no other refers to (NRI 0), as encoders send B-frames: media like any other.
  c.push_back({.name = "b_frame_nri0", .frame = rtp(0, 96, true, 7, 12000, filled(12, 0x01)), .previousVideo = 9000,
               .consumed = 28, .isRtp = true, .mediaType = 1, .frameStart = true, .frameEnd = true,
               .timestamp = 12000, .nalUnits = {{P, 12}}});
  c.push_back({.name = "p_frame_nri2", .frame = rtp(0, 96, true, 7, 12000, filled(12, 0x41)), .previousVideo = 9000,
               .consumed = 28, .isRtp = true, .mediaType = 1, .frameStart = true, .frameEnd = true,
               .timestamp = 12000, .nalUnits = {{P, 12}}});
  c.push_back({.name = "video_empty_payload", .frame = rtp(0, 96, true, 8, 1, {}), .result = 2, .consumed = 16,
               .warning = "InterleavedMessage - analyze packet: video: not enough data", .isRtp = true,
               .mediaType = 1, .timestamp = 1});
  // The timestamp is expected although the packet fails, but the medium is still 0: the CSRC list
  // is checked between the two.
  c.push_back({.name = "csrc_past_end", .frame = rtp(0, 96, true, 9, 1, filled(8, 0x41)), .result = 2,
               .consumed = 24, .warning = "InterleavedMessage - analyze packet: not enough data", .isRtp = true,
               .timestamp = 1});
  c.back().frame[4] = 0x8F;  // 15 CSRCs announced, 8 bytes present
  // Two CSRCs take 8 bytes, so the payload starts at 16 + 8 = 24.
  c.push_back({.name = "csrc_list_skipped", .frame = rtp(0, 96, true, 9, 1, filled(8, 0x41), 2), .consumed = 32,
               .isRtp = true, .mediaType = 1, .frameStart = true, .frameEnd = true, .timestamp = 1,
               .nalUnits = {{P + 8, 8}}});
  c.push_back({.name = "aac_one_au_200", .frame = rtp(2, 97, true, 1, 1024, aac({200}, 200)), .consumed = 220,
               .isRtp = true, .mediaType = 2, .frameStart = true, .frameEnd = true, .timestamp = 1024,
               .audioFrames = {{P + 4, 200}}});
  c.push_back({.name = "aac_one_au_200_short", .frame = rtp(2, 97, true, 1, 1024, aac({200}, 199)), .result = 2,
               .consumed = 219, .warning = "InterleavedMessage - analyze packet: audio: not enough data",
               .isRtp = true, .mediaType = 2, .timestamp = 1024});
  // Two headers move the data to payload byte 6: the first unit lies at 22 with 3 bytes, the
  // second right behind it at 25 with 5. The unchanged timestamp means no frame start.
  c.push_back({.name = "aac_two_aus_same_ts", .frame = rtp(2, 97, true, 1, 1024, aac({3, 5}, 8)),
               .previousAudio = 1024, .consumed = 30, .isRtp = true, .mediaType = 2, .frameEnd = true,
               .timestamp = 1024, .audioFrames = {{P + 6, 3}, {P + 9, 5}}});
  // 0xFFF0 announces 65520 bits, or 8190 bytes of headers, where two bytes follow.
  c.push_back({.name = "aac_header_count_past_end", .frame = rtp(2, 97, true, 1, 1024, {0xFF, 0xF0, 0, 8}),
               .result = 2, .consumed = 20, .warning = "InterleavedMessage - analyze packet: audio: not enough data",
               .isRtp = true, .mediaType = 2, .timestamp = 1024});
  c.push_back({.name = "aac_no_headers", .frame = rtp(2, 97, true, 1, 1024, {0, 0}), .consumed = 18, .isRtp = true,
               .mediaType = 2, .frameStart = true, .frameEnd = true, .timestamp = 1024});
  c.push_back({.name = "aac_one_byte", .frame = rtp(2, 97, true, 1, 1024, {0}), .result = 2, .consumed = 17,
               .warning = "InterleavedMessage - analyze packet: audio: not enough data", .isRtp = true,
               .mediaType = 2, .timestamp = 1024});
  // The report has to be found behind another packet of the same compound: 4 + 8 + 28 = 40 bytes.
  c.push_back({.name = "rtcp_rr_then_sr", .frame = rtcp(3, {receiverReport(), senderReport(kNtp1970 + 1, 0, 4242)}),
               .consumed = 40, .isRtcp = true, .mediaType = 2, .timestamp = 4242, .ntpTime = 1000000});
  c.push_back({.name = "rtcp_bye_alone", .frame = rtcp(1, {bye()}), .consumed = 12, .isRtcp = true, .mediaType = 1,
               .bye = true});
  // RTP time 0 is a time like any other: the report counts.
  c.push_back({.name = "rtcp_sr_rtp_time_zero", .frame = rtcp(3, {senderReport(kNtp1970 + 2, 0, 0)}), .consumed = 32,
               .isRtcp = true, .mediaType = 2, .timestamp = 0, .ntpTime = 2000000});
  // NTP second 0 lies before 1970 and has no unsigned Unix time, so the report is passed over and
  // its RTP timestamp 4242 must not appear.
  c.push_back({.name = "rtcp_sr_before_1970", .frame = rtcp(1, {senderReport(0, 0, 4242)}), .consumed = 32,
               .isRtcp = true, .mediaType = 1});
  c.push_back({.name = "rtcp_empty", .frame = rtcp(1, {}), .consumed = 4, .isRtcp = true, .mediaType = 1});
  {
    Bytes longPacket = receiverReport();
    longPacket[3] = 9;  // announces 40 bytes, has 8
    c.push_back({.name = "rtcp_length_past_frame", .frame = rtcp(1, {longPacket}), .result = 2, .consumed = 12,
                 .warning = "InterleavedMessage - analyze packet: RTCP: not enough data - invalid packet length?",
                 .isRtcp = true, .mediaType = 1});
    // The two bytes left after the first packet cannot hold an RTCP header.
    c.push_back({.name = "rtcp_trailing_bytes", .frame = rtcp(1, {receiverReport(), {1, 2}}), .result = 2,
                 .consumed = 14,
                 .warning = "InterleavedMessage - analyze packet: RTCP: not enough data - invalid packet length?",
                 .isRtcp = true, .mediaType = 1});
    // The length is consistent with the frame, so the general length check passes; 8 bytes are too
    // few for a sender report, which gives a different warning.
    Bytes shortSr = receiverReport();
    shortSr[1] = 200;
    c.push_back({.name = "rtcp_short_sender_report", .frame = rtcp(1, {shortSr}), .result = 2, .consumed = 12,
                 .warning = "InterleavedMessage - analyze packet: RTCP: invalid packet length", .isRtcp = true,
                 .mediaType = 1});
  }
  return c;
}

}  // namespace interleaved_cases
