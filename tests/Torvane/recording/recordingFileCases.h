#pragma once

// Segment files as byte images, each with what a reader must make of it.
// Shared by the reader's unit tests and the seeds of its fuzz target.

#include <cstdint>
#include <string>
#include <vector>

#include "../communication/rtpPackets.h"

namespace recording_cases {

inline void putLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::string frame(uint8_t channel, uint32_t timestamp, uint16_t sequence,
                         const std::vector<uint8_t>& payload, bool marker = true) {
  const auto bytes = rtptest::frameBytes(channel, timestamp, sequence, marker, payload);
  return std::string(bytes.begin(), bytes.end());
}

inline const std::string kSdp =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:stream=1\r\n";

struct Packet {
  std::string bytes;
  bool keyFrame = false;
  uint64_t mediaTime = 0;
};

// Two groups of pictures with audio between them: key frames at media times 0 and 2 s.
inline std::vector<Packet> twoGroups() {
  return {
      {frame(0, 1000, 1, rtptest::kIdr), true, 0},
      {frame(2, 500, 2, rtptest::kAac), false, 0},
      {frame(0, 4600, 3, rtptest::kSlice), false, 40000},
      {frame(0, 181000, 4, rtptest::kIdr), true, 2000000},
      {frame(0, 184600, 5, rtptest::kSlice), false, 2040000},
  };
}

struct Built {
  std::string bytes;
  uint32_t indexEntries = 0;
};

// header (layout by version) + SDP + packets [+ index + footer when withIndex].
inline Built build(uint8_t version, uint64_t previousStart, uint64_t segmentStart,
                   uint8_t videoChannel, uint8_t audioChannel, const std::string& sdp,
                   const std::vector<Packet>& packets, bool withIndex) {
  Built out;
  std::string& b = out.bytes;
  putLe(b, version, 1);
  putLe(b, previousStart, 8);
  if (version >= 2) putLe(b, segmentStart, 8);
  if (version >= 3) {
    putLe(b, videoChannel, 1);
    putLe(b, audioChannel, 1);
  }
  putLe(b, sdp.size(), 4);
  b += sdp;
  std::string index;
  for (const Packet& p : packets) {
    if (p.keyFrame) {
      putLe(index, b.size(), 8);
      putLe(index, p.mediaTime, 8);
      ++out.indexEntries;
    }
    b += p.bytes;
  }
  if (withIndex && out.indexEntries > 0) {
    b += index;
    putLe(b, out.indexEntries, 4);
    putLe(b, b.size() + 8, 8);
  } else {
    out.indexEntries = 0;
  }
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  bool opens = true;
  uint8_t version = 4;
  uint64_t segmentStart = 0;
  uint8_t videoChannel = 0;
  uint8_t audioChannel = 2;
  std::string sdp;
  int packets = 0;       // read from the whole range
  int indexEntries = -1; // -1: no usable index
};

inline std::vector<Case> cases() {
  std::vector<Case> out;
  const auto groups = twoGroups();
  {
    auto b = build(4, 7, 1700000000000000ull, 0, 2, kSdp, groups, true);
    out.push_back({"v4_with_index", b.bytes, true, 4, 1700000000000000ull, 0, 2, kSdp, 5, 2});
  }
  {
    std::vector<Packet> audio = {{frame(2, 0, 1, rtptest::kAac)}, {frame(2, 1024, 2, rtptest::kAac)}};
    auto b = build(4, 0, 5, 0, 2, kSdp, audio, false);
    out.push_back({"v4_audio_only_no_index", b.bytes, true, 4, 5, 0, 2, kSdp, 2, -1});
  }
  {
    auto b = build(4, 0, 9, 4, 6, kSdp, {{frame(4, 1, 1, rtptest::kIdr), true, 0}, {frame(6, 1, 2, rtptest::kAac)}}, true);
    out.push_back({"v4_other_channels", b.bytes, true, 4, 9, 4, 6, kSdp, 2, 1});
  }
  {
    auto b = build(1, 3, 0, 0, 2, kSdp, groups, true);
    out.push_back({"v1_header", b.bytes, true, 1, 0, 0, 2, kSdp, 5, 2});
  }
  {
    auto b = build(2, 3, 42, 0, 2, kSdp, groups, true);
    out.push_back({"v2_header", b.bytes, true, 2, 42, 0, 2, kSdp, 5, 2});
  }
  {
    auto b = build(3, 3, 42, 0, 2, kSdp, groups, true);
    out.push_back({"v3_header", b.bytes, true, 3, 42, 0, 2, kSdp, 5, 2});
  }
  {
    // The index is read as packets and the read ends at the first that is not one.
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, true);
    b.bytes.resize(b.bytes.size() - 12);
    out.push_back({"footer_cut_off", b.bytes, true, 4, 1, 0, 2, kSdp, 5, -1});
  }
  {
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, true);
    b.bytes[b.bytes.size() - 8] ^= 0x01;
    out.push_back({"footer_total_wrong", b.bytes, true, 4, 1, 0, 2, kSdp, 5, -1});
  }
  {
    // A count too large for the file, with a total that matches the size.
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, true);
    for (int i = 0; i < 4; ++i) b.bytes[b.bytes.size() - 12 + i] = '\xff';
    out.push_back({"index_count_huge", b.bytes, true, 4, 1, 0, 2, kSdp, 5, -1});
  }
  {
    // An index offset beyond the packets: a range that uses it stays inside them.
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, true);
    const size_t entry = b.bytes.size() - 12 - 32;
    for (int i = 0; i < 8; ++i) b.bytes[entry + i] = '\x7f';
    out.push_back({"index_offset_beyond", b.bytes, true, 4, 1, 0, 2, kSdp, 5, 2});
  }
  {
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, false);
    b.bytes.resize(b.bytes.size() - 3);  // killed in the middle of the last packet
    out.push_back({"cut_mid_packet", b.bytes, true, 4, 1, 0, 2, kSdp, 4, -1});
  }
  {
    std::string b;
    putLe(b, 4, 1);
    b.append(18, '\0');  // previous and segment start, channels
    putLe(b, 0xFFFFFFFFu, 4);  // an SDP longer than the file
    b += frame(0, 1, 1, rtptest::kIdr);
    out.push_back({"sdp_length_huge", b, true, 4, 0, 0, 0, "", 0, -1});
  }
  {
    auto b = build(4, 0, 1, 0, 2, kSdp, {}, false);
    out.push_back({"no_packets", b.bytes, true, 4, 1, 0, 2, kSdp, 0, -1});
  }
  {
    auto b = build(4, 0, 1, 0, 2, kSdp, groups, false);
    b.bytes[23 + kSdp.size() + groups[0].bytes.size()] = 'x';  // second packet's "$"
    out.push_back({"damaged_packet", b.bytes, true, 4, 1, 0, 2, kSdp, 1, -1});
  }
  out.push_back({"empty_file", "", false, 4, 0, 0, 2, "", 0, -1});
  out.push_back({"short_header", std::string("\x04\x00\x00\x00\x00", 5), false, 4, 0, 0, 2, "", 0, -1});
  return out;
}

}  // namespace recording_cases
