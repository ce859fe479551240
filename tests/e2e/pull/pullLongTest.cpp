// A pull of more than a minute: the source drops a session after 60 s
// without a request, so only the keep-alives hold it.

#include <gtest/gtest.h>

#include <chrono>

#include "pullFixture.h"

using namespace std::chrono_literals;
using namespace pulltest;

TEST(PullLongTest, SeventySecondsWithKeepAlivesAndNoTimeout) {
  Loop loop;
  Peer source({"/usr/bin/python3", scriptPath("rtspSource.py")});
  const std::string port = source.waitLine("PORT ", 20s);
  ASSERT_FALSE(port.empty());
  auto s = addPulledStream("cam", sourceUrl(port), false);
  ASSERT_TRUE(loop.runUntil([&] { return s.live->isReady(); }, 20s));
  loop.runFor(70s);
  const size_t before = s.sink->count(InterleavedMessage::MediaVideo);
  loop.runFor(2s);
  EXPECT_GT(s.sink->count(InterleavedMessage::MediaVideo), before + 20);  // still flowing
  EXPECT_EQ(s.log->count(EventCode::Warning), 0u);  // no "connection timeout"
  EXPECT_EQ(s.log->count(EventCode::StreamEnded), 0u);
  EXPECT_EQ(s.log->count(EventCode::Error), 0u);
  EXPECT_GE(s.tap->count("GET_PARAMETER"), 2u);
  EXPECT_GE(source.count("REQUEST GET_PARAMETER"), 2u);
  EXPECT_EQ(getServerContext().liveConnections.count("cam"), 1u);
  getServerContext().liveConnections.clear();
}
