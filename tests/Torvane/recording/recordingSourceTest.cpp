// File sources of recordings: batches on the loop thread, one read on the
// thread pool with its bytes charged to the pool's budget, trim offsets, and
// files that cannot be played.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../support/tempDir.h"
#include "../communication/testNodes.h"
#include "recordingFileCases.h"
#include "recording/recordingFile.h"
#include "recording/recordingPath.h"
#include "recording/recordingSource.h"
#include "rtp/interleavedMessage.h"
#include "rtsp/sdp.h"
#include "serverContext.h"
#include "utils/threadPool.h"

namespace {

using recording_cases::Packet;

// Packet i gets time i * 40000 µs and RTP timestamp 1000 + 3600 * i, the same 40 ms step at a 90
// kHz clock. The trim test computes its expected offsets and timestamps from these two formulas,
// so a change here must be carried over there.
std::vector<Packet> packets(int count) {
  std::vector<Packet> out;
  for (int i = 0; i < count; ++i) {
    // Packets 0, 10, 20 and so on are key frames. Trimming depends on this spacing, because
    // reading starts at a key frame.
    const bool key = i % 10 == 0;
    out.push_back({recording_cases::frame(0, 1000 + 3600 * i, static_cast<uint16_t>(i),
                                          key ? rtptest::kIdr : rtptest::kSlice),
                   key, i * 40000ull});
  }
  return out;
}

// The name may contain folders, which must already exist because the stream does not create them.
// The values 7 and 9000 given to build come back as previousSegmentStart and segmentStart in the
// delivered metadata. An empty sdp or a count of 0 makes a segment that opens as not valid.
std::string writeSegment(const tvtest::TempDir& dir, const std::string& name, int count,
                         const std::string& sdp = recording_cases::kSdp) {
  const std::string path = dir.file(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is returned.
  std::ofstream(path, std::ios::binary) << recording_cases::build(4, 7, 9000, 0, 2, sdp, packets(count), true).bytes;
  return path;
}

// Polls for up to about 5 s (500 times 10 ms), since a pooled source becomes ready on another
// thread. A source without a pool is ready when StartReading returns, so it passes without
// sleeping. Ready does not mean playable: callers check isValid separately.
bool waitReady(RecordingSource& source) {
  for (int i = 0; i < 500 && !source.isReady(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return source.isReady();
}

struct Delivery {
  int packets = 0;
  int batchEnds = 0;
  int ends = 0;
};

// Counts containers from index from onwards, so one request can be judged apart from earlier ones.
// An endOfStream container with a nonzero batchEnd closes a batch and more may be requested;
// without metadata, or with batchEnd 0, it ends the whole item.
Delivery tally(const RecordingNode& sink, size_t from) {
  Delivery d;
  for (size_t i = from; i < sink.containers.size(); ++i) {
    const auto& c = *sink.containers[i];
    if (!c.attributes.endOfStream) {
      ++d.packets;
    } else if (c.attributes.metadata && c.attributes.metadata->batchEnd) {
      ++d.batchEnds;
    } else {
      ++d.ends;
    }
  }
  return d;
}

// With no pool, requestNext delivers its batch before returning, so the sink can be inspected
// straight after. 45 packets come as 20, 20 and 5, and the short batch carries the final end
// instead of a batch end. With exactly 20, the first request still closes with a batch end, and it
// takes a second, empty request to report the end.
TEST(RecordingFileSource, OnTheLoopDeliversBatchesOfTwentyPackets) {
  tvtest::TempDir dir;
  struct Case {
    int packets;
    std::vector<std::vector<int>> requests;  // per request: packets, batch ends, ends
  } cases[] = {
      {45, {{20, 1, 0}, {20, 1, 0}, {5, 0, 1}}},
      {20, {{20, 1, 0}, {0, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    auto sink = std::make_shared<RecordingNode>();
    auto source = std::make_shared<RecordingFileSource>(writeSegment(dir, std::to_string(c.packets), c.packets), 0,
                                                        0, nullptr, 1);
    source->addSink(sink, nullptr, true, true);
    source->StartReading();
    ASSERT_TRUE(source->isReady());  // opened on the calling thread
    ASSERT_TRUE(source->isValid());
    ASSERT_TRUE(source->getSdp());
    EXPECT_TRUE(source->getSdp()->hasChannel(1));
    for (const auto& expected : c.requests) {
      // Remembers where this request's containers begin, because the sink keeps those of all
      // requests.
      const size_t before = sink->containers.size();
      source->requestNext();
      const Delivery d = tally(*sink, before);
      EXPECT_EQ(d.packets, expected[0]);
      EXPECT_EQ(d.batchEnds, expected[1]);
      EXPECT_EQ(d.ends, expected[2]);
    }
    const auto& first = *sink->containers.front();
    ASSERT_TRUE(first.message);
    EXPECT_TRUE(first.attributes.binary);
    EXPECT_EQ(first.attributes.time, 0u);
    EXPECT_EQ(first.attributes.metadata->blockNumber, -1);
    EXPECT_EQ(first.attributes.metadata->previousSegmentStart, 7u);
    EXPECT_EQ(first.attributes.metadata->segmentStart, 9000u);
  }
}

// With a pool the file is read before the source becomes ready, and its bytes stay charged while
// the source lives. One request then hands over all 45 packets with a single end and no batch
// ends, unlike the batches of 20 without a pool.
TEST(RecordingFileSource, OnThePoolDeliversTheWholeRangeAndChargesItsBytes) {
  tvtest::TempDir dir;
  auto pool = std::make_shared<ThreadPool>(2, 100);
  auto sink = std::make_shared<RecordingNode>();
  auto source = std::make_shared<RecordingFileSource>(writeSegment(dir, "pool", 45), 0, 0, pool, 3);
  source->addSink(sink, nullptr, true, true);
  source->StartReading();
  ASSERT_TRUE(waitReady(*source));
  ASSERT_TRUE(source->isValid());
  EXPECT_GT(pool->heldBytes(), 0u);
  source->requestNext();
  const Delivery d = tally(*sink, 0);
  EXPECT_EQ(d.packets, 45);
  EXPECT_EQ(d.batchEnds, 0);
  EXPECT_EQ(d.ends, 1);
  // Drops the sink's references to the delivered containers first, so the budget is read with
  // neither them nor the source kept by the test.
  sink->containers.clear();
  source.reset();  // the charged bytes go back with the source
  EXPECT_EQ(pool->heldBytes(), 0u);

  // A source released before its task ran: the task finds nothing to do.
  auto late = std::make_shared<RecordingFileSource>(writeSegment(dir, "late", 5), 0, 0, pool, 4);
  late->StartReading();
  late.reset();
  pool.reset();
}

// Missing SDP, missing file and no packets must all still reach ready, with and without a pool;
// otherwise whoever waits for readiness would wait forever. The failure shows in isValid alone.
TEST(RecordingFileSource, FilesThatCannotPlayAreReadyAndNotValid) {
  tvtest::TempDir dir;
  const std::string noSdp = writeSegment(dir, "nosdp", 5, "");
  const std::string missing = dir.file("missing");
  const std::string noPackets = writeSegment(dir, "empty", 0);
  for (const auto& path : {noSdp, missing, noPackets}) {
    SCOPED_TRACE(path);
    for (bool pooled : {false, true}) {
      auto pool = pooled ? std::make_shared<ThreadPool>(1, 0) : nullptr;
      auto source = std::make_shared<RecordingFileSource>(path, 0, 0, pool, 1);
      source->StartReading();
      ASSERT_TRUE(waitReady(*source));
      EXPECT_FALSE(source->isValid());
    }
  }
  // Started with a pool, a source that is not shared-owned cannot hand itself to the task.
  RecordingFileSource plain(noSdp, 0, 0, std::make_shared<ThreadPool>(1, 0), 1);
  EXPECT_THROW(plain.StartReading(), std::bad_weak_ptr);
}

// A recording is read only inside the recordings prefix, also where a link
// points: a link out of it serves nothing (on the loop and on the pool), a
// link that stays inside plays.
TEST(RecordingFileSource, LinksOutOfTheRecordingsPrefixAreNotRead) {
  tvtest::TempDir dir;
  std::filesystem::create_directories(dir.path + "/rec/real");
  std::filesystem::create_directories(dir.path + "/outside");
  writeSegment(dir, "outside/secret.rec", 5);
  writeSegment(dir, "rec/real/inner.rec", 5);
  // A relative link target is resolved from the folder holding the link, so this one leads from
  // rec to the sibling folder outside, while "real" below stays within rec.
  ASSERT_EQ(symlink("../outside", (dir.path + "/rec/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("outside/secret.rec").c_str(), (dir.path + "/rec/file.rec").c_str()), 0);
  ASSERT_EQ(symlink("real", (dir.path + "/rec/inlink").c_str()), 0);
  std::string& prefix = getServerContext().recordings_prefix;
  // The prefix lives in the server context shared by the whole process, so it is put back at the
  // end for the tests that follow.
  const std::string saved = prefix;
  prefix = dir.path + "/rec";
  // The third path begins with the prefix as text, yet its two ".." steps lead out of rec, so
  // comparing the unresolved string would not be enough to refuse it.
  struct Case {
    const char* path;
    bool valid;
  } cases[] = {
      {"/rec/link/secret.rec", false},
      {"/rec/file.rec", false},
      {"/rec/real/../../outside/secret.rec", false},
      {"/rec/inlink/inner.rec", true},
      {"/rec/real/inner.rec", true},
  };
  for (const auto& c : cases) {
    for (bool pooled : {false, true}) {
      SCOPED_TRACE(std::string(c.path) + (pooled ? " on the pool" : " on the loop"));
      auto pool = pooled ? std::make_shared<ThreadPool>(1, 0) : nullptr;
      auto source = std::make_shared<RecordingFileSource>(dir.path + c.path, 0, 0, pool, 1);
      source->StartReading();
      ASSERT_TRUE(waitReady(*source));
      EXPECT_EQ(source->isValid(), c.valid);
    }
  }
  prefix = saved;
}

// A path is opened where it was checked: whoever can write in the recordings
// prefix swaps a folder (or the file) for a link out of it between the check
// and the open, and still no segment lands outside and no read comes from
// there. Without the swap the same opens succeed.
TEST(RecordingPaths, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  tvtest::TempDir dir;
  std::filesystem::create_directories(dir.path + "/rec/cam");
  std::filesystem::create_directories(dir.path + "/outside");
  writeSegment(dir, "rec/cam/seg.rec", 5);
  writeSegment(dir, "outside/seg.rec", 5);
  std::string& prefix = getServerContext().recordings_prefix;
  const std::string saved = prefix;
  prefix = dir.path + "/rec";
  // Swapping the folder blocks both opens, as both paths pass through it. Swapping just seg.rec
  // leaves the folder real, so new.rec can still be written there while the read is refused.
  struct Case {
    const char* swapped;  // what is put aside for a link, "" for nothing
    const char* link;     // where the link points
    bool written, read;   // the new segment, the checked one
  } cases[] = {
      {"", "", true, true},
      {"rec/cam", "../outside", false, false},
      {"rec/cam/seg.rec", "../../outside/seg.rec", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    const RecordingPath segment = expandRecordingPath("cam/new.rec", 0, 0);
    CheckedRecordingPath writeAt, readAt;
    std::string real;
    // Both checks run before the swap and return an empty string on success. Their results keep
    // the path and the root that the later opens receive, which is what lets open notice a change
    // made in between.
    ASSERT_EQ(prepareRecordingWritePath(segment, &writeAt), "");
    ASSERT_EQ(resolveRecordingReadPath(dir.path + "/rec/cam/seg.rec", real, &readAt), "");
    const std::string swapped = dir.path + "/" + c.swapped;
    if (*c.swapped) {
      std::filesystem::rename(swapped, swapped + ".aside");
      ASSERT_EQ(symlink(c.link, swapped.c_str()), 0);
    }
    {
      // The inner scope destroys both file objects before the folder tree is put back.
      RecordingFile written, read;
      EXPECT_EQ(written.open(writeAt.path + "/" + segment.fileName, RecordingFile::Write, RecordingFile::WriteDirect,
                             writeAt.root),
                c.written);
      EXPECT_EQ(read.open(readAt.path, RecordingFile::Read, RecordingFile::ReadWhole, readAt.root), c.read);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/outside/new.rec"));
    if (*c.swapped) {
      // Removes the link itself, not what it points to, which frees the name for the original set
      // aside.
      std::filesystem::remove(swapped);
      std::filesystem::rename(swapped + ".aside", swapped);
    }
    // Runs after the real folder is back, so the next case starts without new.rec. Where the write
    // was refused there is nothing to remove, and remove just returns false.
    std::filesystem::remove(dir.path + "/rec/cam/new.rec");
  }
  prefix = saved;
}

// A FIFO where a recording is read, there before the check or swapped in
// after it: refused at once, never waited on until someone writes to it.
TEST(RecordingPaths, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Opening a FIFO for reading normally blocks until a writer appears, so the opens run on another
  // thread and the test waits for them with a limit.
  tvtest::TempDir dir;
  std::filesystem::create_directories(dir.path + "/rec/cam");
  writeSegment(dir, "rec/cam/seg.rec", 5);
  ASSERT_EQ(mkfifo((dir.path + "/rec/cam/pipe.rec").c_str(), 0666), 0);
  std::string& prefix = getServerContext().recordings_prefix;
  const std::string saved = prefix;
  prefix = dir.path + "/rec";
  const std::string fifo = dir.path + "/rec/cam/pipe.rec";
  const std::string segment = dir.path + "/rec/cam/seg.rec";
  CheckedRecordingPath readAt;
  std::string real;
  ASSERT_EQ(resolveRecordingReadPath(segment, real, &readAt), "");
  // The check above passed on a regular file; now a FIFO takes its name, so the refusal has to
  // come from the open itself.
  std::filesystem::rename(segment, segment + ".aside");
  ASSERT_EQ(mkfifo(segment.c_str(), 0666), 0);
  auto opens = std::async(std::launch::async, [&] {
    std::string text;
    std::string ignored;
    text += resolveRecordingReadPath(fifo, ignored) + "|";
    RecordingFile plain, checked;
    text += std::to_string(plain.open(fifo, RecordingFile::Read, RecordingFile::ReadWhole)) + "|";
    text += std::to_string(checked.open(readAt.path, RecordingFile::Read, RecordingFile::ReadWhole, readAt.root));
    auto source = std::make_shared<RecordingFileSource>(fifo, 0, 0, nullptr, 0);
    source->StartReading();
    text += "|" + std::to_string(source->isReady()) + std::to_string(source->isValid());
    return text;
  });
  if (opens.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "an open waits for a writer of the FIFO";
    // The future's destructor would wait for the thread, so a stuck open must be released first. A
    // non-blocking open for writing wakes a reader waiting on that FIFO, and fails at once if
    // there is none. It repeats because the thread may block again on a later open.
    while (opens.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      for (const std::string& path : {fifo, segment}) close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
  }
  // The parts are the path check's message, 0 for the plain open, 0 for the checked open, then
  // ready 1 and valid 0 for the source.
  EXPECT_EQ(opens.get(), "Not a regular file, path: " + fifo + "|0|0|10");
  prefix = saved;
}

// For a trim start of 500000 the last key frame at or before it is packet 10 at 400000, so the
// start offset is 100000 and the first timestamp 37000. A start of 800000 falls exactly on packet
// 20, giving offset 0; the end offset counts from the same key frame, 1200000 - 800000 = 400000. A
// trim end of 0 gives end offset 0.
TEST(RecordingFileSource, TrimOffsetsCountFromTheKeyFrameWhereReadingStarts) {
  tvtest::TempDir dir;
  const std::string path = writeSegment(dir, "trim", 45);  // key frames every 400 ms
  struct Case {
    uint64_t trimStart, trimEnd, startOffset, endOffset;
    uint32_t firstTimestamp;
  } cases[] = {
      {0, 0, 0, 0, 1000},
      {500000, 0, 100000, 0, 1000 + 3600 * 10},      // reads from the key frame at 400 ms
      {800000, 1200000, 0, 400000, 1000 + 3600 * 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trimStart);
    auto sink = std::make_shared<RecordingNode>();
    auto source = std::make_shared<RecordingFileSource>(path, c.trimStart, c.trimEnd, nullptr, 1);
    source->addSink(sink, nullptr, true, true);
    source->StartReading();
    ASSERT_TRUE(source->isValid());
    EXPECT_EQ(source->trimStartOffset(), c.startOffset);
    EXPECT_EQ(source->trimEndOffset(), c.endOffset);
    source->requestNext();
    ASSERT_FALSE(sink->containers.empty());
    EXPECT_EQ(sink->containers[0]->message->getTimestamp(), c.firstTimestamp);
  }
}

// stop is called from inside the delivery, while requestNext is still handing out the batch.
// Without it this request would bring 20 packets and a batch end; with it the third packet is the
// last container, and no end marker follows.
TEST(RecordingFileSource, StopEndsARunningBatchWithoutAnotherContainer) {
  tvtest::TempDir dir;
  auto sink = std::make_shared<RecordingNode>();
  auto source = std::make_shared<RecordingFileSource>(writeSegment(dir, "stop", 45), 0, 0, nullptr, 1);
  source->addSink(sink, nullptr, true, true);
  source->StartReading();
  sink->hook = [&] {
    if (sink->containers.size() == 3) source->stop();
  };
  source->requestNext();
  EXPECT_EQ(sink->containers.size(), 3u);
  EXPECT_FALSE(sink->containers.back()->attributes.endOfStream);
}

}  // namespace
