// A pull that outlives its source's session time-out: the source drops a
// client that sends no request for that long, so only the keep-alives hold
// it. Both sides are shortened (the client's 30 s keep-alive against a real
// camera's 60 s is checked in the client's unit tests): a session time-out of
// 3 s, a pull of 10 s.

#include <gtest/gtest.h>

#include <chrono>

#include "pullFixture.h"

using namespace std::chrono_literals;
using namespace pulltest;

namespace {

// start(): a pull of the source with a session time-out of 3 s, by a client
// that keeps alive every `keepAlive`, ready when it returns.
class PullLongTest : public ::testing::Test {
 protected:
  void start(std::chrono::seconds keepAlive) {
    RtspClient::keepAliveInterval() = keepAlive;
    source = std::make_unique<Peer>(
        std::vector<std::string>{"/usr/bin/python3", scriptPath("rtspSource.py"), "--session-timeout", "3"});
    const std::string port = source->waitLine("PORT ", 20s);
    ASSERT_FALSE(port.empty());
    s = addPulledStream("cam", sourceUrl(port), false);
    ASSERT_TRUE(loop.runUntil([&] { return s.live->isReady(); }, 20s));
  }
  void TearDown() override {
    RtspClient::keepAliveInterval() = saved;
    getServerContext().liveConnections.clear();
  }

  const std::chrono::microseconds saved = RtspClient::keepAliveInterval();
  Loop loop;
  std::unique_ptr<Peer> source;
  PulledStream s;
};

TEST_F(PullLongTest, ThreeSessionTimeOutsWithKeepAlivesAndNoTimeout) {
  start(1s);
  loop.runFor(10s);
  const size_t before = s.sink->count(InterleavedMessage::MediaVideo);
  loop.runFor(2s);
  EXPECT_GT(s.sink->count(InterleavedMessage::MediaVideo), before + 20);  // still flowing
  EXPECT_EQ(s.log->count(EventCode::Warning), 0u);  // no "connection timeout"
  EXPECT_EQ(s.log->count(EventCode::StreamEnded), 0u);
  EXPECT_EQ(s.log->count(EventCode::Error), 0u);
  EXPECT_GE(s.tap->count("GET_PARAMETER"), 4u);
  EXPECT_GE(source->count("REQUEST GET_PARAMETER"), 4u);
  EXPECT_EQ(source->count("TIMEOUT"), 0u);
  EXPECT_EQ(getServerContext().liveConnections.count("cam"), 1u);
}

// Without keep-alives the same source does drop the pull: the shortened
// session time-out is real, so the test above shows the keep-alives hold it.
TEST_F(PullLongTest, WithoutKeepAlivesTheSourceDropsThePull) {
  start(60s);
  EXPECT_TRUE(loop.runUntil([&] { return source->count("TIMEOUT") > 0; }, 20s));
}

}  // namespace
