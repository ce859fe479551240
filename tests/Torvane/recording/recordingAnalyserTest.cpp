// Rebuilding damaged recording files: files cut at several points are written
// again with an index and a footer, their times taken from the header and the
// RTP timestamps (wrap-around included), and every failure ends in exactly
// one empty result. A restore onto the file itself never loses it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../support/tempDir.h"
#include "recordingFileCases.h"
#include "recordingLoop.h"
#include "recording/recordingAnalyser.h"
#include "recording/recordingBlock.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"

namespace {

using recording_cases::Packet;

constexpr uint64_t kSegmentStart = 1700000000000000ull;

// 25 frames a second, one packet each, a key frame every 10; an audio packet
// (16 kHz, 640 ticks) after each video frame.
std::vector<Packet> stream(int frames, uint32_t firstVideoTimestamp) {
  std::vector<Packet> out;
  for (int i = 0; i < frames; ++i) {
    const bool key = i % 10 == 0;
    out.push_back({recording_cases::frame(0, firstVideoTimestamp + 3600u * static_cast<uint32_t>(i),
                                          static_cast<uint16_t>(2 * i), key ? rtptest::kIdr : rtptest::kSlice),
                   key, i * 40000ull});
    out.push_back({recording_cases::frame(2, 100 + 640u * static_cast<uint32_t>(i), static_cast<uint16_t>(2 * i + 1),
                                          rtptest::kAac),
                   false, i * 40000ull});
  }
  return out;
}

// A stream described with video that carries only audio.
std::string audioOnly() {
  std::vector<Packet> packets;
  for (const Packet& p : stream(20, 1))
    if (static_cast<uint8_t>(p.bytes[1]) == 2) packets.push_back(p);
  return recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, packets, false).bytes;
}

struct Outcome {
  int calls = 0;
  std::shared_ptr<RecordingBlockData> block;
};

class AnalyserTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
  }
  // Runs one analysis to its end (and a few loop passes past it).
  Outcome analyse(const std::string& source, const std::string& destination, int32_t kind = 0) {
    Outcome outcome;
    RecordingListItem item;
    item.kind = kind;
    item.location = source;
    auto analyser = std::make_shared<RecordingAnalyser>();
    analyser->analyse(item, destination, [&outcome](const std::shared_ptr<RecordingBlockData>& block) {
      ++outcome.calls;
      outcome.block = block;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outcome.calls == 0 && std::chrono::steady_clock::now() < end)
      loop.pass();
    for (int i = 0; i < 5; ++i) loop.pass();
    return outcome;
  }

  tvtest::TempDir dir{"tv-analyse"};
  RecordingLoop loop{dir.path};
};

struct Readback {
  int packets = 0;
  uint32_t indexEntries = 0;
  bool hasIndex = false;
  uint64_t segmentStart = 0;
};

Readback readBack(const std::string& path) {
  Readback out;
  RecordingFile file;
  if (!file.open(path, RecordingFile::Read, RecordingFile::ReadWhole)) return out;
  if (auto header = file.getHeader()) out.segmentStart = header->segmentStart;
  if (auto footer = file.readIndex()) {
    out.hasIndex = true;
    out.indexEntries = footer->count;
  }
  if (!file.prepare(0, 0)) return out;
  while (file.readMessage()) ++out.packets;
  return out;
}

TEST_F(AnalyserTest, FilesCutAtSeveralPointsAreWrittenAgainWithAnIndex) {
  const auto packets = stream(50, 1000);
  const std::string whole = recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, packets, false).bytes;
  const size_t headerBytes = RecordingFile::kHeaderSize + recording_cases::kSdp.size();
  // Where each packet ends in the file.
  std::vector<size_t> ends;
  size_t at = headerBytes;
  for (const Packet& p : packets) ends.push_back(at += p.bytes.size());

  struct Case {
    const char* name;
    size_t size;  // bytes kept of the file
  } cases[] = {
      {"no index and no footer", whole.size()},
      {"inside the last packet", whole.size() - 3},
      {"halfway, between packets", ends[49]},
      {"halfway, inside a packet", ends[60] + 5},
      {"after the first group", ends[21]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("cut.rec", whole.substr(0, c.size));
    int complete = 0;
    for (size_t end : ends) complete += end <= c.size ? 1 : 0;
    const int videoFrames = (complete + 1) / 2;  // video first in each pair
    const int audioFrames = complete / 2;

    // Each case restores to a path of its own: a restore never writes over a file.
    const std::string restoredPath = std::string("out/") + c.name + ".rec";
    const Outcome outcome = analyse("cut.rec", restoredPath);
    EXPECT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.block);
    const RecordingBlockData& block = *outcome.block;
    EXPECT_EQ(block.relativePath, restoredPath);
    EXPECT_EQ(block.startTime, kSegmentStart);  // the first packet of each track: the header's start
    EXPECT_EQ(block.duration, (videoFrames - 1) * 40000ull);
    EXPECT_EQ(block.videoFrameCount, static_cast<uint32_t>(videoFrames));
    EXPECT_EQ(block.audioFrameCount, static_cast<uint32_t>(audioFrames));
    EXPECT_EQ(block.bytes, std::filesystem::file_size(dir.file(restoredPath)));

    const Readback restored = readBack(dir.file(restoredPath));
    EXPECT_TRUE(restored.hasIndex);
    EXPECT_EQ(restored.indexEntries, static_cast<uint32_t>((videoFrames + 9) / 10));
    EXPECT_EQ(restored.packets, complete);
    EXPECT_EQ(restored.segmentStart, kSegmentStart);
  }
}

TEST_F(AnalyserTest, TimestampsThatWrapAroundKeepTimesIncreasing) {
  // The video clock passes 2^32 after the third frame.
  const auto packets = stream(30, 0xFFFFFFFFu - 3 * 3600u);
  write("wrap.rec", recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, packets, false).bytes);
  const Outcome outcome = analyse("wrap.rec", "wrap-restored.rec");
  ASSERT_TRUE(outcome.block);
  EXPECT_EQ(outcome.block->startTime, kSegmentStart);
  EXPECT_EQ(outcome.block->duration, 29 * 40000ull);
}

TEST_F(AnalyserTest, FailuresEndOnceWithAnEmptyResult) {
  write("empty.rec", recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, {}, false).bytes);
  write("nosdp.rec", recording_cases::build(4, 0, kSegmentStart, 0, 2, "", stream(10, 1), false).bytes);
  write("good.rec", recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, stream(10, 1), false).bytes);
  write("audio.rec", audioOnly());
  write("blocker", "a file where a directory is wanted");
  struct Case {
    const char* source;
    const char* destination;
    int32_t kind;
  } cases[] = {
      {"missing.rec", "x.rec", 0},
      {"nosdp.rec", "x.rec", 0},
      {"good.rec", "x.rec", 1},               // only files can be analysed
      {"empty.rec", "x.rec", 0},              // a header, no packet
      {"audio.rec", "x.rec", 0},              // no video in a video stream: the recorder keeps no block
      {"good.rec", "blocker/x.rec", 0},       // the recorder cannot create its file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    const Outcome outcome = analyse(c.source, c.destination, c.kind);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.block);
  }
}

TEST_F(AnalyserTest, RestoringAFileOntoItselfReplacesItOnlyWhenDone) {
  const std::string damaged =
      recording_cases::build(4, 0, kSegmentStart, 0, 2, recording_cases::kSdp, stream(40, 1), false).bytes;
  write("self.rec", damaged);
  const Outcome outcome = analyse("self.rec", "./self.rec");
  ASSERT_TRUE(outcome.block);
  EXPECT_EQ(outcome.block->relativePath, "./self.rec");  // as it was asked for
  const Readback restored = readBack(dir.file("self.rec"));
  EXPECT_TRUE(restored.hasIndex);
  EXPECT_EQ(restored.packets, 80);
  EXPECT_FALSE(std::filesystem::exists(dir.file("self.rec.restoring")));

  // A file left beside it by a restore that never finished stays as it was.
  write("again.rec", damaged);
  write("again.rec.restoring", "left over");
  const Outcome again = analyse("again.rec", "again.rec");
  ASSERT_TRUE(again.block);
  EXPECT_EQ(readBack(dir.file("again.rec")).packets, 80);
  std::ifstream leftover(dir.file("again.rec.restoring"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(leftover), {}), "left over");
  EXPECT_FALSE(std::filesystem::exists(dir.file("again.rec_1.restoring")));

  // A file that gives nothing to keep stays as it was.
  const std::string unusable = audioOnly();
  write("lone.rec", unusable);
  EXPECT_FALSE(analyse("lone.rec", "lone.rec").block);
  std::ifstream in(dir.file("lone.rec"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), unusable);
  EXPECT_FALSE(std::filesystem::exists(dir.file("lone.rec.restoring")));
}

}  // namespace
