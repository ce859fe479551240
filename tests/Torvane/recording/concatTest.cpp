// A recording list played as one stream: block numbers across consecutive
// segment files, times continuing from file to file, trim windows with the
// video starting at the key frame before the trim start, skipped entries and
// the end of the list.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../support/tempDir.h"
#include "../communication/testNodes.h"
#include "recordingFileCases.h"
#include "communication/eventCode.h"
#include "recording/concat.h"
#include "serverContext.h"

namespace {

using recording_cases::Packet;

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kFrame = 40000;

// `seconds` of 25 frames/s: one video packet per frame (a key frame every
// second) followed by one audio packet (16 kHz clock).
std::vector<Packet> stream(int seconds) {
  std::vector<Packet> out;
  for (int f = 0; f < seconds * 25; ++f) {
    const bool key = f % 25 == 0;
    out.push_back({recording_cases::frame(0, 1 + 3600 * f, static_cast<uint16_t>(2 * f),
                                          key ? rtptest::kIdr : rtptest::kSlice),
                   key, f * kFrame});
    out.push_back({recording_cases::frame(2, 1 + 640 * f, static_cast<uint16_t>(2 * f + 1), rtptest::kAac)});
  }
  return out;
}

class ConcatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = getServerContext().recordings_prefix;
    getServerContext().recordings_prefix = dir.path;
  }
  void TearDown() override { getServerContext().recordings_prefix = saved_; }

  // A segment file of `seconds` that starts at `start` after the one that started at `previous`.
  std::string segment(const std::string& name, uint64_t previous, uint64_t start, int seconds) {
    std::ofstream(dir.file(name), std::ios::binary)
        << recording_cases::build(4, previous, start, 0, 2, recording_cases::kSdp, stream(seconds), true).bytes;
    return name;
  }
  static RecordingListItem item(const std::string& name, int64_t trimStart = 0, int64_t trimEnd = 0) {
    RecordingListItem i;
    i.location = name;
    i.trimStart = trimStart;
    i.trimEnd = trimEnd;
    return i;
  }
  // Plays the whole list (sources read on the calling thread) and returns what came out.
  void play(const RecordingList& list, uint32_t preRollMode = 0) {
    concat = std::make_shared<Concat>(list, nullptr, 1, preRollMode);
    concat->addListener(listener);
    concat->addSink(sink, nullptr, true, true);
    concat->start();
    for (int i = 0; i < 1000 && !ended(); ++i) concat->requestNext();
  }
  bool ended() const {
    return !sink->containers.empty() && sink->containers.back()->attributes.endOfStream &&
           !sink->containers.back()->attributes.metadata->batchEnd;
  }
  std::vector<std::shared_ptr<InterleavedMessageContainer>> media() const {
    std::vector<std::shared_ptr<InterleavedMessageContainer>> out;
    for (const auto& c : sink->containers)
      if (c->message) out.push_back(c);
    return out;
  }

  tvtest::TempDir dir{"tv-concat"};
  std::shared_ptr<RecordingNode> sink = std::make_shared<RecordingNode>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<Concat> concat;

 private:
  std::string saved_;
};

// A consumer that never pauses takes a long list of short entries in one
// request: each entry that ends inside its own read is followed by the next
// one without the calls nesting once per entry (which ran out of stack).
TEST_F(ConcatTest, ALongListOfShortEntriesPlaysWithoutNesting) {
  const std::string tiny = "tiny.rec";
  std::ofstream(dir.file(tiny), std::ios::binary)
      << recording_cases::build(4, 0, 1700000000ull * kSecond, 0, 2, recording_cases::kSdp,
                                {{recording_cases::frame(0, 1, 0, rtptest::kIdr), true, 0}}, true)
             .bytes;
#if defined(__SANITIZE_ADDRESS__)
  // Each entry costs the sanitizer's build far more; its larger frames would
  // overflow a nested walk much sooner too.
  const RecordingList list(4000, item(tiny));
#else
  const RecordingList list(40000, item(tiny));
#endif
  concat = std::make_shared<Concat>(list, nullptr, 1, 0);
  concat->addListener(listener);
  concat->addSink(sink, nullptr, true, true);
  concat->start();
  concat->requestNext();  // one request: nothing pauses
  ASSERT_TRUE(ended());
  EXPECT_EQ(media().size(), list.size());
}

TEST_F(ConcatTest, AnEmptyListOrOneWithoutPlayableEntriesReportsIt) {
  for (const RecordingList& list : {RecordingList{}, RecordingList{item("missing")}}) {
    listener->events.clear();
    play(list);
    ASSERT_EQ(listener->events.size(), 1u);
    EXPECT_EQ(listener->events[0].event, EventCode::Warning);
    EXPECT_EQ(listener->events[0].text, "Concat - no valid recording found");
  }
}

TEST_F(ConcatTest, BlocksNumberContinuousRunsAndTimesContinueAcrossFiles) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("a.rec", 0, t0, 2);
  const auto b = segment("b.rec", t0, t0 + 2 * kSecond, 2);
  const auto c = segment("c.rec", t0 + 2 * kSecond, t0 + 4 * kSecond, 2);
  struct Case {
    RecordingList list;
    std::vector<int32_t> blocks;  // of each file's first packet
  } cases[] = {
      {{item(a), item("missing.rec"), item(b), item(c)}, {1, 1, 1}},
      {{item(a), item(b, 500000), item(c)}, {1, 2, 2}},
      {{item(a), item(b, 0, 1500000), item(c)}, {1, 1, 2}},
  };
  for (const auto& k : cases) {
    sink->containers.clear();
    listener->events.clear();
    play(k.list);
    ASSERT_FALSE(listener->events.empty());
    EXPECT_EQ(listener->events[0].event, EventCode::StreamReady);
    ASSERT_TRUE(concat->getSdp());
    const auto all = media();
    ASSERT_FALSE(all.empty());
    // The first packet of each file, found by its segment start.
    std::vector<int32_t> blocks;
    uint64_t segmentStart = 0;
    for (const auto& m : all) {
      if (m->attributes.metadata->segmentStart != segmentStart) {
        segmentStart = m->attributes.metadata->segmentStart;
        blocks.push_back(m->attributes.metadata->blockNumber);
      }
    }
    EXPECT_EQ(blocks, k.blocks);
  }
  // Untrimmed (the first case played again): times run on without a gap,
  // as segment start + media time, and only one end marker comes at the end.
  sink->containers.clear();
  play({item(a), item(b), item(c)});
  std::vector<uint64_t> videoTimes;
  for (const auto& m : media())
    if (m->message->getChannel() == 0) videoTimes.push_back(m->attributes.time);
  ASSERT_EQ(videoTimes.size(), 150u);
  for (size_t i = 0; i < videoTimes.size(); ++i) EXPECT_EQ(videoTimes[i], t0 + i * kFrame) << i;
  const size_t before = sink->containers.size();
  concat->requestNext();
  EXPECT_EQ(sink->containers.size(), before);  // the end marker only once

  // Appended entries play after the end; the end marker comes again after them.
  concat->appendRecordings({item(a)});
  concat->requestNext();
  for (int i = 0; i < 10; ++i) concat->requestNext();
  EXPECT_EQ(sink->containers.size(), before + 100 + 5 + 1);  // packets, 5 batch ends, the end
  EXPECT_TRUE(ended());
}

TEST_F(ConcatTest, TrimStartBeginsAtTheKeyFrameBeforeIt) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("a.rec", 0, t0, 4);
  // 2.5 s: reading starts at the key frame at 2 s; 12 frames before the trim start.
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    sink->containers.clear();
    play({item(a, 2500000)}, mode);
    const auto all = media();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all[0]->message->isKeyframe());
    int preRolled = 0, audioBefore = 0;
    for (const auto& m : all) {
      if (!m->attributes.metadata->preRoll) continue;
      ++preRolled;
      if (m->message->getChannel() == 2) ++audioBefore;
      if (mode == 0) {
        // Folded onto the last buffered frame (2.48 s): same RTP timestamp and time.
        EXPECT_EQ(m->message->getTimestamp(), 1u + 3600 * 62);
        EXPECT_EQ(m->attributes.time, t0 + 2500000 + 2480000 - 2000000 - 500000);
      }
    }
    if (mode == 0) {
      EXPECT_EQ(preRolled, 12);  // frames 50..61; the 13th (62) keeps its own values
      EXPECT_EQ(audioBefore, 0);
    } else {
      EXPECT_EQ(preRolled, 12 + 12);  // and the audio buffered with those frames
      EXPECT_GT(audioBefore, 0);
    }
    // Everything after the pre-roll is at or past the trim start.
    const auto& firstAfter = *std::find_if(all.begin(), all.end(), [](const auto& m) {
      return !m->attributes.metadata->preRoll && m->message->getChannel() == 0 &&
             m->message->getTimestamp() > 1u + 3600 * 62;
    });
    EXPECT_EQ(firstAfter->attributes.time, t0 + 2500000 + 2520000 - 2000000 - 500000);
  }
}

TEST_F(ConcatTest, TrimEndDropsWhatLiesBeyondIt) {
  const uint64_t t0 = 1700000000ull * kSecond;
  const auto a = segment("a.rec", 0, t0, 4);
  play({item(a, 0, 1000000)});
  uint64_t lastVideo = 0;
  size_t video = 0;
  for (const auto& m : media())
    if (m->message->getChannel() == 0) {
      lastVideo = m->attributes.time;
      ++video;
    }
  EXPECT_EQ(video, 26u);  // 0 .. 1.0 s
  EXPECT_EQ(lastVideo, t0 + kSecond);
  EXPECT_TRUE(ended());
}

}  // namespace
