/*
 * Checks the WebSocket frame codec in both directions, plus the handshake's accept key and the
 * SHA-1 beneath it. The wire cases are shared: one test parses their bytes into fields and another
 * builds the same bytes from the fields. Parsing takes a whole frame off the front of the caller's
 * buffer and must leave that buffer as it was when a frame is incomplete or refused. The remaining
 * tests cover the length encodings, the size bound and masking.
 */
#include "websocket/wsFrame.h"
#include "wsFrameCases.h"

#include <gtest/gtest.h>

namespace {

TEST(WsFrame, ParsesWireCases) {
  for (const auto& c : wsFrameCases()) {
    // The extra bytes stand for the start of a next frame: parse must remove exactly one frame and
    // leave them in place.
    std::string buffer = c.wire + "tail";
    WsFrame frame;
    ASSERT_TRUE(frame.parse(buffer)) << c.name;
    EXPECT_EQ(frame.getOpcode(), c.opcode) << c.name;
    EXPECT_EQ(frame.getMasked(), c.masked) << c.name;
    EXPECT_EQ(frame.getPayload(), c.payload) << c.name;
    EXPECT_EQ(buffer, "tail") << c.name;
  }
}

TEST(WsFrame, WritesWireCases) {
  for (const auto& c : wsFrameCases()) {
    WsFrame frame;
    frame.setOpcode(static_cast<uint8_t>(c.opcode));
    frame.setMasked(c.masked);
    // The key is cut from bytes 2 to 5, which holds only while masked cases have payloads of at
    // most 125 bytes; a longer length form would push the key further back.
    if (c.masked) frame.setMaskKey(c.wire.substr(2, 4));
    frame.setPayload(c.payload);
    std::string out;
    frame.serialize(out);
    EXPECT_EQ(out, c.wire) << c.name;
  }
}

// Lengths up to 125 fit in the second byte. Marker 126 adds two length bytes, for a head of 4, and
// marker 127 adds eight, for a head of 10. The sizes sit on both sides of each switch.
TEST(WsFrame, ShortestLengthForm) {
  struct { size_t size; size_t head; uint8_t marker; } cases[] = {
      {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}};
  for (const auto& c : cases) {
    WsFrame frame;
    frame.setOpcode(WsFrame::Binary);
    frame.setPayload(std::string(c.size, 'a'));
    std::string out;
    frame.serialize(out);
    EXPECT_EQ(out.size(), c.head + c.size) << c.size;
    EXPECT_EQ(static_cast<uint8_t>(out[1]), c.marker) << c.size;
    // 0x82 is the final-fragment bit 0x80 plus opcode 2, binary.
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82) << c.size;
  }
}

TEST(WsFrame, IncompleteFramesLeaveTheBufferUntouched) {
  for (const auto& c : wsFrameCases()) {
    // Short frames are cut at every length, starting with an empty buffer. The 64 KiB frame is cut
    // every 997 bytes to keep the test quick.
    for (size_t cut = 0; cut < c.wire.size(); cut += (c.wire.size() > 300 ? 997 : 1)) {
      std::string buffer = c.wire.substr(0, cut);
      WsFrame frame;
      EXPECT_FALSE(frame.parse(buffer)) << c.name << " cut " << cut;
      EXPECT_EQ(buffer, c.wire.substr(0, cut));
    }
  }
  // A head that declares close to 2^64 bytes is incomplete and allocates nothing.
  std::string huge("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf0" "abc", 13);
  const std::string copy = huge;
  WsFrame frame;
  EXPECT_FALSE(frame.parse(huge));
  EXPECT_EQ(huge, copy);
}

// The bound counts the whole frame (head, key and payload) and is decided from
// the head alone; the buffer is never touched by a refusal.
TEST(WsFrame, BoundedParseRefusesFramesBeyondTheLimit) {
  // A masked payload of 256 needs 4 head bytes, 4 key bytes and 256 more, 264 in total: a limit of
  // 263 refuses it, while 264 merely waits for the rest. With a single byte present the size is
  // still unknown, so even a limit of 1 gives Incomplete.
  struct Case {
    const char* name;
    std::string wire;
    uint64_t limit;
    WsFrame::ParseStatus status;
  } cases[] = {
      {"2^64-16 declared", std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf0", 10),
       UINT64_MAX - 20, WsFrame::ParseStatus::TooLarge},
      {"2^63 declared, default limit", std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10),
       WsFrame::kMaxBufferedBytes, WsFrame::ParseStatus::TooLarge},
      {"masked 256: one byte over", std::string("\x82\xfe\x01\x00", 4), 263,
       WsFrame::ParseStatus::TooLarge},
      {"masked 256: exactly at the limit", std::string("\x82\xfe\x01\x00", 4), 264,
       WsFrame::ParseStatus::Incomplete},
      {"2-byte head only", std::string("\x82", 1), 1, WsFrame::ParseStatus::Incomplete},
      {"empty frame over a limit of 1", std::string("\x8a\x00", 2), 1,
       WsFrame::ParseStatus::TooLarge},
      {"empty frame at a limit of 2", std::string("\x8a\x00", 2), 2,
       WsFrame::ParseStatus::Complete},
  };
  for (const auto& c : cases) {
    std::string buffer = c.wire;
    WsFrame frame;
    EXPECT_EQ(frame.parseBounded(buffer, c.limit), c.status) << c.name;
    if (c.status != WsFrame::ParseStatus::Complete) {
      EXPECT_EQ(buffer, c.wire) << c.name;
    }
  }

  // A whole frame of exactly the connections' limit is read; one byte more is refused.
  const size_t payload = WsFrame::kMaxBufferedBytes - 14;  // 64-bit length and key
  for (size_t extra : {size_t(0), size_t(1)}) {
    WsFrame out;
    out.setOpcode(WsFrame::Binary);
    out.setMasked(true);
    out.setMaskKey("\x01\x02\x03\x04");
    out.setPayload(std::string(payload + extra, 'm'));
    std::string wire;
    out.serialize(wire);
    // Also confirms the 14 bytes subtracted above: the size matches only if the payload is long
    // enough for the 64-bit length form.
    ASSERT_EQ(wire.size(), WsFrame::kMaxBufferedBytes + extra);
    WsFrame in;
    // Called without a limit, so this checks the default bound.
    EXPECT_EQ(in.parseBounded(wire), extra ? WsFrame::ParseStatus::TooLarge
                                           : WsFrame::ParseStatus::Complete);
    if (!extra) {
      EXPECT_EQ(in.getPayload(), std::string(payload, 'm'));
    }
  }
}

// Masking is an involution over the key: any payload masked with any key
// reads back as itself; the same payload unmasked goes out unchanged.
TEST(WsFrame, MaskedRoundTrip) {
  const std::string keys[] = {std::string("\0\0\0\0", 4), "\xff\xfe\xfd\xfc", "abcd"};
  for (const auto& key : keys) {
    // The sizes fall on and around the 4-byte key period, where the key starts over, and around
    // the switch from the short to the 16-bit length form.
    for (size_t size : {0, 1, 3, 4, 5, 125, 126, 1000}) {
      std::string payload;
      // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, so the 1000-byte
      // payload contains each of them.
      for (size_t i = 0; i < size; ++i) payload += static_cast<char>(i * 7);
      WsFrame out;
      out.setOpcode(WsFrame::Text);
      out.setMasked(true);
      out.setMaskKey(key);
      out.setPayload(payload);
      std::string wire;
      out.serialize(wire);
      WsFrame in;
      ASSERT_TRUE(in.parse(wire)) << size;
      EXPECT_TRUE(in.getMasked());
      EXPECT_EQ(in.getMaskKey(), key);
      EXPECT_EQ(in.getPayload(), payload) << size;
      EXPECT_TRUE(wire.empty());
    }
  }
}

TEST(WsFrame, AcceptKeyAndSha1) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // FIPS 180 examples.
  auto hex = [](const std::array<uint8_t, 20>& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    // High half first, then low half: 0xa9 becomes "a9".
    for (uint8_t b : d) { s += k[b >> 4]; s += k[b & 15]; }
    return s;
  };
  EXPECT_EQ(hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // These 56 bytes plus at least 9 bytes of SHA-1 padding exceed one 64-byte block, so this input
  // exercises a second block.
  EXPECT_EQ(hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

}  // namespace
