#include "rtsp/timestampsProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../rtp/interleavedCases.h"
#include "rtp/interleavedMessage.h"
#include "utils/runtimeError.h"

using namespace interleaved_cases;

namespace {

std::shared_ptr<InterleavedMessage> message(const Bytes& frame) {
  auto m = std::make_shared<InterleavedMessage>();
  m->assign(frame.data(), static_cast<uint32_t>(frame.size()));
  EXPECT_EQ(m->analyze(0, 2, 0, 0), "");
  return m;
}
std::shared_ptr<InterleavedMessage> video(uint32_t ts) { return message(rtp(0, 96, true, 1, ts, filled(8, 0x41))); }
std::shared_ptr<InterleavedMessage> audio(uint32_t ts) { return message(rtp(2, 97, true, 1, ts, aac({2}, 2))); }
// A sender report for time `micros` (microseconds since 1970) on the video control channel.
std::shared_ptr<InterleavedMessage> report(uint64_t micros, uint32_t ts, uint8_t channel = 1) {
  return createRtcpSenderReport(channel, 1, micros, ts, 0, 2);
}

constexpr uint64_t T = 1700000000ULL * 1000000ULL;

struct TimestampsProcessorTest : testing::Test {
  uint64_t now = T;
  std::unique_ptr<TimestampsProcessor> make(bool check, uint32_t videoRate = 90000, uint32_t audioRate = 16000) {
    auto p = std::make_unique<TimestampsProcessor>(check, videoRate, audioRate);
    p->setClock([this] { return now; });
    return p;
  }
};

}  // namespace

TEST_F(TimestampsProcessorTest, FirstPacketTakesTheLocalClockThenTicksAdvance) {
  auto p = make(true);
  EXPECT_EQ(p->process(video(1000)), static_cast<int64_t>(T));
  now += 777;  // arrival times no longer matter once the base is set
  EXPECT_EQ(p->process(video(4000)), static_cast<int64_t>(T + 33333));
  EXPECT_EQ(p->process(video(4000)), static_cast<int64_t>(T + 33333));
  // Tracks are independent.
  EXPECT_EQ(p->process(audio(500)), static_cast<int64_t>(now));
  EXPECT_EQ(p->process(audio(516)), static_cast<int64_t>(now + 1000));
}

TEST_F(TimestampsProcessorTest, TimestampWrapAcross2To32) {
  auto p = make(false);
  EXPECT_EQ(p->process(video(4294967000u)), static_cast<int64_t>(T));
  EXPECT_EQ(p->process(video(200)), static_cast<int64_t>(T + 5511));
  // A second wrap keeps counting up.
  uint32_t ts = 200;
  for (int i = 0; i < 5; ++i) p->process(video(ts += 0x40000000u));  // 1.25 more turns
  EXPECT_EQ(p->process(video(ts)), static_cast<int64_t>(T + 5511) + 5 * 0x40000000LL * 100 / 9);
}

// A source whose timestamps step back (a clock reset, a restarted encoder, a
// seek of shared media) is timed on: the step's packet comes one frame after
// the last one and the new timestamps count from there.
TEST_F(TimestampsProcessorTest, TimestampsSteppingBackContinueTheTimeline) {
  struct Case {
    const char* name;
    bool video;
    std::vector<uint32_t> timestamps;  // the last one steps back
    uint32_t frame;                    // ticks of one frame before the step
    uint32_t rate;
  };
  const Case cases[] = {
      {"video seeked 8 s back", true, {900000, 903600, 907200, 907200, 187200}, 3600, 90000},
      {"video reset to a smaller value", true, {3000000000u, 3000003000u, 1000000000u}, 3000, 90000},
      {"video a second and a tick back", true, {5000, 95000, 98000, 7999}, 3000, 90000},
      {"audio one tick back", false, {50000, 51024, 51023}, 1024, 16000},
      {"audio seeked back", false, {50000, 51024, 52048, 2048}, 1024, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make(false);
    auto packet = [&](uint32_t ts) { return c.video ? video(ts) : audio(ts); };
    int64_t last = 0;
    for (size_t i = 0; i + 1 < c.timestamps.size(); ++i) last = p->process(packet(c.timestamps[i]));
    testing::internal::CaptureStdout();
    const int64_t stepped = p->process(packet(c.timestamps.back()));
    const std::string log = testing::internal::GetCapturedStdout();
    const int64_t frameMicros = static_cast<int64_t>(c.frame) * 1000000 / c.rate;
    EXPECT_NEAR(static_cast<double>(stepped - last), static_cast<double>(frameMicros), 1.0);
    EXPECT_NE(log.find(std::string("TimestampsProcessor: ") + (c.video ? "video" : "audio") +
                       " time stepped back, timestamp: " + std::to_string(c.timestamps.back()) +
                       ", previous timestamp: " + std::to_string(c.timestamps[c.timestamps.size() - 2])),
              std::string::npos)
        << log;
    // The new timestamps count on from the step; the same timestamp again is the same time.
    EXPECT_EQ(p->process(packet(c.timestamps.back())), stepped);
    EXPECT_NEAR(static_cast<double>(p->process(packet(c.timestamps.back() + c.frame)) - stepped),
                static_cast<double>(frameMicros), 1.0);
  }
}

TEST_F(TimestampsProcessorTest, RepeatedStepsLogOnceInTenSecondsAndNeverRunBackwards) {
  auto p = make(false);
  testing::internal::CaptureStdout();
  int64_t last = p->process(audio(90000));
  uint32_t ts = 90000;
  for (int i = 0; i < 50; ++i) {
    ts = i % 2 ? ts + 9000 : ts - 3000;  // forward a frame, back a third of one: each turn
    now += 40000;
    const int64_t t = p->process(audio(ts));
    EXPECT_GE(t, last);
    last = t;
  }
  const std::string log = testing::internal::GetCapturedStdout();
  const size_t first = log.find("time stepped back");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("time stepped back", first + 1), std::string::npos) << log;
  now += 10000000;
  testing::internal::CaptureStdout();
  p->process(audio(ts - 3000));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("time stepped back"), std::string::npos);
}

// Video in decode order (B-frames): each picture keeps the time of its own
// timestamp, the clock does not run fast over many groups of pictures, and
// nothing is logged as a step.
TEST_F(TimestampsProcessorTest, PicturesInDecodeOrderKeepTheirPresentationTimes) {
  auto p = make(false);
  testing::internal::CaptureStdout();
  // I P B B B at 25 pictures a second: presented 0 4 1 2 3, then 4 8 5 6 7, ...
  const int order[] = {0, 4, 1, 2, 3};
  const uint32_t base = 90000;
  for (int group = 0; group < 50; ++group) {
    for (int picture : order) {
      if (group > 0 && picture == 0) continue;  // the last group's P is this one's I
      const uint32_t ts = base + static_cast<uint32_t>((group * 4 + picture) * 3600);
      EXPECT_EQ(p->process(video(ts)), static_cast<int64_t>(T) + (group * 4 + picture) * 40000)
          << "group " << group << ", picture " << picture;
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("stepped back"), std::string::npos);
}

// Sender reports before the step are not taken after it; those of the new
// clock are.
TEST_F(TimestampsProcessorTest, SenderReportsFollowTheClockAfterAStep) {
  auto p = make(false);
  p->process(video(900000));
  p->process(video(903600));
  p->process(report(T + 7000000, 907200));  // the old clock, pending when the step comes
  const int64_t stepped = p->process(video(1000));
  EXPECT_EQ(stepped, static_cast<int64_t>(T + 40000 + 40000));
  const uint64_t reportTime = T + 3000000;
  p->process(report(reportTime, 4600));
  const int64_t t = p->process(video(4600));
  EXPECT_LE(static_cast<int64_t>(reportTime) - t, 1);
  EXPECT_GE(static_cast<int64_t>(reportTime) - t, 0);
}

TEST_F(TimestampsProcessorTest, FirstTimestampZeroSetsNoBase) {
  auto p = make(false);
  EXPECT_EQ(p->process(video(0)), 0);
  now += 5;
  EXPECT_EQ(p->process(video(9000)), static_cast<int64_t>(T + 5));
}

TEST_F(TimestampsProcessorTest, SenderReportReanchorsTheTrack) {
  const uint64_t reportTime = T + 2000000;  // within 5 s of the local clock
  auto p = make(true);
  p->process(video(90000));
  EXPECT_EQ(p->process(report(reportTime, 180000)), 0);
  const int64_t t = p->process(video(180000));
  EXPECT_LE(static_cast<int64_t>(reportTime) - t, 1);  // NTP fraction rounds down by at most 1 us
  EXPECT_GE(static_cast<int64_t>(reportTime) - t, 0);
  EXPECT_EQ(p->process(video(270000)), t + 1000000);
}

// A report that puts the clock a little before the times already given does
// not make the next packets run backwards.
TEST_F(TimestampsProcessorTest, ASenderReportBehindTheGivenTimesHoldsThemUntilItCatchesUp) {
  auto p = make(false);
  p->process(video(90000));
  const int64_t given = p->process(video(180000));
  EXPECT_EQ(given, static_cast<int64_t>(T + 1000000));
  p->process(report(T + 1000000 - 5000, 183600));  // 5 ms behind
  EXPECT_EQ(p->process(video(183600)), given);
  // One frame on from the report: past the held time, counted from the report
  // (its NTP fraction rounds down by at most 1 us).
  EXPECT_NEAR(static_cast<double>(p->process(video(187200))), static_cast<double>(T + 1000000 - 5000 + 40000), 1.0);
}

TEST_F(TimestampsProcessorTest, SenderReportFarFromLocalClockIsIgnoredWhenChecked) {
  const uint64_t reportTime = T + 10000000;
  auto checked = make(true);
  checked->process(video(90000));
  checked->process(report(reportTime, 180000));
  EXPECT_EQ(checked->process(video(180000)), static_cast<int64_t>(T + 1000000));

  auto unchecked = make(false);
  unchecked->process(video(90000));
  unchecked->process(report(reportTime, 180000));
  EXPECT_NEAR(static_cast<double>(unchecked->process(video(180000))), static_cast<double>(reportTime), 1.0);
}

TEST_F(TimestampsProcessorTest, SenderReportFarFromMediaIsIgnored) {
  auto p = make(false);
  p->process(video(90000));
  p->process(report(T + 500000, 90000 + 200000));  // 200000 ticks ahead of the next packet
  EXPECT_EQ(p->process(video(90000 + 90)), static_cast<int64_t>(T + 1000));
}

TEST_F(TimestampsProcessorTest, ReceiverReportsAndByeChangeNothing) {
  auto p = make(false);
  EXPECT_EQ(p->process(message(rtcp(1, {receiverReport()}))), 0);
  EXPECT_EQ(p->process(message(rtcp(3, {bye()}))), 0);
  EXPECT_EQ(p->process(video(1000)), static_cast<int64_t>(T));
}

TEST_F(TimestampsProcessorTest, ZeroClockRateTimesByArrival) {
  auto p = make(false, 0, 16000);
  testing::internal::CaptureStdout();
  EXPECT_EQ(p->process(video(1000)), static_cast<int64_t>(T));
  now += 40000;
  EXPECT_EQ(p->process(video(4600)), static_cast<int64_t>(T + 40000));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("TimestampsProcessor: no clock rate for the video track"), std::string::npos);
  EXPECT_EQ(log.find("no clock rate", log.find("no clock rate") + 1), std::string::npos);  // logged once
}

TEST_F(TimestampsProcessorTest, UnclassifiedMessageThrows) {
  auto p = make(false);
  auto m = std::make_shared<InterleavedMessage>();
  EXPECT_THROW(p->process(m), RuntimeError);
}
