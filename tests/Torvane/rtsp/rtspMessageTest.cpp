/*
 * Checks how RTSP messages are cut from a growing string buffer and what their queries then
 * return. A successful parse takes one message off the front and leaves the rest in place, so
 * callers append bytes and parse until it returns false. One shared case table drives both the
 * field-by-field test and a stream test that feeds the joined cases in random pieces. The
 * remaining tests cover object reuse, the head size limit, method names, number parsing and range
 * formatting.
 */
#include "rtsp/rtspMessage.h"

#include <gtest/gtest.h>

#include <random>

#include "rtspMessageCases.h"

TEST(RtspMessage, TableOfBuffers) {
  for (const auto& c : rtsp_cases::cases()) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.buffer;
    RtspMessage message;
    testing::internal::CaptureStdout();
    EXPECT_EQ(message.parse(buffer), c.parsed);
    const std::string log = testing::internal::GetCapturedStdout();
    // The remainder is compared before the early exit, so it is checked for cases that fail to
    // parse as well.
    EXPECT_EQ(buffer, c.rest);
    EXPECT_EQ(log.find("[ ERROR ] RtspMessage: invalid content length conversion.") != std::string::npos,
              c.loggedError)
        << log;
    if (!c.parsed) continue;
    // An empty head in the table means the whole input buffer is expected as the head, which
    // spares simple cases from repeating their text.
    EXPECT_EQ(message.getHead(), c.head.empty() ? c.buffer : c.head);
    EXPECT_EQ(message.getBody(), c.body);
    EXPECT_EQ(message.getMethod(), c.method);
    EXPECT_EQ(message.getUri(), c.uri);
    EXPECT_EQ(message.getStatusCode(), c.status);
    const NptRange range = message.getRange();
    EXPECT_EQ(range.start, c.rangeStart);
    EXPECT_EQ(range.end, c.rangeEnd);
    if (!c.headerName.empty()) {
      EXPECT_EQ(message.getHeader(c.headerName), c.headerValue);
    }
    EXPECT_EQ(message.getHeader("x-not-there"), "");
    std::string rtpInfo;
    // The entries are flattened into one string so that the table can hold them as text. Entries
    // are joined by "|", and one without a time shows "-", for example "a@5|b@-".
    for (const RtpInfoEntry& entry : message.getRtpInfo())
      rtpInfo += (rtpInfo.empty() ? "" : "|") + entry.url + "@" +
                 (entry.hasRtpTime ? std::to_string(entry.rtpTime) : std::string("-"));
    EXPECT_EQ(rtpInfo, c.rtpInfo);
    std::array<bool, RtspMessage::kMethodCount> flags{};
    message.getPublicMethods(flags);
    for (int m = 0; m < RtspMessage::kMethodCount; ++m) {
      const bool expected = std::find(c.publicMethods.begin(), c.publicMethods.end(), m) != c.publicMethods.end();
      EXPECT_EQ(flags[m], expected) << m;
    }
  }
}

// Message boundaries must not depend on how the bytes arrive. The same stream is read once in a
// single piece and then with 20 seeds of random pieces, and the head and body pairs must be equal.
TEST(RtspMessage, ChunkedStreamGivesTheSameMessagesAsWhole) {
  std::string stream;
  for (const auto& c : rtsp_cases::cases()) {
    // Only cases that parse, leave nothing over and log no error can be joined, because leftover
    // bytes would run into the head of the next case.
    if (c.parsed && c.rest.empty() && !c.loggedError) stream += c.buffer;
  }
  // The 12 body bytes are 5 + 5 + 2 and themselves contain a blank line, so the body has to be cut
  // by its length and not by the next blank line.
  stream += "ANNOUNCE rtsp://h/x RTSP/1.0\r\nContent-Length: 12\r\n\r\nv=0\r\ns=x\r\n\r\n";
  // A null generator delivers the stream as one chunk. One RtspMessage serves the entire run, so a
  // body carried over from an earlier message appears alike in both kinds of run.
  auto collect = [&](std::mt19937* random) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string buffer;
    RtspMessage message;
    size_t offset = 0;
    while (offset < stream.size()) {
      size_t chunk = random ? 1 + (*random)() % 40 : stream.size();
      chunk = std::min(chunk, stream.size() - offset);
      buffer.append(stream, offset, chunk);
      offset += chunk;
      while (message.parse(buffer)) out.emplace_back(message.getHead(), message.getBody());
    }
    EXPECT_EQ(buffer, "");
    return out;
  };
  const auto whole = collect(nullptr);
  // Guards against the filter above leaving so few messages that the comparison would prove
  // little.
  EXPECT_GT(whole.size(), 10u);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    EXPECT_EQ(collect(&random), whole) << "seed " << seed;
  }
}

// The second message has no Content-Length, and parsing it into the same object leaves the old
// body "abc" in place. Code that reuses a message can't take a non-empty body as belonging to the
// latest head.
TEST(RtspMessage, ReusedMessageKeepsThePreviousBody) {
  RtspMessage message;
  std::string buffer = "RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcRTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  ASSERT_TRUE(message.parse(buffer));
  EXPECT_EQ(message.getBody(), "abc");
  ASSERT_TRUE(message.parse(buffer));
  EXPECT_EQ(message.getHeader("cseq"), "4");
  EXPECT_EQ(message.getBody(), "abc");
  EXPECT_EQ(buffer, "");
}

// Exactly kMaxHeadSize bytes are still accepted and one more is over. The last check shows that a
// finished head at the front keeps a longer buffer within the limit.
TEST(RtspMessage, OversizedHeadIsReported) {
  std::string buffer(RtspMessage::kMaxHeadSize, 'a');
  EXPECT_FALSE(RtspMessage::isBufferOverLimit(buffer));
  buffer += "b";
  EXPECT_TRUE(RtspMessage::isBufferOverLimit(buffer));
  RtspMessage message;
  EXPECT_FALSE(message.parse(buffer));
  std::string fine = "OPTIONS * RTSP/1.0\r\n\r\n" + std::string(RtspMessage::kMaxHeadSize, '$');
  EXPECT_FALSE(RtspMessage::isBufferOverLimit(fine));
}

TEST(RtspMessage, MethodNames) {
  for (int m = 0; m < 9; ++m) EXPECT_EQ(RtspMessage::methodFromName(RtspMessage::methodName(m)), m);
  EXPECT_EQ(RtspMessage::methodName(9), "UNKNOWN");
  EXPECT_EQ(RtspMessage::methodName(-1), "UNKNOWN");
  EXPECT_EQ(RtspMessage::methodName(4), "PLAY");
  EXPECT_EQ(RtspMessage::methodFromName("GET_PARAMETER"), RtspMessage::GET_PARAMETER);
  EXPECT_EQ(RtspMessage::methodFromName("Options"), RtspMessage::UNKNOWN);
}

TEST(RtspMessage, ParseUnsigned) {
  struct Row {
    std::string text;
    uint32_t value;
    bool ok;
  };
  for (const Row& row : std::vector<Row>{{"554", 554, true},
                                         {"  80/path", 80, true},
                                         {"4294967295", 4294967295u, true},
                                         {"4294967296", 0, false},
                                         {"-1", 0, false},
                                         {"", 0, false},
                                         {"x1", 0, false},
                                         {"+7", 7, true}}) {
    // The flag starts as the opposite of the expected result, so the check fails if parseUnsigned
    // doesn't write it.
    bool ok = !row.ok;
    EXPECT_EQ(parseUnsigned(row.text, &ok), row.value) << row.text;
    EXPECT_EQ(ok, row.ok) << row.text;
    EXPECT_EQ(parseUnsigned(row.text), row.value);
  }
}

// Times are in microseconds and print as seconds with three decimals, so 10500000 gives 10.500. An
// end of 0 means an open range and prints nothing after the dash.
TEST(RtspMessage, FormatNptRange) {
  EXPECT_EQ(formatNptRange({0, 0}), "0.000-");
  EXPECT_EQ(formatNptRange({10500000, 0}), "10.500-");
  EXPECT_EQ(formatNptRange({0, 20000000}), "0.000-20.000");
  EXPECT_EQ(formatNptRange({1000, 2500000}), "0.001-2.500");
}
