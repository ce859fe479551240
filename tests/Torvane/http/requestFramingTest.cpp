// The framing of API requests read from their bytes alone: every case of the
// table whole, a byte at a time, and with the hidden request behind it.

#include "http/requestFraming.h"

#include <gtest/gtest.h>

#include "requestFramingCases.h"

namespace {

constexpr uint64_t kMaxBody = 1024 * 1024;

TEST(RequestFraming, EveryCaseWholeAndAByteAtATime) {
  for (const FramingCase& c : framingCases()) {
    SCOPED_TRACE(c.name);
    const std::string sent = c.request + kHiddenRequest;
    RequestFraming whole(kMaxBody);
    const size_t used = whole.feed(sent.data(), sent.size());
    EXPECT_EQ(whole.state(), c.state);
    EXPECT_EQ(whole.status(), c.status == 200 ? 0 : c.status);
    if (c.state == RequestFraming::State::Whole) {
      EXPECT_EQ(used, c.request.size());
    }
    if (c.state == RequestFraming::State::Refused) {
      // Refused at the end of the head: nothing after it is read.
      EXPECT_LT(used, c.request.size());
      EXPECT_FALSE(whole.reason().empty());
    }
    RequestFraming bytes(kMaxBody);
    size_t taken = 0;
    for (char b : sent) {
      const size_t n = bytes.feed(&b, 1);
      taken += n;
      if (n == 0) break;
    }
    EXPECT_EQ(bytes.state(), whole.state());
    EXPECT_EQ(bytes.status(), whole.status());
    EXPECT_EQ(bytes.reason(), whole.reason());
    EXPECT_EQ(taken, used);
  }
}

TEST(RequestFraming, StartsWithTheFirstByteAndWaitsForTheWholeBody) {
  RequestFraming framing(kMaxBody);
  EXPECT_FALSE(framing.started());
  const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  framing.feed(head.data(), 1);
  EXPECT_TRUE(framing.started());
  EXPECT_EQ(framing.state(), RequestFraming::State::Head);
  framing.feed(head.data() + 1, head.size() - 1);
  EXPECT_EQ(framing.state(), RequestFraming::State::Body);
  EXPECT_EQ(framing.bodyLength(), 10u);
  EXPECT_EQ(framing.feed("12345", 5), 5u);
  EXPECT_EQ(framing.state(), RequestFraming::State::Body);
  EXPECT_EQ(framing.feed("67890GET", 8), 5u);
  EXPECT_EQ(framing.state(), RequestFraming::State::Whole);
  EXPECT_EQ(framing.received(), head.size() + 10);
}

}  // namespace
