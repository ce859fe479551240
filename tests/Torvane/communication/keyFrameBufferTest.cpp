#include <gtest/gtest.h>

#include "rtp/keyFrameBuffer.h"
#include "rtpPackets.h"
#include "testNodes.h"
#include "utils/serverLogger.h"

using rtptest::Source;

namespace {

std::vector<uint32_t> timestamps(const RecordingNode& node) {
  std::vector<uint32_t> out;
  for (const Received& r : node.received) out.push_back(r.timestamp);
  return out;
}

TEST(RtpBuffer, VideoBeforeTheFirstKeyFrameNeverReachesSinks) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  EXPECT_EQ(buffer->getId().kind, 17);
  auto sink = std::make_shared<RecordingNode>();
  buffer->addSink(sink);  // before the first key frame: no replay
  EXPECT_TRUE(sink->received.empty());
  buffer->onMessage(*source.video(1000, rtptest::kSlice), nullptr);
  buffer->onMessage(*source.audio(500), nullptr);
  buffer->onMessage(*Source::report(1, 1000, 1700000000000000), nullptr);
  buffer->onMessage(*source.video(4000, rtptest::kIdr), nullptr);
  buffer->onMessage(*source.video(7000, rtptest::kSlice), nullptr);
  EXPECT_EQ(timestamps(*sink), (std::vector<uint32_t>{500, 1000, 4000, 7000}));
  EXPECT_TRUE(buffer->getBuffer().isStarted());
  EXPECT_EQ(buffer->getBuffer().getFrameCount(0), 2u);
}

TEST(RtpBuffer, LateJoinerGetsTheGopSqueezedBeforeTheLiveTimeline) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  auto early = std::make_shared<RecordingNode>();
  buffer->addSink(early);
  buffer->onMessage(*source.video(1000, rtptest::kFuIdrStart, false), nullptr);
  buffer->onMessage(*source.video(1000, rtptest::kFuIdrMiddle, false), nullptr);
  buffer->onMessage(*source.video(1000, rtptest::kFuIdrEnd, true), nullptr);
  buffer->onMessage(*source.video(4000, rtptest::kSlice), nullptr);
  buffer->onMessage(*source.video(7000, rtptest::kSlice), nullptr);
  EXPECT_EQ(timestamps(*early), (std::vector<uint32_t>{1000, 1000, 1000, 4000, 7000}));

  auto late = std::make_shared<RecordingNode>();
  buffer->addSink(late);
  EXPECT_EQ(timestamps(*late), (std::vector<uint32_t>{6998, 6998, 6998, 6999, 7000}));
  // The replayed packet bytes carry the new timestamps too.
  const uint8_t* frame = late->containers[0]->message->getData();
  EXPECT_EQ((uint32_t(frame[8]) << 24) | (uint32_t(frame[9]) << 16) | (uint32_t(frame[10]) << 8) |
                frame[11],
            6998u);
  buffer->onMessage(*source.video(10000, rtptest::kSlice), nullptr);
  EXPECT_EQ(late->received.back().timestamp, 10000u);
  EXPECT_EQ(early->received.back().timestamp, 10000u);

  // A second late joiner sees the same values for the same (now longer) rule.
  auto later = std::make_shared<RecordingNode>();
  buffer->addSink(later);
  EXPECT_EQ(timestamps(*later), (std::vector<uint32_t>{9997, 9997, 9997, 9998, 9999, 10000}));
}

// B-frames: pictures come in decode order, presented out of it. A late
// joiner gets them squeezed in their presentation order, not in the order
// they were sent, and the picture still held back by a decoder keeps its
// time: the B picture that follows live (19000) comes after every replayed
// picture presented before it. Wall times move with the timestamps.
TEST(RtpBuffer, BFramesAreSqueezedInPresentationOrder) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  const uint64_t wall = 1700000000000000;
  // Presented 1000, 4600, 8200, 11800, 15400, 19000, 22600: one picture
  // sent ahead of the B pictures shown before it.
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent = {
      {1000, rtptest::kIdr},    {11800, rtptest::kSlice}, {4600, rtptest::kSlice},
      {8200, rtptest::kSlice},  {22600, rtptest::kSlice}, {15400, rtptest::kSlice}};
  for (const auto& [ts, payload] : sent) {
    auto packet = source.video(ts, payload);
    packet->attributes.time = wall + (ts - 1000) * 100 / 9;  // 90 kHz in microseconds
    buffer->onMessage(*packet, nullptr);
  }
  EXPECT_EQ(buffer->getReorderDepth(), 1u);
  auto late = std::make_shared<RecordingNode>();
  buffer->addSink(late);
  // Squeezed a millisecond apart: a player guessing decode times at the
  // start is soon overtaken by the real ones.
  EXPECT_EQ(timestamps(*late), (std::vector<uint32_t>{15040, 15310, 15130, 15220, 22600, 15400}));
  ASSERT_EQ(late->containers.size(), 6u);
  EXPECT_EQ(late->containers[0]->attributes.time, wall + (15040 - 1000) * 100 / 9);
  EXPECT_EQ(late->containers[4]->attributes.time, wall + (22600 - 1000) * 100 / 9);
  buffer->onMessage(*source.video(19000, rtptest::kSlice), nullptr);
  EXPECT_EQ(late->received.back().timestamp, 19000u);

  // Later joiners keep the order: the timestamps stored are already squeezed.
  auto later = std::make_shared<RecordingNode>();
  buffer->addSink(later);
  const std::vector<uint32_t> again = timestamps(*later);
  ASSERT_EQ(again.size(), 7u);
  const std::vector<int> presentationOrder = {0, 2, 3, 1, 5, 6, 4};  // indices into the decode order
  for (size_t i = 1; i < presentationOrder.size(); ++i)
    EXPECT_LT(static_cast<int32_t>(again[presentationOrder[i - 1]] - again[presentationOrder[i]]), 0) << i;
  EXPECT_EQ(again[4], 22600u);
}

// The reorder depth is learnt per group of pictures: a step back of the
// source's clock within one group (every recent picture then seems presented
// later) does not outlast the groups after it, and a joiner right after a
// key frame, before the new group has shown its reordering, is still served
// with the depth of the group before (its B pictures keep their place).
TEST(RtpBuffer, TheReorderDepthIsLearntAnewAtEachKeyFrame) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  uint32_t base = 900000;
  // One group: the key frame, then per two pictures the second ahead of the first.
  const auto group = [&](int pictures) {
    buffer->onMessage(*source.video(base, rtptest::kIdr), nullptr);
    for (int i = 1; i + 1 < pictures; i += 2) {
      buffer->onMessage(*source.video(base + 3600 * (i + 1), rtptest::kSlice), nullptr);
      buffer->onMessage(*source.video(base + 3600 * i, rtptest::kSlice), nullptr);
    }
    base += 3600 * pictures;
  };
  group(25);
  EXPECT_EQ(buffer->getReorderDepth(), 1u);
  group(7);
  base -= 90000 * 20;  // the clock steps back 20 s within a group
  buffer->onMessage(*source.video(base, rtptest::kSlice), nullptr);
  base += 3600;
  EXPECT_GT(buffer->getReorderDepth(), 1u);
  for (int i = 0; i < 2; ++i) group(25);
  EXPECT_EQ(buffer->getReorderDepth(), 1u);
  // Right after the next key frame and the reference picture sent ahead.
  buffer->onMessage(*source.video(base, rtptest::kIdr), nullptr);
  buffer->onMessage(*source.video(base + 7200, rtptest::kSlice), nullptr);
  EXPECT_EQ(buffer->getReorderDepth(), 1u);
  auto late = std::make_shared<RecordingNode>();
  buffer->addSink(late);
  EXPECT_EQ(timestamps(*late), (std::vector<uint32_t>{base, base + 7200}));
}

// An open group's B pictures are sent after its key frame and shown before
// it: they count to the group's depth like any other reordering.
TEST(RtpBuffer, PicturesShownBeforeTheirKeyFrameCountToTheReorderDepth) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  const uint32_t key = 900000;
  buffer->onMessage(*source.video(key, rtptest::kIdr), nullptr);
  buffer->onMessage(*source.video(key - 7200, rtptest::kSlice), nullptr);
  buffer->onMessage(*source.video(key - 10800, rtptest::kSlice), nullptr);  // shown before both
  buffer->onMessage(*source.video(key - 3600, rtptest::kSlice), nullptr);
  EXPECT_EQ(buffer->getReorderDepth(), 2u);
}

TEST(RtpBuffer, ReplayReachesASinkWhoseMessageFlagIsOff) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  buffer->onMessage(*source.video(3000, rtptest::kIdr), nullptr);
  auto sink = std::make_shared<RecordingNode>();
  buffer->addSink(sink, nullptr, true, false);
  EXPECT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].userData, nullptr);
  buffer->onMessage(*source.video(6000, rtptest::kSlice), nullptr);
  EXPECT_EQ(sink->received.size(), 1u);  // live media obeys the flag
}

TEST(RtpBuffer, SinkReleasingTheBufferDuringReplayIsSafe) {
  Source source;
  auto buffer = std::make_shared<RtpBuffer>();
  std::weak_ptr<RtpBuffer> weak = buffer;
  buffer->onMessage(*source.video(3000, rtptest::kIdr), nullptr);
  buffer->onMessage(*source.video(6000, rtptest::kSlice), nullptr);
  auto sink = std::make_shared<RecordingNode>();
  RtpBuffer* raw = buffer.get();
  sink->hook = [&] { buffer.reset(); };
  raw->addSink(sink);
  EXPECT_EQ(sink->received.size(), 2u);
  EXPECT_TRUE(weak.expired());
}

TEST(KeyframeBuffer, KeyFrameClearsBeforeItIsStoredAndParameterSetsAreKeptWithoutCounting) {
  Source source;
  KeyframeBuffer buffer(true);
  EXPECT_FALSE(buffer.isStarted());
  buffer.add(source.video(1000, rtptest::kSlice));
  EXPECT_EQ(buffer.getMessageCount(), 0u);
  buffer.add(source.video(3000, rtptest::kIdr));
  buffer.add(source.video(6000, rtptest::kSps));  // single-NAL SPS: relayed, no frame
  buffer.add(source.video(6000, rtptest::kSlice));
  buffer.add(source.audio(100));
  EXPECT_EQ(buffer.getMessageCount(), 4u);
  EXPECT_EQ(buffer.getFrameCount(0), 2u);
  EXPECT_EQ(buffer.getFrameEndCount(0), 2u);
  EXPECT_EQ(buffer.getFrameCount(1), 1u);
  buffer.add(source.video(9000, rtptest::kIdr));
  EXPECT_EQ(buffer.getMessageCount(), 1u);
  EXPECT_EQ(buffer.getFrameCount(0), 1u);
  EXPECT_EQ(buffer.getFrameCount(1), 0u);

  KeyframeBuffer noWait(false);
  EXPECT_TRUE(noWait.isStarted());
  noWait.add(source.video(12000, rtptest::kSlice));
  EXPECT_EQ(noWait.getMessageCount(), 1u);
}

TEST(KeyframeBuffer, ReportsComeFirstAndSurviveClearButNotReset) {
  Source source;
  KeyframeBuffer buffer(true);
  auto audioReport = Source::report(3, 800, 1700000000000000);
  auto videoReport = Source::report(1, 900, 1700000000000000);
  buffer.add(audioReport);  // before the first key frame: kept anyway
  buffer.add(videoReport);
  buffer.add(source.video(3000, rtptest::kIdr));
  buffer.add(source.video(3000 + 3000, rtptest::kIdr));  // clear
  auto list = buffer.getMessages();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], videoReport);
  EXPECT_EQ(list[1], audioReport);
  EXPECT_TRUE(list[2]->message->isKeyframe());
  buffer.reset();
  EXPECT_FALSE(buffer.isStarted());
  EXPECT_TRUE(buffer.getMessages().empty());
}

TEST(KeyframeBuffer, RebasedReportMapsTheFirstTimestampToItsWallClockTime) {
  const uint64_t t = 1700000000500000;  // whole half second: the NTP fraction is exact
  struct Case {
    uint32_t reportRtp;
    bool withKeyFrame;
    uint32_t keyFrameRtp;
    uint32_t expectRtp;
    uint64_t expectNtp;
  };
  const Case cases[] = {
      {90000, true, 180000, 180000, t + 1000000},
      {90000, false, 0, 0, t - 1000000},
      // The timestamps wrapped between the report and the key frame (every
      // 13 hours at 90 kHz): two seconds on, not thirteen hours back.
      {0xFFFFFFFFu - 89999, true, 90000, 90000, t + 2000000},
      {90000, true, 0xFFFFFFFFu - 89999, 0xFFFFFFFFu - 89999, t - 2000000},
  };
  for (const Case& c : cases) {
    Source source;
    KeyframeBuffer buffer(true);
    auto report = Source::report(1, c.reportRtp, t);
    buffer.add(report);
    if (c.withKeyFrame) buffer.add(source.video(c.keyFrameRtp, rtptest::kIdr));
    buffer.rebaseSenderReports(rtptest::kVideo, rtptest::kAudio, 90000, 48000);
    const auto rebased = buffer.getMessages().front();
    EXPECT_EQ(rebased, report);  // same container, new message
    EXPECT_TRUE(rebased->message->isVideoRtcp());
    EXPECT_EQ(rebased->message->getChannel(), 1u);
    const uint8_t* d = rebased->message->getData();  // the sender's SSRC is kept
    EXPECT_EQ((uint32_t(d[8]) << 24) | (uint32_t(d[9]) << 16) | (uint32_t(d[10]) << 8) | d[11],
              0x55667788u);
    EXPECT_EQ(rebased->message->getTimestamp(), c.expectRtp);
    EXPECT_EQ(rebased->message->getNtpTime(), c.expectNtp);
  }
}

// A stream that sends no further key frame must not grow the buffer without
// end: past the limit it is dropped, logged once, and restarts at the next key frame.
TEST(KeyframeBuffer, BoundedByFramesAndBytes) {
  struct Case {
    KeyframeBuffer::Limits limits;
    const char* expectText;
  };
  const Case cases[] = {
      {{3, 1u << 30}, "more than 3 frames"},
      {{1000, 70}, "more than 70 bytes"},  // each test packet is 20 bytes
  };
  ServerLogger::setTimestamps(false);
  for (const Case& c : cases) {
    Source source;
    auto node = std::make_shared<RtpBuffer>(c.limits);
    auto live = std::make_shared<RecordingNode>();
    node->addSink(live);
    testing::internal::CaptureStdout();
    uint32_t ts = 3000;
    node->onMessage(*source.video(ts, rtptest::kIdr), nullptr);
    for (int i = 0; i < 10; ++i) node->onMessage(*source.video(ts += 3000, rtptest::kSlice), nullptr);
    const std::string firstOverflow = testing::internal::GetCapturedStdout();
    EXPECT_NE(firstOverflow.find("[ WARN  ] KeyframeBuffer - " + std::string(c.expectText)),
              std::string::npos)
        << firstOverflow;
    EXPECT_EQ(firstOverflow.find("KeyframeBuffer", firstOverflow.find("KeyframeBuffer") + 1),
              std::string::npos);  // logged once
    EXPECT_TRUE(node->getBuffer().isOverflowed());
    EXPECT_EQ(node->getBuffer().getMessageCount(), 0u);
    EXPECT_EQ(live->received.size(), 11u);  // live sinks keep getting video

    auto joiner = std::make_shared<RecordingNode>();
    node->addSink(joiner);
    EXPECT_TRUE(joiner->received.empty());  // nothing to replay while waiting

    testing::internal::CaptureStdout();
    node->onMessage(*source.video(ts += 3000, rtptest::kIdr), nullptr);
    for (int i = 0; i < 10; ++i) node->onMessage(*source.video(ts += 3000, rtptest::kSlice), nullptr);
    const std::string secondOverflow = testing::internal::GetCapturedStdout();
    EXPECT_EQ(secondOverflow.find("WARN"), std::string::npos);  // once per buffer
    node->onMessage(*source.video(ts += 3000, rtptest::kIdr), nullptr);
    EXPECT_TRUE(node->getBuffer().isStarted());
    EXPECT_FALSE(node->getBuffer().isOverflowed());
    EXPECT_EQ(node->getBuffer().getMessageCount(), 1u);
  }
}

}  // namespace
