// The recorder on a simulated stream (25 video frames and audio per second,
// key frames at a fixed interval) with a clock that follows the stream:
// segment rotation, first-segment draw, time-lapse levels, start time, first
// frame time, triggers with pre- and post-buffers, key-frame requests, the
// recordings prefix on the write path and a full disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/childProcess.h"
#include "../../support/tempDir.h"
#include "../../support/testFiles.h"
#include "../communication/testNodes.h"
#include "recordingFileCases.h"
#include "communication/eventCode.h"
#include "recording/recorder.h"
#include "recording/recordingBlock.h"
#include "recording/recordingFile.h"
#include "rtsp/rtspSessionInfo.h"
#include "rtsp/sdp.h"
#include "serverContext.h"

namespace {

constexpr uint64_t kSecond = 1000000;
constexpr uint64_t kBase = 1700000000ull * kSecond;  // stream time of the first frame
constexpr uint64_t kFrame = 40000;                   // 25 frames per second

std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file()) out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::shared_ptr<RecordingBlockData>> blocksOf(const SeenEvent& e) {
  auto metadata = std::dynamic_pointer_cast<MetadataRecordingBlock>(e.data);
  return metadata ? metadata->blocks : std::vector<std::shared_ptr<RecordingBlockData>>{};
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPrefix_ = getServerContext().recordings_prefix;
    getServerContext().recordings_prefix = dir.path;
    session->setSdp(std::make_unique<Sdp>(recording_cases::kSdp));
  }
  void TearDown() override {
    recorder.reset();
    getServerContext().recordings_prefix = savedPrefix_;
  }

  void make(MipLevels levels, int triggered = 0, int64_t startTime = -1, uint32_t pre = 0, uint32_t post = 0) {
    recorder = std::make_shared<Recorder>("rec", std::move(levels), triggered, startTime, pre, post, session);
    recorder->setClock([this] { return clock; });
    recorder->addListener(listener);
  }

  // Stream time t (microseconds after kBase): one video frame (two packets, the
  // first of a key frame an IDR) and, with audio, one audio packet.
  void frameAt(uint64_t t, bool key, bool audio = true) {
    clock = kBase + t;
    const uint32_t ts = static_cast<uint32_t>(t * 9 / 100) + 1;
    send(source.video(ts, key ? rtptest::kIdr : rtptest::kSlice, false), t);
    send(source.video(ts, rtptest::kSlice, true), t);
    if (audio) send(source.audio(static_cast<uint32_t>(t * 16 / 1000) + 1), t);
  }
  void send(const std::shared_ptr<InterleavedMessageContainer>& c, uint64_t t) {
    ASSERT_TRUE(c);
    c->attributes.time = kBase + t;
    recorder->onMessage(*c, nullptr);
  }
  // Frames from `from` up to (not including) `to`, a key frame every keyEvery.
  void run(uint64_t from, uint64_t to, uint64_t keyEvery, bool audio = true) {
    for (uint64_t t = from; t < to; t += kFrame) frameAt(t, t % keyEvery == 0, audio);
  }
  std::vector<SeenEvent> events(uint32_t code) const {
    std::vector<SeenEvent> out;
    for (const auto& e : listener->events)
      if (e.event == code) out.push_back(e);
    return out;
  }

  tvtest::TempDir dir{"tv-rec"};
  std::shared_ptr<RtspSessionInfo> session = std::make_shared<RtspSessionInfo>();
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::shared_ptr<Recorder> recorder;
  rtptest::Source source;
  uint64_t clock = kBase;

 private:
  std::string savedPrefix_;
};

TEST_F(RecorderTest, ContinuousLevelRotatesAtTheFirstKeyFrameAfterItsDuration) {
  make({{"cam/%time.rec", 60, 60, 0, 0}});
  run(0, 150 * kSecond, 2 * kSecond);
  const auto opened = events(EventCode::RecordingBlockStart);
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(opened.size(), 3u);
  ASSERT_EQ(closed.size(), 2u);
  const uint64_t starts[] = {kBase, kBase + 60 * kSecond, kBase + 120 * kSecond};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blocksOf(opened[i])[0]->startTime, starts[i]);
  for (int i = 0; i < 2; ++i) {
    const auto block = blocksOf(closed[i])[0];
    EXPECT_EQ(block->startTime, starts[i]);
    EXPECT_EQ(block->endTime, starts[i + 1]);
    EXPECT_EQ(block->videoFrameCount, 1500u);
    EXPECT_EQ(block->audioFrameCount, 1500u);
    const std::string path = dir.path + "/" + block->relativePath;
    EXPECT_EQ(block->bytes, std::filesystem::file_size(path));
    RecordingFile file;
    ASSERT_TRUE(file.open(path, RecordingFile::Read, RecordingFile::ReadChunked));
    EXPECT_EQ(file.getHeader()->previousSegmentStart, i == 0 ? 0 : starts[i - 1]);
    EXPECT_EQ(file.getHeader()->segmentStart, starts[i]);
    ASSERT_TRUE(file.getFooter());
    EXPECT_EQ(file.getFooter()->count, 30u);
    EXPECT_EQ(file.getFooter()->entries[1].mediaTime, 2 * kSecond);
  }
  // The open segment's report is flushed to disk first.
  const auto info = recorder->recordingInfo(0);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->startTime, starts[2]);
  EXPECT_EQ(info->bytes, std::filesystem::file_size(dir.path + "/" + info->relativePath));
  EXPECT_FALSE(recorder->recordingInfo(5));

  recorder->closeSegments(0);
  recorder.reset();
  const auto last = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(last.size(), 3u);  // one more, and none from the destruction
  ASSERT_EQ(blocksOf(last[2]).size(), 1u);
  EXPECT_EQ(blocksOf(last[2])[0]->endTime, kBase + 150 * kSecond - kFrame);
  // The independent reader agrees with every segment.
  for (const auto& path : listFiles(dir.path)) {
    ChildProcess reader("/usr/bin/python3",
                        {QV_SOURCE_DIR "/tests/Torvane/recording/segmentReader.py", "check", path}, SIGKILL);
    EXPECT_EQ(reader.waitExit(std::chrono::seconds(60)), 0) << reader.output();
  }
}

TEST_F(RecorderTest, FirstSegmentDurationIsDrawnBetweenFirstAndSegmentDuration) {
  make({{"a/%time.rec", 30, 60, 0, 0}, {"b/%time.rec", 90, 60, 0, 0}});
  const uint32_t drawn = recorder->levelFirstSegmentDuration(0);
  EXPECT_GE(drawn, 30u);
  EXPECT_LE(drawn, 60u);
  EXPECT_EQ(recorder->levelFirstSegmentDuration(1), 90u);  // no range to draw from: as given
  run(0, 200 * kSecond, 2 * kSecond);
  std::vector<uint64_t> durations[2];
  for (const auto& e : events(EventCode::RecordingBlockCreated))
    for (const auto& block : blocksOf(e)) durations[block->relativePath[0] == 'b'].push_back(block->duration);
  ASSERT_GE(durations[0].size(), 2u);
  EXPECT_EQ(durations[0][0], (drawn + drawn % 2) * kSecond);  // rounded up to the next key frame
  EXPECT_EQ(durations[0][1], 60 * kSecond);
  ASSERT_GE(durations[1].size(), 2u);
  EXPECT_EQ(durations[1][0], 90 * kSecond);
  EXPECT_EQ(durations[1][1], 60 * kSecond);
}

TEST_F(RecorderTest, TimeLapseLevelKeepsOneKeyFrameEverySpfSeconds) {
  make({{"lapse/%time_%spf.rec", 60, 60, 10, 0}});
  run(0, 125 * kSecond, 2 * kSecond);
  const auto frames = events(EventCode::RecordingBlockNewFrame);
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(frames.size(), 13u);  // 0, 10, ... 120 s
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(blocksOf(frames[i])[0]->endTime, kBase + i * 10 * kSecond);
  ASSERT_EQ(closed.size(), 2u);  // after 50 s and after 110 s
  const auto first = blocksOf(closed[0])[0];
  EXPECT_EQ(first->videoFrameCount, 6u);
  EXPECT_EQ(first->audioFrameCount, 0u);
  EXPECT_EQ(first->endTime, kBase + 50 * kSecond);
  EXPECT_EQ(first->relativePath, "lapse/" + std::to_string(kBase) + "_10.rec");
  RecordingFile file;
  ASSERT_TRUE(file.open(dir.path + "/" + first->relativePath, RecordingFile::Read, RecordingFile::ReadWhole));
  EXPECT_EQ(file.getSdp().find("m=audio"), std::string::npos);
  ASSERT_TRUE(file.prepare(0, 0));
  int packets = 0;
  while (auto m = file.readMessage()) {
    EXPECT_EQ(m->getMediaType(), InterleavedMessage::MediaVideo);
    ++packets;
  }
  EXPECT_EQ(packets, 12);  // both packets of each key frame
}

TEST_F(RecorderTest, StartTimePlacesEachTracksFirstPacketAndFirstFrameTimeHoldsALevelBack) {
  make({{"all/%time.rec", 60, 60, 0, 0}, {"late/%time.rec", 60, 60, 0, int64_t(5000000 + 10 * kSecond)}}, 0,
       5000000);
  // Audio runs 300 ms ahead of video: both tracks still begin at 5 s.
  clock = kBase + 1700000;
  send(source.audio(1), 1700000);
  run(2 * kSecond, 30 * kSecond, 2 * kSecond, false);
  const auto opened = events(EventCode::RecordingBlockStart);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(blocksOf(opened[0])[0]->startTime, 5000000u);
  EXPECT_EQ(blocksOf(opened[0])[0]->relativePath, "all/5000000.rec");
  // The later level begins at the first key frame at or after its first frame time.
  EXPECT_EQ(blocksOf(opened[1])[0]->startTime, 5000000u + 10 * kSecond);
}

TEST_F(RecorderTest, TriggeredRecorderWritesItsPreBufferAndStopsAfterThePostBuffer) {
  make({{"trig/%time.rec", 60, 60, 0, 0}}, 1, -1, 5, 3);
  EXPECT_EQ(recorder->triggerState(), Recorder::Stopped);
  run(0, 21 * kSecond, 2 * kSecond);  // last key frame received at 20 s
  EXPECT_TRUE(events(EventCode::RecordingBlockStart).empty());
  recorder->startTriggered();
  EXPECT_EQ(recorder->triggerState(), Recorder::Started);
  const auto opened = events(EventCode::RecordingBlockStart);
  ASSERT_EQ(opened.size(), 1u);
  // The newest stored key frame at least 5 s older than the last one (20 s).
  EXPECT_EQ(blocksOf(opened[0])[0]->startTime, kBase + 14 * kSecond);

  run(21 * kSecond, 30 * kSecond, 2 * kSecond);
  recorder->stopTriggered();  // clock: 30 s - one frame
  EXPECT_EQ(recorder->triggerState(), Recorder::Stopping);
  recorder->startTriggered();  // a start while stopping only cancels the stop
  EXPECT_EQ(recorder->triggerState(), Recorder::Started);
  recorder->stopTriggered();
  run(30 * kSecond, 40 * kSecond, 2 * kSecond);
  EXPECT_EQ(recorder->triggerState(), Recorder::Stopped);
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(closed.size(), 1u);
  const auto block = blocksOf(closed[0])[0];
  EXPECT_EQ(block->startTime, kBase + 14 * kSecond);
  // Written up to the stop time (clock 30 s - 40 ms + 3 s), closed at the first packet after it.
  EXPECT_EQ(block->endTime, kBase + 33 * kSecond - kFrame);
  EXPECT_GT(recorder->preBufferSize(), 0u);

  // A second start opens a new run: its header has no previous segment.
  recorder->startTriggered();
  run(40 * kSecond, 45 * kSecond, 2 * kSecond);
  recorder->closeSegments(1);
  const auto all = events(EventCode::RecordingBlockStart);
  ASSERT_EQ(all.size(), 2u);
  RecordingFile second;
  ASSERT_TRUE(second.open(dir.path + "/" + blocksOf(all[1])[0]->relativePath, RecordingFile::Read, 0));
  EXPECT_EQ(second.getHeader()->previousSegmentStart, 0u);
}

TEST_F(RecorderTest, StoppedRecorderAsksForAKeyFrameOncePerInterval) {
  make({{"k/%time.rec", 60, 60, 0, 0}}, 1, -1, 0, 0);
  run(0, 16 * kSecond, 4 * kSecond);
  const auto requests = events(EventCode::RenewStream);
  ASSERT_EQ(requests.size(), 4u);
  // Continuous recorders never ask, and start/stop leave them alone.
  listener->events.clear();
  make({{"c/%time.rec", 60, 60, 0, 0}});
  recorder->stopTriggered();
  EXPECT_EQ(recorder->triggerState(), Recorder::Started);
  run(0, 16 * kSecond, 4 * kSecond);
  EXPECT_TRUE(events(EventCode::RenewStream).empty());
}

TEST_F(RecorderTest, ReportsWhatFailsTheBlockCheck) {
  make({{"long/%time.rec", 10, 10, 0, 0}});
  run(0, 2 * kSecond, 2 * kSecond);
  run(2 * kSecond, 30 * kSecond, 100 * kSecond);  // key frames stop
  run(30 * kSecond, 31 * kSecond, 2 * kSecond);   // one at 30 s: the segment is 30 s long
  const auto errors = events(EventCode::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text,
            "Recorder (rec) - recording duration is too long, duration: 30, expected duration: 10");
  // Video only on an SDP with audio: the segment is not reported (empty error text).
  recorder.reset();
  listener->events.clear();
  make({{"noaudio/%time.rec", 2, 2, 0, 0}});
  run(0, 5 * kSecond, 2 * kSecond, false);
  ASSERT_FALSE(events(EventCode::Error).empty());
  EXPECT_EQ(events(EventCode::Error)[0].text, "");
  EXPECT_TRUE(events(EventCode::RecordingBlockCreated).empty());
}

TEST_F(RecorderTest, PacketsOnOtherChannelsAndRtcpAreNotRecorded) {
  make({{"x/%time.rec", 60, 60, 0, 0}});
  run(0, kSecond, 2 * kSecond);
  send(rtptest::Source::report(1, 5, kBase), kSecond);
  // A message on neither track (never analysed): dropped, no exception.
  const auto bytes = rtptest::frameBytes(7, 1, 1, true, rtptest::kIdr);
  auto stray = std::make_shared<InterleavedMessage>();
  stray->assign(bytes.data(), static_cast<uint32_t>(bytes.size()));
  send(std::make_shared<InterleavedMessageContainer>(stray), kSecond);
  run(kSecond, 2 * kSecond, 2 * kSecond);
  recorder->closeSegments(1);
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(blocksOf(closed[0])[0]->videoFrameCount, 50u);
}

// Segment paths under the recordings prefix: "..", links leading out of it and
// a "/%%/" marker over a directory that does not exist are refused with the
// open error; directories after the marker are created.
TEST_F(RecorderTest, SegmentPathsStayInsideTheRecordingsPrefix) {
  tvtest::TempDir outside{"tv-rec-out"};
  ASSERT_EQ(symlink(outside.path.c_str(), (dir.path + "/link").c_str()), 0);
  std::filesystem::create_directories(dir.path + "/real/inner");
  ASSERT_EQ(symlink((dir.path + "/real").c_str(), (dir.path + "/inlink").c_str()), 0);
  struct Case {
    const char* pathTemplate;
    bool written;
  } cases[] = {
      {"ok/deeper/%time.rec", true},
      {"inlink/inner/%time.rec", true},  // a link that stays inside the prefix
      {"../escape/%time.rec", false},
      {"ok/../../escape/%time.rec", false},
      {"link/%time.rec", false},
      {"link/sub/%time.rec", false},
      {"missing/%%/x/%time.rec", false},
      {"/%%/made/here/%time.rec", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathTemplate);
    listener->events.clear();
    make({{c.pathTemplate, 60, 60, 0, 0}});
    run(0, kSecond, 2 * kSecond);
    const auto warnings = events(EventCode::Warning);
    if (c.written) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(events(EventCode::RecordingBlockStart).size(), 1u);
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings[0].text.rfind("recorder - open file error: " + dir.path, 0), 0u) << warnings[0].text;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside.path));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/../escape"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/made/here"));
}

// A subfolder swapped for a link to a folder outside the prefix, again and
// again, while recorders make their folders below it: nothing is ever made
// or written where the link points, whatever the moment of the swap.
TEST_F(RecorderTest, FoldersAreNeverMadeThroughALinkSwappedInMeanwhile) {
  tvtest::TempDir outside{"tv-rec-out"};
  std::filesystem::create_directories(dir.path + "/cam/sub");
  const std::string sub = dir.path + "/cam/sub";
  ASSERT_EQ(symlink(outside.path.c_str(), (sub + ".link").c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      std::rename(sub.c_str(), (sub + ".real").c_str());
      std::rename((sub + ".link").c_str(), sub.c_str());
      std::rename(sub.c_str(), (sub + ".link").c_str());
      std::rename((sub + ".real").c_str(), sub.c_str());
      ++swaps;
    }
  });
  // Until the swapper has run a while beside them, and at least 200 recorders.
  uint64_t last = 0;
  for (int i = 0; i < 200 || swaps < 1000; ++i) {
    make({{"cam/sub/r" + std::to_string(i) + "/a/b/c/%time.rec", 60, 60, 0, 0}});
    const uint64_t key = 2 * kSecond * static_cast<uint64_t>(i);  // a new picture of the one source
    run(key, key + kFrame, 2 * kSecond);
    recorder.reset();
    last = key + 2 * kSecond;
  }
  stop = true;
  swapper.join();
  EXPECT_TRUE(std::filesystem::is_empty(outside.path)) << listFiles(outside.path).size();
  // Without the swaps the same walk makes the folders.
  make({{"cam/sub/last/a/b/c/%time.rec", 60, 60, 0, 0}});
  run(last, last + kFrame, 2 * kSecond);
  EXPECT_EQ(listFiles(sub + "/last").size(), 1u);
}

// A segment is never written over anything: a file or a link already at its
// path stays as it was and the segment goes beside it ("<name>_<n>.rec"), also
// when a template without %time names the same path for every segment, and
// for a restarted stream's recorder that comes back to its own last path.
TEST_F(RecorderTest, SegmentsNeverReplaceAFileAtTheirPath) {
  tvtest::TempDir outside{"tv-rec-out"};
  const std::string target = outside.path + "/victim";
  std::ofstream(target) << "outside, 16 byte";
  std::filesystem::create_directories(dir.path + "/clash");
  std::ofstream(dir.path + "/clash/seg.rec") << "not a recording!";
  ASSERT_EQ(symlink(target.c_str(), (dir.path + "/clash/link.rec").c_str()), 0);

  make({{"clash/seg.rec", 2, 2, 0, 0}, {"clash/link.rec", 60, 60, 0, 0}});
  run(0, 5 * kSecond, 2 * kSecond);
  auto fresh = std::make_shared<RtspSessionInfo>();
  fresh->setSdp(std::make_unique<Sdp>(recording_cases::kSdp));
  auto restarted = std::make_shared<Recorder>(*recorder, fresh);
  recorder->closeSegments(0);
  recorder = std::move(restarted);
  recorder->addListener(listener);
  run(5 * kSecond, 7 * kSecond, 2 * kSecond);
  recorder.reset();

  EXPECT_EQ(tvtest::readFile(dir.path + "/clash/seg.rec"), "not a recording!");
  EXPECT_EQ(tvtest::readFile(target), "outside, 16 byte");
  std::vector<std::string> opened;
  for (const auto& e : events(EventCode::RecordingBlockStart)) opened.push_back(blocksOf(e)[0]->relativePath);
  const std::vector<std::string> expected = {"clash/seg_1.rec", "clash/link_1.rec", "clash/seg_2.rec",
                                             "clash/seg_3.rec", "clash/seg_4.rec", "clash/link_2.rec"};
  EXPECT_EQ(opened, expected);
  for (const auto& path : expected) {
    SCOPED_TRACE(path);
    ChildProcess reader("/usr/bin/python3",
                        {QV_SOURCE_DIR "/tests/Torvane/recording/segmentReader.py", "check", dir.path + "/" + path},
                        SIGKILL);
    EXPECT_EQ(reader.waitExit(std::chrono::seconds(60)), 0) << reader.output();
  }
  EXPECT_TRUE(events(EventCode::Warning).empty());
}

// Without a configured prefix segments go only to the camera's storage areas
// (here under QUILLVISTA_ROOT): an SD card that is not mounted (its folder
// missing) is not made on internal memory, the open fails; once it is there,
// the folders below it are made.
TEST_F(RecorderTest, WithoutAPrefixSegmentsGoOnlyToMountedStorageAreas) {
  const char* savedRoot = std::getenv("QUILLVISTA_ROOT");
  const std::string keptRoot = savedRoot ? savedRoot : "";
  setenv("QUILLVISTA_ROOT", dir.path.c_str(), 1);
  getServerContext().recordings_prefix = "";
  const std::string card = dir.path + "/var/spool/storage/SD_DISK";
  const std::string level = card + "/cam/%time.rec";
  make({{level, 60, 60, 0, 0}});
  run(0, kSecond, 2 * kSecond);
  ASSERT_FALSE(events(EventCode::Warning).empty());
  EXPECT_EQ(events(EventCode::Warning)[0].text.rfind("recorder - open file error: " + card, 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(card));

  std::filesystem::create_directories(card);
  listener->events.clear();
  make({{level, 60, 60, 0, 0}, {"/tmp/cam/%time.rec", 60, 60, 0, 0}});
  run(0, kSecond, 2 * kSecond);
  EXPECT_EQ(events(EventCode::RecordingBlockStart).size(), 1u);  // the card's level only
  EXPECT_EQ(listFiles(card + "/cam").size(), 1u);
  if (savedRoot)
    setenv("QUILLVISTA_ROOT", keptRoot.c_str(), 1);
  else
    unsetenv("QUILLVISTA_ROOT");
}

// A full disk while a segment is open: the segment is dropped with the write
// warning, the file keeps every packet written before, closed segments stay
// as they were, and once there is room again the next key frame opens a new one.
TEST_F(RecorderTest, FullDiskDropsTheOpenSegmentAndLosesNothingWritten) {
  make({{"full/%time.rec", 4, 4, 0, 0}});
  run(0, 5 * kSecond, 2 * kSecond);  // first segment closed at 4 s, second open
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(closed.size(), 1u);
  const std::string closedPath = dir.path + "/" + blocksOf(closed[0])[0]->relativePath;
  const std::string closedBytes = tvtest::readFile(closedPath);

  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 40000;  // the buffered segment cannot be written out
  setrlimit(RLIMIT_FSIZE, &limit);
  // Large frames, so the write buffer goes out while the limit holds.
  for (uint64_t t = 5 * kSecond; t < 6 * kSecond; t += kFrame) {
    clock = kBase + t;
    send(source.video(static_cast<uint32_t>(t * 9 / 100) + 1, std::vector<uint8_t>(30000, 0x41), true), t);
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  const auto warnings = events(EventCode::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "recorder - write message data");
  EXPECT_EQ(tvtest::readFile(closedPath), closedBytes);

  run(6 * kSecond, 9 * kSecond, 2 * kSecond);
  const auto opened = events(EventCode::RecordingBlockStart);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(blocksOf(opened[2])[0]->startTime, kBase + 6 * kSecond);
  // The dropped segment is read up to its last whole packet.
  const std::string dropped = dir.path + "/" + blocksOf(opened[1])[0]->relativePath;
  ChildProcess reader("/usr/bin/python3",
                      {QV_SOURCE_DIR "/tests/Torvane/recording/segmentReader.py", "check", dropped, "--no-index"},
                      SIGKILL);
  EXPECT_EQ(reader.waitExit(std::chrono::seconds(60)), 0) << reader.output();
  EXPECT_LE(std::filesystem::file_size(dropped), 40000u);
}

// A segment that fits in the write buffer reaches the disk only when it is
// closed. When that write fails (a full disk), the segment is announced
// neither at its rotation nor in the final report: the warning tells the
// listener instead, and the file keeps only whole writes.
TEST_F(RecorderTest, ASegmentThatDoesNotReachTheDiskAtItsCloseIsNeverAnnounced) {
  make({{"full/%time.rec", 2, 2, 0, 0}});
  run(0, kSecond, 2 * kSecond);
  ASSERT_EQ(events(EventCode::RecordingBlockStart).size(), 1u);
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 100;  // not even a header fits
  setrlimit(RLIMIT_FSIZE, &limit);
  run(kSecond, 3 * kSecond, 2 * kSecond);  // rotation at 2 s
  recorder->closeSegments(1);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);

  const auto warnings = events(EventCode::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "recorder - write message data");
  const auto created = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(created.size(), 1u);  // the final report, empty
  EXPECT_TRUE(blocksOf(created[0]).empty());
  for (const auto& file : listFiles(dir.path + "/full")) EXPECT_LE(std::filesystem::file_size(file), 100u) << file;
}

// An encoder sends a delimiter before each picture and the parameter sets
// before each key frame, each in a packet of its own: a new segment begins
// with them, not with the key-frame picture, so every segment holds whole
// access units and none ends with units whose picture lies in the next one.
TEST_F(RecorderTest, SegmentsBeginWithTheUnitsThatLeadTheirKeyFrame) {
  make({{"units/%time.rec", 2, 2, 0, 0}});
  const std::vector<uint8_t> aud = {0x09, 0xf0};
  for (uint64_t t = 0; t < 5 * kSecond; t += kFrame) {
    clock = kBase + t;
    const bool key = t % (2 * kSecond) == 0;
    const uint32_t ts = static_cast<uint32_t>(t * 9 / 100) + 1;
    send(source.video(ts, aud, false), t);
    if (key) send(source.video(ts, rtptest::kSps, false), t);
    send(source.video(ts, key ? rtptest::kIdr : rtptest::kSlice, true), t);
    send(source.audio(static_cast<uint32_t>(t * 16 / 1000) + 1), t);
  }
  recorder->closeSegments(1);
  const auto files = listFiles(dir.path + "/units");
  ASSERT_EQ(files.size(), 3u);
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    RecordingFile file;
    ASSERT_TRUE(file.open(path, RecordingFile::Read, RecordingFile::ReadWhole));
    ASSERT_TRUE(file.prepare(0, 0));
    std::vector<uint8_t> types;  // NAL unit types of the video packets in file order
    while (auto m = file.readMessage())
      if (m->isVideoRtp()) types.push_back(m->getData()[16] & 0x1f);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(types.begin(), types.begin() + 3), (std::vector<uint8_t>{9, 7, 5}));
    EXPECT_TRUE(types.back() == 1 || types.back() == 5) << int(types.back());
  }
}

// Dropping mip levels closes, without a report, the open segment of each level
// that began before the given time (finalised on disk with its index); a
// level that began later keeps its segment, and the next key frame opens the
// dropped level's next one, of the normal duration.
TEST_F(RecorderTest, DropMipLevelsClosesTheLevelsThatBeganBeforeTheTime) {
  make({{"drop/a/%time.rec", 30, 60, 0, 0}, {"drop/b/%time.rec", 60, 60, 0, static_cast<int64_t>(kBase + 3 * kSecond)}});
  run(0, 5 * kSecond, 2 * kSecond);
  auto starts = [&] {
    std::vector<uint64_t> out;
    for (const auto& e : events(EventCode::RecordingBlockStart)) out.push_back(blocksOf(e)[0]->startTime);
    return out;
  };
  ASSERT_EQ(starts(), (std::vector<uint64_t>{kBase, kBase + 4 * kSecond}));
  const std::string dropped = dir.path + "/" + blocksOf(events(EventCode::RecordingBlockStart)[0])[0]->relativePath;

  recorder->dropMipLevels(kBase + 3 * kSecond);
  EXPECT_EQ(recorder->levelFirstSegmentDuration(0), 0u);
  EXPECT_TRUE(events(EventCode::RecordingBlockCreated).empty());
  ChildProcess reader("/usr/bin/python3",
                      {QV_SOURCE_DIR "/tests/Torvane/recording/segmentReader.py", "check", dropped}, SIGKILL);
  EXPECT_EQ(reader.waitExit(std::chrono::seconds(60)), 0) << reader.output();

  run(5 * kSecond, 7 * kSecond, 2 * kSecond);
  EXPECT_EQ(starts(), (std::vector<uint64_t>{kBase, kBase + 4 * kSecond, kBase + 6 * kSecond}));
  recorder->closeSegments(1);
  const auto closed = events(EventCode::RecordingBlockCreated);
  ASSERT_EQ(closed.size(), 1u);
  std::vector<uint64_t> reported;
  for (const auto& block : blocksOf(closed[0])) reported.push_back(block->startTime);
  EXPECT_EQ(reported, (std::vector<uint64_t>{kBase + 6 * kSecond, kBase + 4 * kSecond}));
}

// A source that never marks the end of a frame: the packets kept for the
// open frame stay within a byte bound (they are written in runs), and none is
// lost on the way into the segment.
TEST_F(RecorderTest, PacketsOfAFrameThatNeverEndsStayWithinAByteBound) {
  make({{"endless/%time.rec", 60, 60, 0, 0}});
  std::vector<uint8_t> idr(60000, 0x11), slice(60000, 0x22);
  idr[0] = rtptest::kIdr[0];
  slice[0] = rtptest::kSlice[0];
  uint64_t peak = 0, handed = 0;
  for (int i = 0; i < 400; ++i) {
    auto c = source.video(1, i == 0 ? idr : slice, false);
    handed += c->message->getSize();
    send(c, 0);
    peak = std::max<uint64_t>(peak, recorder->pendingBytes(0));
  }
  EXPECT_LE(peak, Recorder::kMaxPendingBytes);
  EXPECT_GT(peak, 0u);
  recorder->closeSegments(1);
  const auto files = listFiles(dir.path + "/endless");
  ASSERT_EQ(files.size(), 1u);
  // Everything but the packets of the frame still open when the recorder closed.
  EXPECT_GE(std::filesystem::file_size(files[0]), handed - Recorder::kMaxPendingBytes);
}

TEST_F(RecorderTest, RestartCopyContinuesEachLevelAfterWhatTheOldOneWrote) {
  make({{"r/%time.rec", 60, 60, 0, 0}, {"t/%time.rec", 60, 60, 10, 0}});
  run(0, 21 * kSecond, 2 * kSecond);
  auto fresh = std::make_shared<RtspSessionInfo>();
  fresh->setSdp(std::make_unique<Sdp>(recording_cases::kSdp));
  Recorder copy(*recorder, fresh);
  EXPECT_EQ(copy.levelFirstFrameTime(0), kBase + 21 * kSecond - kFrame);
  EXPECT_EQ(copy.levelFirstFrameTime(1), kBase + 30 * kSecond);
}

}  // namespace
