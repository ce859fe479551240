// Recording playback for one consumer: the published SDP, new RTP numbering
// with a sender report per track, timestamps running on across files and
// gaps (and across the 32-bit wrap), speed and spf thinning, and real-time
// release against the wall clock.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../support/tempDir.h"
#include "../communication/testNodes.h"
#include "recordingFileCases.h"
#include "recordingLoop.h"
#include "communication/eventCode.h"
#include "recording/outputStream.h"
#include "recording/recordingPublisher.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"

namespace {

using recording_cases::Packet;

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kFrame = 40000;

// `seconds` of 25 frames/s from frame `from` on (RTP clocks continue where an
// earlier stretch of the same recording ended).
std::vector<Packet> stream(int seconds, bool audio, int keyEvery = 25, int from = 0) {
  std::vector<Packet> out;
  for (int f = from; f < from + seconds * 25; ++f) {
    const bool key = f % keyEvery == 0;
    out.push_back({recording_cases::frame(0, 1 + 3600 * f, static_cast<uint16_t>(2 * f),
                                          key ? rtptest::kIdr : rtptest::kSlice),
                   key, (f - from) * kFrame});
    if (audio) out.push_back({recording_cases::frame(2, 1 + 640 * f, static_cast<uint16_t>(2 * f + 1), rtptest::kAac)});
  }
  return out;
}

const std::string kVideoSdp =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n";

class PublisherTest : public ::testing::Test {
 protected:
  void TearDown() override { publisher.reset(); }

  std::string segment(const std::string& name, uint64_t previous, uint64_t start, const std::vector<Packet>& packets,
                      const std::string& sdp = recording_cases::kSdp) {
    std::ofstream(dir.file(name), std::ios::binary)
        << recording_cases::build(4, previous, start, 0, 2, sdp, packets, true).bytes;
    return name;
  }
  static RecordingListItem item(const std::string& name) {
    RecordingListItem i;
    i.location = name;
    return i;
  }
  void play(const RecordingList& list, OutputStream::Settings settings = {}, uint32_t spf = 0, double speed = 1.0,
            std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    publisher = std::make_shared<RecordingPublisher>(list, session, settings, spf, true, speed);
    publisher->addListener(listener);
    publisher->start();
    publisher->addSink(sink, nullptr, true, true);
    publisher->addSink(std::make_shared<RecordingNode>(), nullptr, true, true);  // a second consumer: ignored
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < end) {
      loop.pass();
      publisher->requestNext();
    }
  }
  bool ended() const { return !sink->containers.empty() && sink->containers.back()->attributes.endOfStream; }
  // (channel, RTP timestamp) of the media packets, sender reports left out.
  std::vector<std::pair<uint8_t, uint32_t>> media() const {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const auto& c : sink->containers)
      if (c->message && c->message->isRtp()) out.emplace_back(c->message->getChannel(), c->message->getTimestamp());
    return out;
  }

  tvtest::TempDir dir{"tv-pub"};
  RecordingLoop loop{dir.path};
  std::shared_ptr<RtspSessionInfo> session = std::make_shared<RtspSessionInfo>();
  std::shared_ptr<RecordingNode> sink = std::make_shared<RecordingNode>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<RecordingPublisher> publisher;
};

TEST_F(PublisherTest, OneBlockPlaysOnWithTheRecordedStepsAndNewNumbering) {
  const uint64_t t0 = 1700000000ull * kSecond;
  session->setVideoChannel(4);
  session->setAudioChannel(6);
  play({item(segment("a.rec", 0, t0, stream(1, true))), item(segment("b.rec", t0, t0 + kSecond, stream(1, true, 25, 25)))});
  ASSERT_TRUE(ended());
  ASSERT_FALSE(listener->events.empty());
  EXPECT_EQ(listener->events[0].event, EventCode::StreamReady);
  ASSERT_TRUE(session->getSdp());
  EXPECT_TRUE(session->getSdp()->hasChannel(2));
  EXPECT_EQ(session->getVideoSsrc().size(), 8u);
  // Sender reports on channel + 1 before each track's first packet.
  ASSERT_GE(sink->containers.size(), 2u);
  EXPECT_TRUE(sink->containers[0]->message->isRtcp());
  EXPECT_EQ(sink->containers[0]->message->getChannel(), 5);
  const auto all = media();
  ASSERT_EQ(all.size(), 100u);
  uint32_t lastVideo = 0;
  uint16_t lastSequence = 0;
  bool first = true;
  for (const auto& c : sink->containers) {
    if (!c->message || !c->message->isRtp() || c->message->getChannel() != 4) continue;
    if (!first) {
      EXPECT_EQ(c->message->getTimestamp() - lastVideo, 3600u);  // no jump at the file change
      EXPECT_EQ(static_cast<uint16_t>(c->message->getSequenceNumber()), static_cast<uint16_t>(lastSequence + 1));
    }
    first = false;
    lastVideo = c->message->getTimestamp();
    lastSequence = static_cast<uint16_t>(c->message->getSequenceNumber());
  }
  // Every frame was sent: the report at the end lists all 50.
  publisher.reset();
  ASSERT_FALSE(listener->events.empty());
  EXPECT_EQ(listener->events.back().event, EventCode::RecordingSent);
}

TEST_F(PublisherTest, AGapBetweenBlocksIsOneTickForVideoOnly) {
  const uint64_t t0 = 1700000000ull * kSecond;
  play({item(segment("a.rec", 0, t0, stream(1, false), kVideoSdp)),
        item(segment("b.rec", 0, t0 + 60 * kSecond, stream(1, false), kVideoSdp))});
  const auto all = media();
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all[25].second - all[24].second, 1u);
}

TEST_F(PublisherTest, SpfKeepsOneKeyFramePerIntervalAndSpeedScalesTimestamps) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("a.rec", 0, t0, stream(12, true, 50));  // key frames every 2 s
  play({item(a)}, {}, 4);
  auto all = media();
  ASSERT_EQ(all.size(), 3u);  // 0, 4 and 8 s; no audio
  EXPECT_FALSE(session->getSdp()->hasChannel(2));
  EXPECT_EQ(all[1].second - all[0].second, 4u * 90000);

  sink = std::make_shared<RecordingNode>();
  session = std::make_shared<RtspSessionInfo>();
  play({item(a)}, {}, 0, 2.0);
  all = media();
  ASSERT_EQ(all.size(), 300u);  // video only
  EXPECT_EQ(all[2].second - all[1].second, 1800u);
}

TEST_F(PublisherTest, RealtimeReleasesAtThePaceOfTheTimestamps) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("a.rec", 0, t0, stream(1, true));
  const auto start = std::chrono::steady_clock::now();
  play({item(a)}, {true, 2.0});  // one second of media at twice the pace
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(ended());
  EXPECT_EQ(media().size(), 50u);
  EXPECT_GT(seconds, 0.40);
  EXPECT_LT(seconds, 0.75);
}

// 40 packets per frame (1000 a second) read on the loop in batches of 20:
// far more than one batch per tick, and still played at its pace.
TEST_F(PublisherTest, RealtimeKeepsThePaceOfAStreamOfManyPacketsPerFrame) {
  std::vector<Packet> packets;
  for (int f = 0; f < 50; ++f)
    for (int i = 0; i < 40; ++i)
      packets.push_back({recording_cases::frame(0, 1 + 3600 * f, static_cast<uint16_t>(40 * f + i),
                                                f % 25 == 0 && i == 0 ? rtptest::kIdr : rtptest::kSlice, i == 39),
                         f % 25 == 0 && i == 0, f * kFrame});
  const auto a = segment("many.rec", 0, 1700000000ull * kSecond, packets, kVideoSdp);
  const auto start = std::chrono::steady_clock::now();
  play({item(a)}, {true, 1.0}, 0, 1.0, std::chrono::milliseconds(6000));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(ended());
  EXPECT_EQ(media().size(), 2000u);
  EXPECT_LT(seconds, 2.3);  // 2 s of media (1.96 s to the last frame)
}

// Frames as an encoder sends them: each access unit begins with a delimiter,
// a key frame also carries its parameter sets, and the picture comes last
// with the marker bit.
std::vector<Packet> accessUnits(int seconds) {
  const std::vector<uint8_t> aud = {0x09, 0xf0}, pps = {0x68, 0xce, 0x3c, 0x80};
  std::vector<Packet> out;
  uint16_t sequence = 0;
  for (int f = 0; f < seconds * 25; ++f) {
    const bool key = f % 25 == 0;
    const uint32_t ts = 1 + 3600 * f;
    out.push_back({recording_cases::frame(0, ts, sequence++, aud, false)});
    if (key) {
      out.push_back({recording_cases::frame(0, ts, sequence++, rtptest::kSps, false)});
      out.push_back({recording_cases::frame(0, ts, sequence++, pps, false)});
    }
    out.push_back({recording_cases::frame(0, ts, sequence++, key ? rtptest::kIdr : rtptest::kSlice), key,
                   static_cast<uint64_t>(f) * kFrame});
  }
  return out;
}

// Every unit of one access unit leaves with one RTP timestamp (the delimiter
// and parameter sets with their picture's), and each access unit's is later
// than the one before: in one file, across a gap between two blocks, and in
// the frames folded together before a trim start.
TEST_F(PublisherTest, EveryUnitOfAnAccessUnitCarriesItsPicturesTimestamp) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("au-a.rec", 0, t0, accessUnits(2), kVideoSdp);
  const auto b = segment("au-b.rec", 0, t0 + 60 * kSecond, accessUnits(2), kVideoSdp);
  RecordingListItem trimmed = item(b);
  trimmed.trimStart = 500000;  // half a second after the key frame: its frames are folded
  struct Case {
    const char* name;
    RecordingList list;
  } cases[] = {
      {"one file", {item(a)}},
      {"a gap between blocks", {item(a), item(b)}},
      {"a trim start", {item(a), trimmed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingNode>();
    session = std::make_shared<RtspSessionInfo>();
    play(c.list);
    ASSERT_TRUE(ended());
    // The timestamps of each access unit's packets; a unit ends with the marker bit.
    std::vector<std::vector<uint32_t>> units;
    bool unitEnded = true;
    for (const auto& container : sink->containers) {
      const auto& m = container->message;
      if (!m || !m->isVideoRtp()) continue;
      if (unitEnded) units.emplace_back();
      units.back().push_back(m->getTimestamp());
      unitEnded = m->getMarker() != 0;
    }
    ASSERT_GE(units.size(), 50u);
    for (size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE("access unit " + std::to_string(i));
      for (uint32_t ts : units[i]) EXPECT_EQ(ts, units[i][0]);
      if (i > 0) {
        EXPECT_GT(static_cast<int32_t>(units[i][0] - units[i - 1][0]), 0);
      }
    }
  }
}

// A track that the description announces but that carries no packets (an
// SDP with audio and no audio at all, or a list whose later files have none)
// stays empty however much is read: the reading stays within the lead of the
// tracks that have packets instead of taking in the whole list.
TEST_F(PublisherTest, RealtimeReadAheadIsBoundByTheTracksThatHavePackets) {
  const uint64_t t0 = 1700000000ull * kSecond;
  struct Case {
    const char* name;
    RecordingList list;
  } cases[] = {
      {"announced audio without packets", {item(segment("silent.rec", 0, t0, stream(60, false)))}},
      {"later files without audio",
       {item(segment("first.rec", 0, t0, stream(1, true))),
        item(segment("later.rec", t0, t0 + kSecond, stream(60, false, 25, 25)))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingNode>();
    session = std::make_shared<RtspSessionInfo>();
    publisher = std::make_shared<RecordingPublisher>(c.list, session, OutputStream::Settings{true, 1.0}, 0, false, 1.0);
    publisher->start();
    publisher->addSink(sink, nullptr, true, true);
    // Reading everything takes a few loop turns; bounded reading never gets there.
    int64_t furthest = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      loop.pass();
      const OutputStream* output = publisher->outputStream();
      if (!output) continue;
      const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      if (output->queuedAhead() != 0) furthest = std::max(furthest, output->queuedAhead() - now);
    }
    ASSERT_NE(publisher->outputStream(), nullptr);
    EXPECT_FALSE(media().empty());
    // The lead plus one read batch (20 packets, 0.8 s of this stream), with room for a slow loop.
    EXPECT_LT(furthest, OutputStream::kMaxLeadMicros + 2 * static_cast<int64_t>(kSecond));
    EXPECT_GT(furthest, 0);
    publisher.reset();
  }
}

TEST(OutputStreamTest, RtpTimestampsWrapWithTheOutputTimestamp) {
  auto owner = std::make_shared<RecordingNode>();
  auto sink = std::make_shared<RecordingNode>();
  owner->addSink(sink, nullptr, true, true);
  OutputStream output(owner, {}, 90000, 0, 0, 2);
  rtptest::Source source;
  output.add(*source.video(1, rtptest::kIdr), 4294967295ull);
  output.add(*source.video(2, rtptest::kSlice), 4294967296ull);
  ASSERT_EQ(sink->containers.size(), 3u);  // the sender report, then both packets
  EXPECT_TRUE(sink->containers[0]->message->isRtcp());
  EXPECT_EQ(sink->containers[1]->message->getTimestamp(), 4294967295u);
  EXPECT_EQ(sink->containers[2]->message->getTimestamp(), 0u);
  EXPECT_EQ(sink->containers[2]->message->getSequenceNumber(),
            (sink->containers[1]->message->getSequenceNumber() + 1) & 0xFFFF);
  EXPECT_LT(sink->containers[1]->message->getSequenceNumber(), 5000u);
}

// A pace of 0 or below counts as the normal pace: never divided by, so
// packets a second apart are released a second apart, not all at once or
// backwards.
TEST_F(PublisherTest, AZeroOrNegativePaceIsTheNormalPace) {
  auto owner = std::make_shared<RecordingNode>();
  for (double pace : {0.0, -2.0, 1.0, 2.0}) {
    SCOPED_TRACE(pace);
    OutputStream output(owner, {true, pace}, 90000, 0, 0, 2);
    rtptest::Source source;
    output.add(*source.video(1, rtptest::kIdr), 90000);
    output.add(*source.video(2, rtptest::kSlice), 180000);
    ASSERT_EQ(output.queue(0).size(), 2u);
    const int64_t gap = output.queue(0)[1].releaseTime - output.queue(0)[0].releaseTime;
    EXPECT_EQ(gap, pace == 2.0 ? 500000 : 1000000);
  }
}

}  // namespace

// Pictures as an encoder with B-frames sends them: in each group of 25, the
// key frame, then per four pictures the fourth (a reference) ahead of the
// second, first and third; RTP timestamps are presentation times, the
// recorded times those of sending. The sound, when there is one, ends a
// little before the last picture has been shown its frame. Open groups (as
// x264 --open-gop sends them): the key frame is shown third, after the two
// B pictures sent behind it, and per three pictures the third comes ahead of
// the first and second.
std::vector<Packet> bframeStream(int seconds, bool audio, bool openGroups = false) {
  static const int kReordered[] = {0, 4, 2, 1, 3};
  static const int kOpenReordered[] = {2, 0, 1};
  std::vector<Packet> out;
  for (int f = 0; f < seconds * 25; ++f) {
    const int inGroup = f % 25;
    int presented = f - inGroup + (inGroup == 0 ? 0 : (inGroup - 1) / 4 * 4 + kReordered[(inGroup - 1) % 4 + 1]);
    if (openGroups) presented = inGroup == 24 ? f : f - inGroup % 3 + kOpenReordered[inGroup % 3];
    const bool key = inGroup == 0;
    out.push_back({recording_cases::frame(0, 1 + 3600 * presented, static_cast<uint16_t>(2 * f),
                                          key ? rtptest::kIdr : rtptest::kSlice),
                   key, static_cast<uint64_t>(f) * kFrame});
    if (audio) out.push_back({recording_cases::frame(2, 1 + 600 * f, static_cast<uint16_t>(2 * f + 1), rtptest::kAac)});
  }
  return out;
}

// B-frames keep their recorded steps, back as well as forth: in presentation
// order every picture comes one frame after the one before, within a file,
// in a file listed twice or three times (its clock starts again) and across a
// gap, with or without sound, and in open groups of pictures whose first
// pictures are shown before the key frame sent ahead of them; in real time
// the list plays to its end (not hours later). Every file keeps the offset of
// its sound against its picture: its first picture and its first sound start
// as far apart as those of the first file.
TEST_F(PublisherTest, BFramesKeepTheirStepsBackAndForth) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("b-a.rec", 0, t0, bframeStream(2, true));
  const auto b = segment("b-b.rec", 0, t0 + 60 * kSecond, bframeStream(2, true));
  const auto v = segment("b-v.rec", 0, t0, bframeStream(2, false), kVideoSdp);
  const auto o = segment("b-o.rec", 0, t0, bframeStream(2, true, true));
  struct Case {
    const char* name;
    RecordingList list;
    bool realtime;
    uint32_t boundaryAtLeast;  // ticks between the last picture of one block and the first of the next
    int64_t firstShown;        // ticks from the first picture sent to the first shown
  } cases[] = {
      {"one file", {item(a)}, false, 0, 0},
      {"one file in real time", {item(a)}, true, 0, 0},
      {"a file twice", {item(a), item(a)}, false, 3600, 0},
      {"a file three times", {item(a), item(a), item(a)}, false, 3600, 0},
      {"a gap between blocks in real time", {item(a), item(b)}, true, 3600, 0},
      {"video alone twice", {item(v), item(v)}, false, 1, 0},
      {"open groups in real time", {item(o)}, true, 0, -7200},
      {"open groups, a file twice", {item(o), item(o)}, false, 3600, -7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<RecordingNode>();
    session = std::make_shared<RtspSessionInfo>();
    // Real time at four times the pace: the releases, not the waiting, are what is tried.
    const auto start = std::chrono::steady_clock::now();
    play(c.list, {c.realtime, 4.0}, 0, 1.0, std::chrono::milliseconds(c.realtime ? 30000 : 3000));
    ASSERT_TRUE(ended());
    if (c.realtime) {
      // 2 s of media at four times the pace.
      EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                0.45 * static_cast<double>(c.list.size()));
    }
    std::vector<int64_t> presented;  // ticks after the first picture sent
    std::vector<uint32_t> video, sound;
    for (const auto& [channel, ts] : media()) (channel == 0 ? video : sound).push_back(ts);
    for (uint32_t ts : video) presented.push_back(static_cast<int32_t>(ts - video.front()));
    ASSERT_EQ(presented.size(), 50u * c.list.size());
    std::sort(presented.begin(), presented.end());
    EXPECT_EQ(presented.front(), c.firstShown);
    for (size_t i = 1; i < presented.size(); ++i) {
      SCOPED_TRACE("picture " + std::to_string(i));
      if (i % 50 == 0)
        EXPECT_GE(presented[i] - presented[i - 1], c.boundaryAtLeast);
      else
        EXPECT_EQ(presented[i] - presented[i - 1], 3600);
    }
    if (sound.empty()) continue;
    ASSERT_EQ(sound.size(), 50u * c.list.size());
    for (size_t n = 0; n < c.list.size(); ++n) {
      SCOPED_TRACE("file " + std::to_string(n + 1));
      const double picture = static_cast<int32_t>(video[50 * n] - video.front()) / 90000.0;
      const double tone = static_cast<int32_t>(sound[50 * n] - sound.front()) / 16000.0;
      EXPECT_NEAR(tone, picture, 0.001);
    }
  }
}
