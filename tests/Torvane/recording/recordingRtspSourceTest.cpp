// Recordings played out by another server over RTSP, pulled from GStreamer's
// RTSP server on loopback by a real loop: set-up without play until the first
// request, what every forwarded container carries, a refused URL, and the end
// of the item when the server goes away while playing.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../communication/testNodes.h"
#include "../tcp/loopFixture.h"
#include "recording/recordingRtspSource.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "../../support/peerProcess.h"

namespace {

using namespace std::chrono_literals;

// The GStreamer source of the pull tests (H.264 + AAC at /test).
std::unique_ptr<tvtest::Process> startSource(std::string* url) {
  auto process = std::make_unique<tvtest::Process>(std::vector<std::string>{
      "/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/e2e/pull/rtspSource.py", "--port", "0"});
  const std::string port = process->waitLine("PORT ", 20s);
  if (!port.empty()) *url = "rtsp://127.0.0.1:" + port;
  return process;
}

class RecordingRtspSourceTest : public tcptest::LoopTest {
 protected:
  std::shared_ptr<RecordingRtspSource> make(const std::string& url, uint64_t startTime) {
    auto source = std::make_shared<RecordingRtspSource>(url, "rtsp", "", 80, "av", 0, 0, startTime);
    sink_ = std::make_shared<RecordingNode>();
    source->addSink(sink_, nullptr, true, true);
    return source;
  }
  // Started and waited for until ready; false when it never became ready.
  bool startAndWait(const std::shared_ptr<RecordingRtspSource>& source) {
    source->StartReading();
    return runUntil([&] { return source->isReady(); }, 20s);
  }
  void cleanup() override { sink_.reset(); }

  size_t ends() const {
    size_t n = 0;
    for (const auto& c : sink_->containers) n += c->attributes.endOfStream ? 1 : 0;
    return n;
  }

  std::shared_ptr<RecordingNode> sink_;
};

TEST_F(RecordingRtspSourceTest, PlaysOnTheFirstRequestAndStampsEveryPacket) {
  std::string url;
  auto server = startSource(&url);
  ASSERT_FALSE(url.empty());
  size_t plays = 0;
  for (const uint64_t startTime : {uint64_t{0}, uint64_t{1000000}}) {
    SCOPED_TRACE(startTime);
    auto source = make(url + "/test", startTime);
    EXPECT_FALSE(source->isReady());
    EXPECT_TRUE(source->isValid());  // available until a failure says otherwise
    ASSERT_TRUE(startAndWait(source)) << log();
    ASSERT_TRUE(source->isValid());
    ASSERT_NE(source->getSdp(), nullptr);
    EXPECT_TRUE(source->getSdp()->hasChannel(1));
    EXPECT_TRUE(source->getSdp()->hasChannel(2));
    // Set up, not played: nothing arrives before the first request, and the
    // server sees one PLAY for the two requests, after them.
    runFor(300ms);
    EXPECT_TRUE(sink_->containers.empty());
    EXPECT_EQ(server->count("REQUEST PLAY"), plays);
    source->requestNext();
    source->requestNext();  // later requests change nothing: the server streams by itself
    ++plays;
    // Long enough for the server's first sender reports, which stay behind.
    runFor(4s);
    ASSERT_GT(sink_->containers.size(), 50u) << log();
    EXPECT_EQ(server->count("REQUEST PLAY"), plays);
    const uint64_t base = startTime != 0 ? startTime : sink_->containers.front()->attributes.time;
    EXPECT_NE(base, 0u);
    bool video = false, audio = false;
    for (const auto& c : sink_->containers) {
      ASSERT_NE(c->message, nullptr);
      EXPECT_FALSE(c->message->isRtcp());
      video |= c->message->isVideoRtp();
      audio |= c->message->isAudioRtp();
      ASSERT_NE(c->attributes.metadata, nullptr);
      EXPECT_EQ(c->attributes.metadata->blockNumber, -1);
      EXPECT_EQ(c->attributes.metadata->preRoll, 0);
      EXPECT_EQ(c->attributes.metadata->batchEnd, 0);
      EXPECT_EQ(c->attributes.metadata->previousSegmentStart, 0u);
      EXPECT_EQ(c->attributes.metadata->segmentStart, base);
    }
    EXPECT_TRUE(video && audio);
    EXPECT_EQ(source->trimStartOffset(), 0u);
    EXPECT_EQ(source->trimEndOffset(), 0u);
  }
}

TEST_F(RecordingRtspSourceTest, ARefusedUrlIsReadyAndNotValidWithoutContainers) {
  std::string url;
  auto server = startSource(&url);
  ASSERT_FALSE(url.empty());
  auto source = make(url + "/nothing", 0);
  ASSERT_TRUE(startAndWait(source)) << log();
  EXPECT_FALSE(source->isValid());
  runFor(300ms);
  EXPECT_TRUE(sink_->containers.empty());
  EXPECT_NE(log().find("RecordingRtspSource - rtspClient - communication error:"), std::string::npos) << log();
}

TEST_F(RecordingRtspSourceTest, AServerThatGoesAwayWhilePlayingEndsTheItemOnce) {
  std::string url;
  auto server = startSource(&url);
  ASSERT_FALSE(url.empty());
  auto source = make(url + "/test", 0);
  ASSERT_TRUE(startAndWait(source)) << log();
  source->requestNext();
  ASSERT_TRUE(runUntil([&] { return sink_->containers.size() > 10; }, 20s)) << log();
  server.reset();
  ASSERT_TRUE(runUntil([&] { return ends() > 0; }, 20s)) << log();
  runFor(300ms);
  EXPECT_EQ(ends(), 1u);
  const auto& end = *sink_->containers.back();
  EXPECT_TRUE(end.attributes.endOfStream);
  EXPECT_EQ(end.message, nullptr);
  ASSERT_NE(end.attributes.metadata, nullptr);
  EXPECT_EQ(end.attributes.metadata->batchEnd, 0);
  EXPECT_FALSE(source->isValid());
}

}  // namespace
