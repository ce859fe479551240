// Segment files: the reader on the case table, the writer's bytes against an
// independent builder, key-frame range selection, a full disk, and a segment
// of a real captured stream checked by an independent reader and ffmpeg.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recordingFileCases.h"
#include "recording/recordingFile.h"
#include "rtp/interleavedMessage.h"
#include "../../support/childProcess.h"
#include "../../support/tempDir.h"
#include "../../support/testFiles.h"

namespace {

using recording_cases::Packet;

// The temporary stream is closed at the end of the statement, so the whole file can be read back
// as soon as this returns.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct ReadPacket {
  uint8_t channel;
  uint32_t timestamp;
};

// Reads the packets of a range with one reader. A failed open or prepare gives an empty list, just
// like a range without packets, so callers that care about the difference check open separately.
// Passing `keep` leaves the reader with the caller, who can then ask it for the positions that
// prepare chose.
std::vector<ReadPacket> readAll(const std::string& path, int mode, uint64_t from = 0, uint64_t to = 0,
                                RecordingFile* keep = nullptr) {
  RecordingFile local;
  RecordingFile& file = keep ? *keep : local;
  std::vector<ReadPacket> out;
  if (!file.open(path, RecordingFile::Read, mode)) return out;
  file.getSdp();
  if (!file.prepare(from, to)) return out;
  while (auto message = file.readMessage()) out.push_back({message->getChannel(), message->getTimestamp()});
  return out;
}

TEST(RecordingFileReader, CaseTable) {
  tvtest::TempDir dir;
  for (const auto& c : recording_cases::cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    writeFile(path, c.bytes);
    // Both read modes must give the same answers for each image, including the refusal to open the
    // two that are shorter than a header.
    for (int mode : {RecordingFile::ReadWhole, RecordingFile::ReadChunked}) {
      RecordingFile file;
      ASSERT_EQ(file.open(path, RecordingFile::Read, mode), c.opens);
      if (!c.opens) continue;
      auto header = file.getHeader();
      ASSERT_TRUE(header);
      EXPECT_EQ(header->version, c.version);
      EXPECT_EQ(header->segmentStart, c.segmentStart);
      EXPECT_EQ(header->videoChannel, c.videoChannel);
      EXPECT_EQ(header->audioChannel, c.audioChannel);
      EXPECT_EQ(file.getSdp(), c.sdp);
      auto footer = file.getFooter();
      // A missing footer is turned into -1, the table's value for no usable index. A damaged index
      // must not cost packets: footer_total_wrong expects -1 here and still 5 packets below.
      EXPECT_EQ(footer ? static_cast<int>(footer->count) : -1, c.indexEntries);
      // Packets are counted with a fresh reader, so the header, SDP and footer calls above cannot
      // have moved its position.
      RecordingFile reader;
      EXPECT_EQ(static_cast<int>(readAll(path, mode, 0, 0, &reader).size()), c.packets);
      EXPECT_TRUE(reader.prepare(0, 0) || c.packets == 0);  // a second prepare changes nothing
    }
  }
}

TEST(RecordingFileWriter, BytesMatchTheLayoutInBothWriteModes) {
  tvtest::TempDir dir;
  const auto packets = recording_cases::twoGroups();
  // The expected bytes come from the test's own builder, not from the writer, so a layout mistake
  // in the writer cannot cancel itself out.
  const auto expected =
      recording_cases::build(4, 11, 1700000000000000ull, 0, 2, recording_cases::kSdp, packets, true);
  for (int mode : {RecordingFile::WriteBuffered, RecordingFile::WriteDirect}) {
    SCOPED_TRACE(mode);
    const std::string path = dir.file("w" + std::to_string(mode));
    {
      auto file = std::make_shared<RecordingFile>();
      ASSERT_TRUE(file->open(path, RecordingFile::Write, mode));
      RecordingFile::FileHeader header;
      header.previousSegmentStart = 11;
      header.segmentStart = 1700000000000000ull;
      // The header precedes the SDP in the file and carries its length, so the length has to be
      // known before the SDP is written.
      header.sdpLength = static_cast<uint32_t>(recording_cases::kSdp.size());
      ASSERT_TRUE(file->writeHeader(header));
      // The SDP goes through the same write as the packets. With the key-frame flag false it adds
      // no index entry, which is why the count below is 2 and not 3.
      ASSERT_TRUE(file->write(recording_cases::kSdp, 0, false));
      // The version 4 header takes 23 bytes: 1 for the version, 8 and 8 for the two start times, 1
      // and 1 for the channels, 4 for the SDP length.
      EXPECT_EQ(file->byteCount(), 23 + recording_cases::kSdp.size());
      for (const Packet& p : packets) ASSERT_TRUE(file->write(p.bytes, p.mediaTime, p.keyFrame));
      ASSERT_TRUE(file->getFooter());
      EXPECT_EQ(file->getFooter()->count, 2u);
      // Buffered: nothing is in the file before the buffer passes 512 KiB or a flush.
      EXPECT_EQ(tvtest::readFile(path).size(), mode == RecordingFile::WriteBuffered ? 0u : file->byteCount());
      // After a flush the two modes must agree: all bytes counted so far are in the file, but not
      // yet the index, which follows when the file is closed.
      file->flush();
      EXPECT_EQ(tvtest::readFile(path).size(), file->byteCount());
    }
    // Leaving the scope released the last reference and so closed the file. Only now are the index
    // and footer there: two entries of 16 bytes and 12 bytes of footer, 44 in all.
    EXPECT_EQ(tvtest::readFile(path), expected.bytes);
  }
}

TEST(RecordingFileWriter, LargeBufferedWritesGoOutAboveTheLimit) {
  tvtest::TempDir dir;
  const std::string path = dir.file("big");
  RecordingFile file;
  ASSERT_TRUE(file.open(path, RecordingFile::Write, RecordingFile::WriteBuffered));
  const std::string packet = recording_cases::frame(0, 1, 1, std::vector<uint8_t>(60000, 0x41));
  size_t written = 0;
  // The file must stay empty while the total is at or below the limit. With packets of a little
  // over 60000 bytes and a limit of 512 KiB (524288), eight fit and the ninth passes it.
  while (written <= RecordingFile::kWriteBufferLimit) {
    EXPECT_EQ(tvtest::readFile(path).size(), 0u);
    ASSERT_TRUE(file.write(packet, 0, false));
    written += packet.size();
  }
  // The write that passes the limit takes everything out with it, its own packet included, without
  // a flush or close.
  EXPECT_EQ(tvtest::readFile(path).size(), written);
}

// Key frames at media times 1, 3, 5 and 7 s, each followed by one other packet.
TEST(RecordingFileReader, RangeStartsAndEndsAtKeyFrames) {
  tvtest::TempDir dir;
  std::vector<Packet> packets;
  for (uint32_t k = 0; k < 4; ++k) {
    // The group number can be read from the timestamps: k = 2 gives a key frame at 5 s with
    // timestamp 200 and its companion with 201.
    const uint64_t time = (1 + 2 * k) * 1000000ull;
    packets.push_back({recording_cases::frame(0, 100 * k, 2 * k, rtptest::kIdr), true, time});
    packets.push_back({recording_cases::frame(0, 100 * k + 1, 2 * k + 1, rtptest::kSlice), false, time + 40000});
  }
  const std::string path = dir.file("range");
  writeFile(path, recording_cases::build(4, 0, 1, 0, 2, recording_cases::kSdp, packets, true).bytes);

  // A start or end time of 0 means that no key frame was chosen on that side: reading begins at
  // the first packet or runs to the index. The end is looked for strictly after `to`: for 3 s the
  // first later key frame is at 5 s, so the range ends at the next, 7 s, and holds three groups or
  // 6 packets. In the last row the start goes back to 5 s while the end falls at 3 s.
  struct Case {
    uint64_t from, to;
    size_t packets;
    uint32_t firstTimestamp;
    uint64_t startTime, endTime;
  } cases[] = {
      {0, 0, 8, 0, 0, 0},
      {500000, 0, 8, 0, 1000000, 0},           // before the first key frame: the first
      {3000000, 0, 6, 100, 3000000, 0},        // exactly a key frame
      {4000000, 0, 6, 100, 3000000, 0},        // between two: the earlier
      {8000000, 0, 8, 0, 0, 0},                // after the last: from the first packet
      {0, 2000000, 4, 0, 0, 5000000},          // one group beyond the first later key frame
      {0, 3000000, 6, 0, 0, 7000000},
      {0, 6000000, 8, 0, 0, 0},                // the first later one is the last: to the index
      {4000000, 2000000, 2, 100, 3000000, 5000000},
      {6000000, 500000, 0, 0, 5000000, 3000000},  // end before start: nothing, no negative read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "-" + std::to_string(c.to));
    for (int mode : {RecordingFile::ReadWhole, RecordingFile::ReadChunked}) {
      RecordingFile file;
      // The reader is kept because the chosen times are checked even where no packet was read.
      const auto read = readAll(path, mode, c.from, c.to, &file);
      ASSERT_EQ(read.size(), c.packets);
      if (!read.empty()) {
        EXPECT_EQ(read[0].timestamp, c.firstTimestamp);
      }
      EXPECT_EQ(file.startPositionTime(), c.startTime);
      EXPECT_EQ(file.endPositionTime(), c.endTime);
    }
  }
}

TEST(RecordingFileReader, ChunkedReadCrossesChunkBoundaries) {
  tvtest::TempDir dir;
  std::vector<Packet> packets;
  // About 5 MB in all, each packet one byte longer than the one before, so that packets do not
  // line up with chunks in a regular pattern. The timestamp is the packet's number, which shows a
  // lost, repeated or misplaced packet at once.
  for (uint32_t i = 0; i < 100; ++i)
    packets.push_back({recording_cases::frame(0, i, static_cast<uint16_t>(i), std::vector<uint8_t>(50000 + i, 0x41)),
                       i % 10 == 0, i * 40000ull});
  const std::string path = dir.file("chunks");
  writeFile(path, recording_cases::build(4, 0, 1, 0, 2, recording_cases::kSdp, packets, true).bytes);
  for (int mode : {RecordingFile::ReadWhole, RecordingFile::ReadChunked}) {
    const auto read = readAll(path, mode);
    ASSERT_EQ(read.size(), packets.size());
    for (uint32_t i = 0; i < read.size(); ++i) EXPECT_EQ(read[i].timestamp, i);
  }
}

// A full disk (here: the file size limit) in the middle of a segment: the
// file is cut back to its last whole write, closed without an index, and
// every packet that reached it is still read.
TEST(RecordingFileWriter, FullDiskKeepsTheWrittenPacketsReadable) {
  tvtest::TempDir dir;
  const std::string path = dir.file("full");
  const auto packets = recording_cases::twoGroups();
  // By default SIGXFSZ ends the process when a write goes past the limit. Ignored, it lets the
  // write fail with an error, as it would on a full disk.
  auto* previous = signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  {
    RecordingFile file;
    // Direct writing puts each packet in the file at once, so byteCount is the file's real size
    // when the limit is derived from it, and the failure shows in the very write that causes it.
    ASSERT_TRUE(file.open(path, RecordingFile::Write, RecordingFile::WriteDirect));
    RecordingFile::FileHeader header;
    header.sdpLength = static_cast<uint32_t>(recording_cases::kSdp.size());
    ASSERT_TRUE(file.writeHeader(header));
    ASSERT_TRUE(file.write(recording_cases::kSdp, 0, false));
    ASSERT_TRUE(file.write(packets[0].bytes, 0, true));
    ASSERT_TRUE(file.write(packets[1].bytes, 0, false));
    // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // soft limit again without privileges.
    rlimit limit = saved;
    limit.rlim_cur = file.byteCount() + 5;  // the next packet fits only in part
    setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_FALSE(file.write(packets[2].bytes, 40000, false));
    EXPECT_TRUE(file.failed());
    // Once a write has failed, later ones must be refused too, even one that would begin a new
    // group.
    EXPECT_FALSE(file.write(packets[3].bytes, 2000000, true));
  }
  // Restored only after the writer is gone, so that closing the segment also has to cope with the
  // full disk.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  const auto read = readAll(path, RecordingFile::ReadChunked);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1].channel, 2);
  RecordingFile file;
  ASSERT_TRUE(file.open(path, RecordingFile::Read, RecordingFile::ReadWhole));
  // The first packet was a key frame and had been noted for the index, yet a segment that failed
  // must end without one.
  EXPECT_FALSE(file.getFooter());
}

// A segment of the captured GStreamer stream, written packet by packet as the
// recorder writes it, read back by the test's own reader (header, packets,
// key-frame index, footer) whose extracted H.264 ffmpeg must decode.
TEST(RecordingFileWriter, CapturedStreamSegmentPassesAnIndependentReaderAndDecodes) {
  tvtest::TempDir dir;
  const std::string capture = tvtest::readFile(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.bin");
  const std::string sdp = tvtest::readFile(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture.sdp");
  ASSERT_FALSE(capture.empty());
  const std::string path = dir.file("capture.rec");
  uint32_t keyFrames = 0, packets = 0;
  {
    RecordingFile file;
    ASSERT_TRUE(file.open(path, RecordingFile::Write, RecordingFile::WriteBuffered));
    RecordingFile::FileHeader header;
    header.segmentStart = 1700000000000000ull;
    header.sdpLength = static_cast<uint32_t>(sdp.size());
    ASSERT_TRUE(file.writeHeader(header));
    ASSERT_TRUE(file.write(sdp, 0, false));
    uint64_t position = 0;
    // The last frame timestamp of each channel index, handed to parse for the next message. It is
    // updated before any message is skipped below, so packets left out of the segment still count.
    uint32_t previous[2] = {0, 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(capture.data());
    uint32_t first = 0;
    bool started = false;
    for (;;) {
      InterleavedMessage message;
      // The loop ends at the first position that does not parse as a message, which includes the
      // end of the capture.
      if (message.parse(position, bytes, capture.size(), 0, 2, previous[0], previous[1]) !=
          InterleavedMessage::ParseOk)
        break;
      if (message.setsFrameTimestamp()) previous[message.getChannelIndex()] = message.getTimestamp();
      if (message.isRtcp()) continue;
      // Sound ahead of the first key frame is dropped as well, not just video.
      if (!started && !message.isKeyframe()) continue;  // a segment begins with a key frame
      started = true;
      if (message.getMediaType() == InterleavedMessage::MediaVideo && first == 0) first = message.getTimestamp();
      // Ticks of the 90 kHz video clock since the first written picture, in microseconds.
      // Multiplying first, in 64 bits, keeps the precision: 3600 ticks give 40000. Other media get
      // 0, as in twoGroups.
      const uint64_t mediaTime = message.getMediaType() == InterleavedMessage::MediaVideo
                                     ? (message.getTimestamp() - first) * 1000000ull / 90000
                                     : 0;
      // Counted per packet, as the writer gets its flag per packet, so the sum is the number of
      // index entries expected below.
      keyFrames += message.isKeyframe() ? 1 : 0;
      ++packets;
      ASSERT_TRUE(file.write(message.getData(), message.getSize(), mediaTime, message.isKeyframe()));
    }
  }
  // Without a key frame nothing would have been written, and the comparisons below would prove
  // nothing.
  ASSERT_GT(keyFrames, 0u);
  // Started only after the writer's scope has ended, since the index and footer are not in the
  // file before that.
  ChildProcess reader("/usr/bin/python3",
                      {QV_SOURCE_DIR "/tests/Torvane/recording/segmentReader.py", "check", path,
                       "--decode", dir.file("video.h264")},
                      SIGKILL);
  const int code = reader.waitExit(std::chrono::seconds(60));
  const std::string out = reader.output();
  // The reader's output is attached to each failure, since the exit code alone does not tell which
  // of its checks failed.
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("\"packets\": " + std::to_string(packets)), std::string::npos) << out;
  EXPECT_NE(out.find("\"index_entries\": " + std::to_string(keyFrames)), std::string::npos) << out;
  EXPECT_NE(out.find("\"decoded_frames\": "), std::string::npos) << out;
}

}  // namespace
