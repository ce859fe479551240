#include "websocket/wsFrame.h"
#include "wsFrameCases.h"

#include <gtest/gtest.h>

namespace {

TEST(WsFrame, ParsesWireCases) {
  for (const auto& c : wsFrameCases()) {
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
    if (c.masked) frame.setMaskKey(c.wire.substr(2, 4));
    frame.setPayload(c.payload);
    std::string out;
    frame.serialize(out);
    EXPECT_EQ(out, c.wire) << c.name;
  }
}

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
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x82) << c.size;
  }
}

TEST(WsFrame, IncompleteFramesLeaveTheBufferUntouched) {
  for (const auto& c : wsFrameCases()) {
    for (size_t cut = 0; cut < c.wire.size(); cut += (c.wire.size() > 300 ? 997 : 1)) {
      std::string buffer = c.wire.substr(0, cut);
      WsFrame frame;
      EXPECT_FALSE(frame.parse(buffer)) << c.name << " cut " << cut;
      EXPECT_EQ(buffer, c.wire.substr(0, cut));
    }
  }
  // A head that declares close to 2^64 bytes is incomplete, allocates nothing,
  // and is reported as too large once the caller gives a bound.
  std::string huge("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf0" "abc", 13);
  const std::string copy = huge;
  WsFrame frame;
  EXPECT_FALSE(frame.parse(huge));
  EXPECT_EQ(huge, copy);
  EXPECT_EQ(frame.parseBounded(huge, 1 << 20), WsFrame::ParseStatus::TooLarge);
  std::string masked16("\x82\xfe\x01\x00", 4);
  EXPECT_EQ(frame.parseBounded(masked16, 255), WsFrame::ParseStatus::TooLarge);
  EXPECT_EQ(frame.parseBounded(masked16, 256), WsFrame::ParseStatus::Incomplete);
}

TEST(WsFrame, AcceptKeyAndSha1) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(wsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // FIPS 180 examples.
  auto hex = [](const std::array<uint8_t, 20>& d) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) { s += k[b >> 4]; s += k[b & 15]; }
    return s;
  };
  EXPECT_EQ(hex(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

}  // namespace
