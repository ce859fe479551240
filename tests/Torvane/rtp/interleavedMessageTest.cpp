/*
 * Checks how frames are parsed, rewritten, copied and timed. The table of cases covers single
 * frames, while the capture tests run a whole stream through parse and carry the last timestamp of
 * each medium from one call to the next, as parse itself needs them to find frame starts. Every
 * parse loop moves one position forward and must pass the same buffer until it is finished. The
 * capture tests read a .bin file of raw stream bytes and a .ffprobe.json file with the expected
 * totals.
 */
#include "rtp/interleavedMessage.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "interleavedCases.h"
#include "rtsp/sdp.h"
#include "utils/runtimeError.h"
#include "../../support/testFiles.h"

using namespace interleaved_cases;

namespace {

using tvtest::readFile;

// The stored capture, or a fresh one of a live server when TV_CAPTURE_PREFIX
// names it (the live peer test sets it).
std::string capturePath(const std::string& suffix) {
  // The suffix is added to either prefix, so the stream and its ffprobe totals come from the same
  // capture.
  const char* prefix = std::getenv("TV_CAPTURE_PREFIX");
  return (prefix ? std::string(prefix) : std::string(QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture")) + suffix;
}

}  // namespace

// Parses each row with a new message and compares as much as its result allows: position and log
// for all rows, the classification unless bytes are missing, and the details for accepted frames
// alone.
TEST(InterleavedMessage, TableOfCases) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    InterleavedMessage m;
    uint64_t position = 0;
    // The capture surrounds the parse call alone, so the log holds nothing but what parsing wrote.
    testing::internal::CaptureStdout();
    const int result = m.parse(position, c.frame.data(), c.frame.size(), c.videoChannel, c.audioChannel,
                               c.previousVideo, c.previousAudio);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(position, c.consumed);
    // A row without a warning demands complete silence, so a new log line in the parser fails
    // here.
    if (c.warning.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("[ WARN  ] " + c.warning), std::string::npos) << log;
    }
    // With bytes missing, nothing about the message is settled yet.
    if (c.result == 1) continue;
    EXPECT_EQ(m.isRtp(), c.isRtp);
    EXPECT_EQ(m.hasNoPicture(), c.noPicture);
    EXPECT_EQ(m.isRtcp(), c.isRtcp);
    EXPECT_EQ(m.getMediaType(), c.mediaType);
    EXPECT_EQ(m.getTimestamp(), c.timestamp);
    // A failed parse stops partway; size, flags and unit lists are not part of what the table
    // promises for it.
    if (c.result == 2) continue;
    EXPECT_EQ(m.getSize(), c.frame.size());
    EXPECT_EQ(m.getData(), c.frame.data());  // points into the buffer, no copy
    EXPECT_EQ(m.isKeyframe(), c.keyframe);
    EXPECT_EQ(m.isFrameStart(), c.frameStart);
    EXPECT_EQ(m.isFrameEnd(), c.frameEnd);
    EXPECT_EQ(m.isNalStart(), c.nalStart);
    EXPECT_EQ(m.isNalEnd(), c.nalEnd);
    EXPECT_EQ(m.isRtcpBye(), c.bye);
    EXPECT_EQ(m.getNtpTime(), c.ntpTime);
    EXPECT_EQ(m.getNalUnits(), c.nalUnits);
    EXPECT_EQ(m.getAudioFrames(), c.audioFrames);
    for (auto [offset, size] : m.getNalUnits()) EXPECT_LE(offset + size, m.getSize());
    for (auto [offset, size] : m.getAudioFrames()) EXPECT_LE(offset + size, m.getSize());
    // Only a sender report is kept as a source's clock, under its medium.
    SenderReports reports;
    // note() answers 0 for a video report, 1 for an audio report and -1 for anything else. ntpTime
    // 0 marks the rows without a usable report, among them the one dated before 1970.
    EXPECT_EQ(reports.note(m), c.ntpTime == 0 ? -1 : c.mediaType == 1 ? 0 : 1);
  }
}

// A report ties an RTP timestamp to a wall-clock time, and other timestamps are converted by their
// distance from it. Without a report for the medium, or with a clock rate of 0, there is no
// answer.
TEST(InterleavedMessage, SenderReportsMapTimestampsBothWays) {
  SenderReports reports;
  EXPECT_FALSE(reports.timeOf(0, 0, 90000));
  EXPECT_FALSE(reports.timestampAt(1, 0, 48000));
  const uint64_t at = 1700000000ULL * 1000000ULL;
  // Just before the wrap: later timestamps wrap round and still lie after it.
  ASSERT_EQ(reports.note(*createRtcpSenderReport(1, 1, at, 0xFFFFFF00u, 0, 2)), 0);
  EXPECT_FALSE(reports.timeOf(1, 0, 48000)) << "the sound has no report yet";
  EXPECT_FALSE(reports.timeOf(0, 0, 0)) << "no clock rate";
  struct Case {
    uint32_t timestamp;
    int64_t time;
  };
  // Distances are signed and taken modulo 2^32. 0x2228 is 8744, which lies 8744 + 256 = 9000 ticks
  // after 0xFFFFFF00: a tenth of a second at 90000 ticks per second, not a jump far back.
  // Subtracting 45000 gives half a second before the report.
  for (const Case& c : {Case{0xFFFFFF00u, 0}, Case{0xFFFFFF00u + 90000, 1000000}, Case{0x2228u, 100000},
                        Case{0xFFFFFF00u - 45000, -500000}}) {
    SCOPED_TRACE(c.timestamp);
    EXPECT_EQ(reports.timeOf(0, c.timestamp, 90000), static_cast<int64_t>(at) + c.time);
    EXPECT_EQ(reports.timestampAt(0, static_cast<int64_t>(at) + c.time, 90000), c.timestamp);
  }
}

// A message starts as a whole NAL unit, with both NAL flags true, so only fragments need to clear
// them. The other flags start false.
TEST(InterleavedMessage, NewMessageDefaults) {
  InterleavedMessage m;
  EXPECT_EQ(m.getData(), nullptr);
  EXPECT_EQ(m.getSize(), 0u);
  EXPECT_TRUE(m.isNalStart());
  EXPECT_TRUE(m.isNalEnd());
  EXPECT_FALSE(m.isRtp() || m.isRtcp() || m.isKeyframe() || m.isFrameStart() || m.isFrameEnd());
  m.setTimestamp(5);  // no frame: nothing happens
  EXPECT_EQ(m.getTimestamp(), 0u);
  EXPECT_EQ(m.getHeaderSize(), 4u);
}

// The same message object is parsed again from the start of the frame: the first call leaves the
// position at 0, so the caller has to keep the bytes and offer them again with the rest.
TEST(InterleavedMessage, ResumesAFrameWhenTheRestArrives) {
  Bytes frame = rtp(0, 96, true, 1, 3000, filled(88, 0x41));
  ASSERT_EQ(frame.size(), 104u);
  InterleavedMessage m;
  uint64_t position = 0;
  // 54 of 104 bytes: the prefix and RTP header are there, but part of the payload is missing.
  EXPECT_EQ(m.parse(position, frame.data(), 54, 0, 2, 0, 0), 1);
  EXPECT_EQ(position, 0u);
  EXPECT_EQ(m.parse(position, frame.data(), frame.size(), 0, 2, 0, 0), 0);
  EXPECT_EQ(position, 104u);
  EXPECT_EQ(m.getRtpHeaderSize(), 12u);
  EXPECT_EQ(m.getSequenceNumber(), 1u);
  EXPECT_EQ(m.getPayloadType(), 96u);
  EXPECT_EQ(m.getSsrc(), 0x11223344u);
  EXPECT_EQ(m.getChannelIndex(), 0);
}

// A message that was never parsed belongs to no medium. The try block, unlike EXPECT_THROW, also
// allows the text and the line of the error to be checked.
TEST(InterleavedMessage, ChannelIndexOfUnclassifiedMessageThrows) {
  InterleavedMessage m;
  try {
    m.getChannelIndex();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "InterleavedMessage - trying to get channel index for channel: unknown");
    EXPECT_GT(e.line(), 0);
  }
}

// A parsed message points into the receive buffer; the first setter must give it bytes of its own
// before it writes.
TEST(InterleavedMessage, SettersRewriteBytesOfAPrivateCopy) {
  Bytes frame = rtp(0, 8, true, 1, 3000, filled(8, 0x41));
  const Bytes original = frame;
  InterleavedMessage m;
  uint64_t position = 0;
  ASSERT_EQ(m.parse(position, frame.data(), frame.size(), 0, 2, 0, 0), 0);
  m.setPayloadType(96);
  // 0x80 | 96 = 0xE0: the marker bit shares this byte with the payload type and must survive the
  // change.
  EXPECT_EQ(m.getData()[5], 0xE0);
  EXPECT_EQ(m.getPayloadType(), 96u);
  EXPECT_EQ(frame, original);  // the receive buffer is untouched
  m.setChannel(4);
  m.setSequenceNumber(0xBEEF);
  m.setSsrc(0x01020304);
  m.setTimestamp(0xA0B0C0D0);
  // Taken after the first setter, since the pointer from before it led into the receive buffer. It
  // is still read after setSize below, so shrinking has to happen in place.
  const uint8_t* d = m.getData();
  EXPECT_EQ(d[1], 4);
  EXPECT_EQ(d[6], 0xBE);
  EXPECT_EQ(d[7], 0xEF);
  EXPECT_EQ(d[8], 0xA0);
  EXPECT_EQ(d[11], 0xD0);
  EXPECT_EQ(d[12], 0x01);
  EXPECT_EQ(d[15], 0x04);
  EXPECT_EQ(m.getChannel(), 4);
  EXPECT_EQ(m.getTimestamp(), 0xA0B0C0D0u);
  EXPECT_TRUE(m.isFrameEnd());  // flags stay as the analysis left them
  // The size counts the whole frame, so the length field becomes 20 - 4 = 16.
  m.setSize(20);
  EXPECT_EQ(m.getSize(), 20u);
  EXPECT_EQ(d[3], 16);
  testing::internal::CaptureStdout();
  m.setSize(2000);  // cannot grow past its bytes
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.getSize(), 20u);
}

TEST(InterleavedMessage, DeepCopyOutlivesTheBuffer) {
  // On the heap, so the buffer can be freed while the copy lives on.
  auto buffer = std::make_unique<Bytes>(rtp(0, 96, true, 1, 3000, filled(20, 0x65)));
  InterleavedMessage m;
  uint64_t position = 0;
  ASSERT_EQ(m.parse(position, buffer->data(), buffer->size(), 0, 2, 1, 0), 0);
  InterleavedMessage copy(m);
  const Bytes expected = *buffer;
  // From here on a copy that still pointed into the buffer would read freed memory.
  buffer.reset();
  EXPECT_TRUE(copy.ownsData());
  EXPECT_EQ(Bytes(copy.getData(), copy.getData() + copy.getSize()), expected);
  EXPECT_EQ(copy.getNalUnits(), (Positions{{P, 20}}));
  EXPECT_TRUE(copy.isKeyframe());
  // Unit positions are offsets from the start of the message, not pointers, so they hold for the
  // copied bytes too.
  EXPECT_EQ(copy.getData()[copy.getNalUnits()[0].first], 0x65);
}

// Copying a container treats its parts differently: message and metadata are duplicated, while the
// shared flag stays one object that both containers see.
TEST(InterleavedMessage, ContainerCopySharesFlagAndCopiesMetadata) {
  Bytes frame = rtp(0, 96, true, 1, 3000, filled(20, 0x65));
  auto m = std::make_shared<InterleavedMessage>();
  uint64_t position = 0;
  ASSERT_EQ(m->parse(position, frame.data(), frame.size(), 0, 2, 0, 0), 0);
  MessageAttributes attributes;
  attributes.time = 1234;
  attributes.binary = true;
  attributes.metadata = std::make_shared<Metadata::RecordingDownload>();
  attributes.metadata->segmentStart = 99;
  InterleavedMessageContainer container(m, attributes);
  InterleavedMessageContainer copy(container);
  EXPECT_NE(copy.message.get(), container.message.get());
  EXPECT_TRUE(copy.message->ownsData());
  EXPECT_EQ(copy.attributes.time, 1234u);
  EXPECT_TRUE(copy.attributes.binary);
  EXPECT_EQ(copy.attributes.shared.get(), container.attributes.shared.get());
  *container.attributes.shared = true;
  EXPECT_TRUE(*copy.attributes.shared);
  ASSERT_TRUE(copy.attributes.metadata);
  EXPECT_NE(copy.attributes.metadata.get(), container.attributes.metadata.get());
  EXPECT_EQ(copy.attributes.metadata->segmentStart, 99u);
  EXPECT_EQ(copy.attributes.metadata->blockNumber, -1);

  // An end-of-stream container has neither message nor metadata, so the copy must cope with both
  // being null; the flag exists even here.
  InterleavedMessageContainer endOfStream;
  endOfStream.attributes.endOfStream = true;
  InterleavedMessageContainer eosCopy(endOfStream);
  EXPECT_FALSE(eosCopy.message);
  EXPECT_TRUE(eosCopy.attributes.endOfStream);
  EXPECT_FALSE(eosCopy.attributes.metadata);
  EXPECT_FALSE(*eosCopy.attributes.shared);
}

// Builds a report and reads it back through the message's own getters, after checking the bytes
// against the RTCP layout.
TEST(InterleavedMessage, SenderReportRoundTrip) {
  const uint64_t halfSecond = 1700000000ULL * 1000000ULL + 500000ULL;
  auto report = createRtcpSenderReport(1, 0xCAFEBABE, halfSecond, 90000, 0, 2);
  ASSERT_EQ(report->getSize(), 32u);
  const uint8_t* d = report->getData();
  EXPECT_EQ(d[0], '$');
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(d[3], 28);
  EXPECT_EQ(d[4], 0x80);
  EXPECT_EQ(d[5], 200);
  EXPECT_EQ(d[7], 6);
  // Bytes 16 to 19 are the NTP fraction, behind the prefix, the RTCP header with the SSRC, and the
  // NTP seconds. Half a second is 0x80000000.
  EXPECT_EQ(d[16], 0x80);
  EXPECT_EQ(d[17] | d[18] | d[19], 0);
  EXPECT_TRUE(report->isVideoRtcp());
  EXPECT_EQ(report->getNtpTime(), halfSecond);
  EXPECT_EQ(report->getTimestamp(), 90000u);

  // The fixed seed repeats the same times on every run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    // NTP seconds are 32-bit: times up to early 2036 read back.
    const uint64_t time = 1000000000ULL * 1000000ULL + random() % (1080000000ULL * 1000000ULL);
    auto r = createRtcpSenderReport(3, 1, time, 5, 0, 2);
    EXPECT_TRUE(r->isAudioRtcp());
    // Converting microseconds to a 32-bit fraction and back may lose one of them. The subtraction
    // is unsigned, so a time read back too late wraps to a huge value and fails as well.
    EXPECT_LE(time - r->getNtpTime(), 1u) << time;
  }
}

namespace {

// What replay remembers of a frame. It holds values and counts, no pointers, since the buffer
// behind the message changes with each chunk.
struct Seen {
  uint8_t channel;
  uint32_t size;
  uint32_t timestamp;
  bool rtp, key, start, end;
  size_t nals, aus;
  bool operator==(const Seen&) const = default;
};

// Feeds the bytes in chunks into a receive buffer, as a connection does.
std::vector<Seen> replay(const std::string& bytes, std::mt19937* random) {
  std::vector<Seen> seen;
  std::string buffer;
  size_t offset = 0;
  uint32_t previous[2] = {0, 0};
  // Kept while a frame is incomplete, so parsing resumes on the same object, and replaced after
  // each finished frame.
  auto message = std::make_shared<InterleavedMessage>();
  while (offset < bytes.size()) {
    // Without a generator the whole stream is one chunk; otherwise chunks of 1 to 1500 bytes cut
    // frames at arbitrary places, even inside the prefix.
    size_t chunk = random ? 1 + (*random)() % 1500 : bytes.size();
    chunk = std::min(chunk, bytes.size() - offset);
    buffer.append(bytes, offset, chunk);
    offset += chunk;
    uint64_t position = 0;
    // One chunk may finish several frames, so frames are taken until parse asks for more bytes.
    for (;;) {
      const int result = message->parse(position, reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size(),
                                        0, 2, previous[0], previous[1]);
      if (result == 1) break;
      EXPECT_EQ(result, 0);
      // EXPECT_EQ records the failure but does not stop, so the loop is left here; after an error
      // it might never end.
      if (result != 0) return seen;
      if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
      seen.push_back({message->getChannel(), message->getSize(), message->getTimestamp(), message->isRtp(),
                      message->isKeyframe(), message->isFrameStart(), message->isFrameEnd(),
                      message->getNalUnits().size(), message->getAudioFrames().size()});
      message = std::make_shared<InterleavedMessage>();
    }
    // Drops the finished frames and keeps the start of an incomplete one, which the next chunk is
    // appended to.
    buffer.erase(0, position);
  }
  // Leftover bytes would mean that the capture ends inside a frame or that parsing lost its place.
  EXPECT_TRUE(buffer.empty());
  return seen;
}

}  // namespace

TEST(InterleavedMessage, RandomChunksGiveTheSameFramesAsWhole) {
  const std::string bytes = readFile(capturePath(".bin"));
  // The lower bounds keep an empty or truncated capture from passing, as two empty results would
  // be equal.
  ASSERT_GT(bytes.size(), 10000u);
  const auto whole = replay(bytes, nullptr);
  ASSERT_GT(whole.size(), 100u);
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 random(seed);
    EXPECT_EQ(replay(bytes, &random), whole) << "seed " << seed;
  }
}

// The capture of a real RTSP server, read by us and by ffprobe.
TEST(InterleavedMessage, RealCaptureMatchesFfprobe) {
  rapidjson::Document probe;
  probe.Parse(readFile(capturePath(".ffprobe.json")).c_str());
  ASSERT_FALSE(probe.HasParseError());
  const auto& packets = probe["packets"];

  int keyframes = 0, videoFrames = 0, audioUnits = 0;
  uint64_t audioBytes = 0;
  std::string bytes = readFile(capturePath(".bin"));
  uint64_t position = 0;
  uint32_t previous[2] = {0, 0};
  while (position < bytes.size()) {
    InterleavedMessage m;
    // ASSERT_EQ ends the test at the first frame not taken; an incomplete one leaves the position
    // unchanged and would otherwise loop forever.
    ASSERT_EQ(m.parse(position, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 2, previous[0],
                      previous[1]),
              0);
    if (m.setsFrameTimestamp()) previous[m.getChannelIndex()] = m.getTimestamp();
    // A key frame is flagged on the packet that starts the picture, not on those that follow with
    // the same timestamp, so this counts pictures. Frame ends below count each picture once in the
    // same way.
    if (m.isVideoRtp() && m.isKeyframe()) ++keyframes;
    if (m.isVideoRtp() && m.isFrameEnd()) ++videoFrames;
    if (m.isAudioRtp()) {
      // One packet may carry several AAC units, and ffprobe counts units, so each is added by
      // itself, with its size without the AU headers.
      for (auto [offset, size] : m.getAudioFrames()) {
        ++audioUnits;
        audioBytes += size;
      }
    }
  }
  EXPECT_EQ(keyframes, packets["video"]["keyframes"].GetInt());
  EXPECT_EQ(videoFrames, packets["video"]["packets"].GetInt());
  EXPECT_EQ(audioUnits, packets["audio"]["packets"].GetInt());
  EXPECT_EQ(audioBytes, packets["audio"]["bytes"].GetUint64());
}
