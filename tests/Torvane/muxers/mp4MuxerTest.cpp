// The MP4 muxer and its two input stages: NAL units and AAC access units cut
// out of RTP packets, the box sequence of both modes, and a real camera
// capture muxed into files that ffprobe and ffmpeg read without errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../communication/rtpPackets.h"
#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "muxers/mp4Muxer.h"
#include "rtsp/sdp.h"
#include "../../support/testFiles.h"
#include "utils/runtimeError.h"

namespace {

using rtptest::Source;

const std::string kFixtures = std::string(QV_SOURCE_DIR) + "/tests/Torvane/rtp/fixtures/";
const std::string kSps("\x67\x42\xc0\x1e\xd9", 5);
const std::string kPps("\x68\xcb\x8c\xb2", 4);

std::string bytes(const H264Stream::StreamMsg& m) {
  return std::string(reinterpret_cast<const char*>(m.data.get()), m.size);
}
std::string bytes(const AACStream::StreamMsg& m) {
  return std::string(reinterpret_cast<const char*>(m.data.get()), m.size);
}
const std::string kStart("\0\0\0\1", 4);

// Fragmentation units: the unit's own header is rebuilt from the indicator's
// F and NRI bits and the type of the start fragment's FU header.
TEST(H264StreamTest, FragmentedUnitsBecomeOneNalUnitWithTheirHeaderRebuilt) {
  struct Case {
    const char* name;
    uint8_t indicator, startHeader;
    uint8_t expected;
  };
  const Case cases[] = {
      {"IDR, reference priority 3", 0x7c, 0x85, 0x65},
      {"non-IDR, reference priority 2", 0x5c, 0x81, 0x41},
      {"IDR, reference priority 1", 0x3c, 0x85, 0x25},
      {"data partition A, priority 3", 0x7c, 0x82, 0x62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source source;
    H264Stream stream(kSps, kPps);
    const uint8_t end = static_cast<uint8_t>((c.startHeader & 0x1F) | 0x40);
    const uint8_t middle = static_cast<uint8_t>(c.startHeader & 0x1F);
    EXPECT_TRUE(stream.process(*source.video(3000, {c.indicator, c.startHeader, 1, 2}, false)).empty());
    EXPECT_TRUE(stream.process(*source.video(3000, {c.indicator, middle, 3, 4}, false)).empty());
    EXPECT_TRUE(stream.process(*source.video(3000, {c.indicator, end, 5}, true)).empty());
    const auto samples = stream.process(*source.video(6600, rtptest::kSlice));
    ASSERT_EQ(samples.size(), 1u);
    // Parameter sets once, in front of the first unit.
    EXPECT_EQ(bytes(samples.front()), kStart + kSps + kStart + kPps + kStart +
                                          std::string(1, static_cast<char>(c.expected)) + "\1\2\3\4\5");
    EXPECT_EQ(samples.front().duration, 3600u);
  }
}

TEST(H264StreamTest, AggregatedUnitsGiveOneSampleEachWithThePictureDuration) {
  Source source;
  H264Stream stream(kSps, kPps);
  // STAP-A: an SPS (not stored as media) and two slices.
  const std::vector<uint8_t> stap = {0x78, 0, 2, 0x67, 0x42, 0, 3, 0x65, 0xaa, 0xbb, 0, 2, 0x65, 0xcc};
  EXPECT_TRUE(stream.process(*source.video(1000, stap)).empty());
  const auto samples = stream.process(*source.video(4000, rtptest::kSlice));
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(bytes(samples.front()), kStart + kSps + kStart + kPps + kStart + "\x65\xaa\xbb");
  EXPECT_EQ(bytes(samples.back()), kStart + "\x65\xcc");
  for (const auto& s : samples) EXPECT_EQ(s.duration, 3000u);
  // A single-unit picture comes one packet late.
  const auto next = stream.process(*source.video(7000, rtptest::kSlice));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(bytes(next.front()), kStart + std::string(rtptest::kSlice.begin(), rtptest::kSlice.end()));
}

TEST(AACStreamTest, AccessUnitsShareThePacketDuration) {
  Source source;
  AACStream stream;
  // Three units of 2, 3 and 1 bytes (13-bit sizes, 3-bit indices).
  const std::vector<uint8_t> three = {0x00, 0x30, 0x00, 0x10, 0x00, 0x18, 0x00, 0x08, 1, 2, 3, 4, 5, 6};
  EXPECT_TRUE(stream.process(*source.packet(rtptest::kAudio, 1000, true, three)).empty());
  const auto samples = stream.process(*source.audio(1000 + 3072));
  ASSERT_EQ(samples.size(), 3u);
  std::vector<std::string> got;
  for (const auto& s : samples) {
    EXPECT_EQ(s.duration, 1024u);
    got.push_back(bytes(s));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"\1\2", "\3\4\5", "\6"}));
}

// The boxes at the top level of an MP4 byte stream: (type, size).
std::vector<std::string> topBoxes(const std::string& file) {
  std::vector<std::string> types;
  size_t at = 0;
  while (at + 8 <= file.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at);
    const uint32_t size = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (size < 8) break;
    types.push_back(file.substr(at + 4, 4));
    at += size;
  }
  return types;
}

struct Collected {
  std::vector<std::string> pieces;
  int ends = 0;
  std::string all() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
};

const char kAvSdp[] =
    "v=0\r\ns=t\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg==\r\n"
    "a=control:trackID=1\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;config=1188\r\na=control:trackID=2\r\n";

std::unique_ptr<Mp4Muxer> muxerInto(Collected& c, bool fragmented, const std::string& sdpText = kAvSdp) {
  auto muxer = std::make_unique<Mp4Muxer>();
  muxer->init(fragmented, std::make_shared<Sdp>(sdpText), [&c](const std::string& b, bool end) {
    if (end) {
      ++c.ends;
      EXPECT_TRUE(b.empty());
    } else {
      c.pieces.push_back(b);
    }
  });
  return muxer;
}

TEST(Mp4MuxerTest, FragmentedStreamHoldsEarlyAudioAndWritesOneFragmentPerSample) {
  Collected c;
  auto muxer = muxerInto(c, true);
  ASSERT_EQ(c.pieces.size(), 1u);
  EXPECT_EQ(c.pieces[0].size(), 24u);
  EXPECT_EQ(c.pieces[0], std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24));
  Source source;
  // Audio before the first picture is written waits.
  muxer->writeMessage(*source.video(90000, rtptest::kIdr));
  muxer->writeMessage(*source.audio(1000));
  muxer->writeMessage(*source.audio(2024));
  EXPECT_EQ(c.pieces.size(), 1u);
  for (uint32_t i = 1; i <= 3; ++i) muxer->writeMessage(*source.video(90000 + 3600 * i, rtptest::kSlice));
  muxer->writeMessage(*source.audio(3048));
  InterleavedMessageContainer end;
  end.attributes.endOfStream = true;
  muxer->writeMessage(end);
  EXPECT_EQ(c.ends, 1);
  const auto boxes = topBoxes(c.all());
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0], "ftyp");
  EXPECT_EQ(boxes[1], "moov");
  for (size_t i = 2; i < boxes.size(); ++i) EXPECT_EQ(boxes[i], i % 2 == 0 ? "moof" : "mdat");
  // A closed muxer takes nothing more.
  EXPECT_THROW(
      {
        muxer->writeMessage(*source.video(90000 + 3600 * 5, rtptest::kSlice));
        muxer->writeMessage(*source.video(90000 + 3600 * 6, rtptest::kSlice));
      },
      RuntimeError);
}

TEST(Mp4MuxerTest, PlainFileEndsWithTheMovieBox) {
  Collected c;
  auto muxer = muxerInto(c, false);
  Source source;
  muxer->writeMessage(*source.video(90000, rtptest::kIdr));
  for (uint32_t i = 1; i <= 3; ++i) muxer->writeMessage(*source.video(90000 + 3600 * i, rtptest::kSlice));
  muxer->writeMessage(*source.audio(1000));
  muxer->writeMessage(*source.audio(2024));
  InterleavedMessageContainer end;
  end.attributes.endOfStream = true;
  muxer->writeMessage(end);
  const auto boxes = topBoxes(c.all());
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes.front(), "ftyp");
  EXPECT_EQ(boxes.back(), "moov");
  for (size_t i = 1; i + 1 < boxes.size(); ++i) EXPECT_EQ(boxes[i], "mdat");
  EXPECT_EQ(c.ends, 1);
}

TEST(Mp4MuxerTest, SliceBeforeAnyParameterSetFails) {
  Collected c;
  const std::string noSets =
      "v=0\r\ns=t\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
  auto muxer = muxerInto(c, true, noSets);
  Source source;
  try {
    muxer->writeMessage(*source.video(90000, rtptest::kIdr));
    muxer->writeMessage(*source.video(93600, rtptest::kSlice));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Mp4Muxer - mp4_h26x_write_nal failed");
  }
}

// The real capture of GStreamer's RTSP server, from its first key frame,
// muxed in both modes and read back by the real tools.
TEST(Mp4MuxerTest, CameraCaptureBecomesFilesThatPlayersDecode) {
  const std::string capture = tvtest::readFile(kFixtures + "rtspCapture.bin");
  const std::string sdp = tvtest::readFile(kFixtures + "rtspCapture.sdp");
  ASSERT_FALSE(capture.empty());
  char dir[] = "/tmp/tvmuxXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (bool fragmented : {false, true}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "plain");
    Collected c;
    auto muxer = muxerInto(c, fragmented, sdp);
    uint64_t position = 0;
    uint32_t previous[2] = {0, 0};
    bool started = false;
    int pictures = 0;
    for (;;) {
      auto message = std::make_shared<InterleavedMessage>();
      const int r = message->parse(position, reinterpret_cast<const uint8_t*>(capture.data()), capture.size(),
                                   0, 2, previous[0], previous[1]);
      if (r != InterleavedMessage::ParseOk) break;
      if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
      started = started || message->isKeyframe();
      if (!started) continue;
      if (message->isVideoRtp() && message->isFrameEnd()) ++pictures;
      muxer->writeMessage(InterleavedMessageContainer(message));
    }
    InterleavedMessageContainer end;
    end.attributes.endOfStream = true;
    muxer->writeMessage(end);
    const std::string file = std::string(dir) + (fragmented ? "/f.mp4" : "/p.mp4");
    std::ofstream(file, std::ios::binary) << c.all();

    std::string out;
    FILE* pipe = popen(("ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,nb_read_frames "
                        "-of csv=p=0 '" + file + "' 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    int frames = 0;
    const size_t h264 = out.find("h264,640,360,");
    ASSERT_NE(h264, std::string::npos) << out;
    frames = std::atoi(out.c_str() + h264 + 13);
    // Each input keeps its last packet back: the last picture is not written.
    EXPECT_GE(frames, pictures - 1) << out;
    EXPECT_NE(out.find("aac,"), std::string::npos) << out;
    out.clear();
    pipe = popen(("ffmpeg -nostdin -v error -i '" + file + "' -f null - 2>&1").c_str(), "r");
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(out, "") << "decoding reported errors";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
