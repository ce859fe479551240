// The MP4 muxer and its two input stages: NAL units and AAC access units cut
// out of RTP packets, the box sequence of both modes, and a real camera
// capture muxed into files that ffprobe and ffmpeg read without errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../communication/rtpPackets.h"
#include "muxers/aacStream.h"
#include "muxers/h264Stream.h"
#include "mp4writer/mp4Writer.h"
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
    // A picture goes out once the one after it has begun.
    EXPECT_TRUE(stream.process(*source.video(6600, rtptest::kSlice)).empty());
    const auto samples = stream.process(*source.video(10200, rtptest::kSlice));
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
  // STAP-A: an SPS (handed on as a unit of its own, for the writer to keep)
  // and two slices.
  const std::vector<uint8_t> stap = {0x78, 0, 2, 0x67, 0x42, 0, 3, 0x65, 0xaa, 0xbb, 0, 2, 0x65, 0xcc};
  EXPECT_TRUE(stream.process(*source.video(1000, stap)).empty());
  EXPECT_TRUE(stream.process(*source.video(4000, rtptest::kSlice)).empty());
  const auto samples = stream.process(*source.video(7000, rtptest::kSlice));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(bytes(samples.front()), kStart + "\x67\x42");
  EXPECT_EQ(bytes(*std::next(samples.begin())), kStart + kSps + kStart + kPps + kStart + "\x65\xaa\xbb");
  EXPECT_EQ(bytes(samples.back()), kStart + "\x65\xcc");
  for (const auto& s : samples) EXPECT_EQ(s.duration, 3000u);
  // A single-unit picture comes once the picture after it has begun.
  const auto next = stream.process(*source.video(10000, rtptest::kSlice));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(bytes(next.front()), kStart + std::string(rtptest::kSlice.begin(), rtptest::kSlice.end()));
}

// Pictures in decode order with their presentation times (in frames of 3600
// ticks): decode times rise by exactly one frame once the reorder depth is
// known, and a picture is then never decoded after it is presented.
TEST(DecodeTimelineTest, DecodeTimesOfPicturesSentInDecodeOrder) {
  struct Case {
    const char* name;
    std::vector<int> frames;  // presentation time of each picture, in arrival order
    size_t depth;             // reorder depth learnt
    size_t settled;           // from this picture on: steps of one frame, decoded no later than presented
  };
  const Case cases[] = {
      {"no B-frames", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 0},
      {"one B-frame between references", {0, 2, 1, 4, 3, 6, 5, 8, 7, 10, 9}, 1, 4},
      {"B-frames as references (libx264's default)",
       {0, 4, 2, 1, 3, 8, 6, 5, 7, 12, 10, 9, 11, 16, 14, 13, 15}, 2, 8},
      {"two B-frames without pyramid", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11}, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeTimeline timeline;
    const uint32_t base = 0xFFFFF000u;  // across a wrap of the 32-bit timestamp
    std::vector<DecodeTimeline::Times> times;
    for (int f : c.frames)
      if (const auto t = timeline.next(base + static_cast<uint32_t>(f) * 3600)) times.push_back(*t);
    EXPECT_EQ(timeline.reorderDepth(), c.depth);
    ASSERT_EQ(times.size() + 1, c.frames.size()) << "the last waits for its successor";
    times.push_back(*timeline.flush());
    EXPECT_EQ(times[0].decode, 0);
    for (size_t i = 0; i < times.size(); ++i) {
      EXPECT_EQ(times[i].presentation, c.frames[i] * 3600) << i;
      // The next picture is known when a picture gets its times: no decode
      // time ever lies after the presentation.
      EXPECT_LE(times[i].decode, times[i].presentation) << i;
      if (i > 0) {
        EXPECT_GT(times[i].decode, times[i - 1].decode) << i;
      }
      if (i > c.settled) {
        EXPECT_EQ(times[i].decode - times[i - 1].decode, 3600) << i;
        EXPECT_LE(times[i].decode, times[i].presentation) << i;
      }
    }
  }
}

TEST(DecodeTimelineTest, AClockStepBackGoesOnAfterTheLatestTime) {
  DecodeTimeline timeline;
  timeline.next(900000);
  timeline.next(903600);
  timeline.next(100000);  // the source's clock went back by 9 s
  const auto stepped = timeline.next(103600);
  ASSERT_TRUE(stepped);
  EXPECT_EQ(stepped->presentation, 3601);
  EXPECT_EQ(stepped->decode, 3601);
  EXPECT_EQ(timeline.reorderDepth(), 0u);
  EXPECT_EQ(timeline.flush()->presentation, 3601 + 3600);
}

// A picture of more fragments than the writer's bound is dropped whole; the
// stream goes on at the next key frame, and the fragments are joined in place.
TEST(H264StreamTest, APictureBeyondTheBoundIsDroppedUntilTheNextKeyFrame) {
  Source source;
  H264Stream stream(kSps, kPps);
  const std::vector<uint8_t> chunk(60000, 0x5a);
  auto fragment = [&](uint8_t header) {
    std::vector<uint8_t> p = {0x7c, header};
    p.insert(p.end(), chunk.begin(), chunk.end());
    return p;
  };
  size_t written = 0;
  auto picture = [&](uint32_t ts, uint8_t type, size_t fragments) {
    for (size_t i = 0; i < fragments; ++i) {
      const uint8_t header = static_cast<uint8_t>(type | (i == 0 ? 0x80 : 0) | (i + 1 == fragments ? 0x40 : 0));
      for (const auto& sample : stream.process(*source.video(ts, fragment(header), i + 1 == fragments)))
        written += sample.size;
    }
  };
  // A picture goes out once the one after the next has begun.
  picture(3600, 5, 3);
  picture(7200, 1, 150);  // 9 MB
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(stream.getDroppedPictures(), 1u);
  picture(10800, 1, 2);  // refers to the dropped picture: not written either
  EXPECT_EQ(written, kSps.size() + kPps.size() + 12 + 1 + 3 * 60000) << "the key frame";
  written = 0;
  picture(14400, 5, 2);
  picture(18000, 1, 2);
  picture(21600, 1, 2);
  EXPECT_EQ(written, 4 + 1 + 2 * 60000) << "only the next key frame";
  EXPECT_EQ(stream.getDroppedPictures(), 1u);
  // Exactly at the bound a picture still goes through.
  written = 0;
  const size_t fragments = (H264Stream::kMaxPictureBytes - 5) / 60000;
  picture(25200, 1, fragments);
  picture(28800, 1, 1);
  picture(32400, 1, 1);
  EXPECT_EQ(written, 2 * (4 + 1 + 2 * 60000) + (4 + 1 + fragments * 60000));
  EXPECT_EQ(stream.getDroppedPictures(), 1u);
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
        muxer->writeMessage(*source.video(90000 + 3600 * 7, rtptest::kSlice));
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

// The fragments of a fragmented MP4 byte stream: (track id, decode time of
// its sample), as the writer lays out one movie fragment per sample.
std::vector<std::pair<uint32_t, uint64_t>> fragmentTimes(const std::string& file) {
  const auto u32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (size_t at = 0; at + 8 <= file.size();) {
    const uint32_t size = u32(at);
    if (size < 8 || at + size > file.size()) break;
    // moof, mfhd (16), traf head (8), tfhd (16: track id last), tfdt (20: 64-bit time last)
    if (file.compare(at + 4, 4, "moof") == 0 && size >= 68)
      out.emplace_back(u32(at + 44), (uint64_t(u32(at + 60)) << 32) | u32(at + 64));
    at += size;
  }
  return out;
}

std::shared_ptr<InterleavedMessageContainer> at(std::shared_ptr<InterleavedMessageContainer> packet, uint64_t time) {
  packet->attributes.time = time;
  return packet;
}

// Fragmented, before both media have sender reports: the sound starts where
// its first packet arrived after the first picture (wall times), sound that
// arrived before the first picture is dropped, and media further apart than
// the bound are not lined up (their times are unrelated).
TEST(Mp4MuxerTest, BeforeBothSenderReportsTheSoundStartsByItsArrival) {
  const uint64_t wall = 1700000000000000;
  struct Case {
    const char* name;
    bool videoReport;                  // the video's report alone is known
    std::vector<int64_t> soundAfterUs;  // arrival of each sound packet after the first picture
    uint64_t startTicks;               // the sound track's first decode time (48 kHz)
    size_t soundSamples;
  };
  const Case cases[] = {
      {"no report, sound 200 ms after the picture", false, {200000, 221333, 242667}, 9600, 3},
      {"the video's report alone", true, {200000, 221333, 242667}, 9600, 3},
      {"sound from before the picture dropped", false, {-100000, 300000, 321333}, 14400, 2},
      {"eleven seconds apart: not lined up", false, {11000000, 11021333, 11042667}, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    auto muxer = muxerInto(out, true);
    Source source;
    if (c.videoReport) muxer->writeMessage(*Source::report(1, 90000, wall));
    for (uint32_t i = 0; i < 4; ++i)
      muxer->writeMessage(*at(source.video(90000 + 3600 * i, i == 0 ? rtptest::kIdr : rtptest::kSlice), wall + 40000 * i));
    uint32_t rtp = 5000;
    for (int64_t after : c.soundAfterUs) {
      muxer->writeMessage(*at(source.audio(rtp), static_cast<uint64_t>(static_cast<int64_t>(wall) + after)));
      rtp += 1024;
    }
    InterleavedMessageContainer end;
    end.attributes.endOfStream = true;
    muxer->writeMessage(end);
    std::vector<uint64_t> sound;
    for (const auto& [track, time] : fragmentTimes(out.all()))
      if (track == 2) sound.push_back(time);
    ASSERT_EQ(sound.size(), c.soundSamples);
    EXPECT_EQ(sound.front(), c.startTicks);
  }
}

// Fragmented: a video sender report that places the pictures elsewhere
// against the sound re-maps them (a switcher's next source), but not one that
// lies further off than the bound of the sound's start: the source's clock
// gone wrong is not followed an hour away.
TEST(Mp4MuxerTest, AVideoReportIsFollowedOnlyWithinTheBound) {
  const uint64_t wall = 1700000000000000;
  struct Case {
    const char* name;
    int64_t reportOffUs;  // how far the new video report lies from the media's own clock
    bool followed;
  };
  const Case cases[] = {{"two seconds off", 2000000, true}, {"an hour off", 3600000000ll, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collected out;
    auto muxer = muxerInto(out, true);
    Source source;
    muxer->writeMessage(*Source::report(1, 90000, wall));
    muxer->writeMessage(*Source::report(3, 5000, wall));
    for (uint32_t i = 0; i < 40; ++i) {
      if (i == 20)
        muxer->writeMessage(*Source::report(1, 90000 + 3600 * i,
                                            static_cast<uint64_t>(static_cast<int64_t>(wall + 40000 * i) + c.reportOffUs)));
      muxer->writeMessage(*at(source.video(90000 + 3600 * i, i % 10 == 0 ? rtptest::kIdr : rtptest::kSlice),
                              wall + 40000 * i));
      muxer->writeMessage(*at(source.audio(5000 + 1920 * i), wall + 40000 * i));
    }
    InterleavedMessageContainer end;
    end.attributes.endOfStream = true;
    muxer->writeMessage(end);
    uint64_t videoEnd = 0, soundEnd = 0;
    for (const auto& [track, time] : fragmentTimes(out.all())) (track == 1 ? videoEnd : soundEnd) = time;
    // 1.6 s of both; a re-map moves the pictures by the report's offset.
    EXPECT_NEAR(static_cast<double>(soundEnd) / 48000, 1.56, 0.05);
    const double expected = 1.56 + (c.followed ? static_cast<double>(c.reportOffUs) / 1e6 : 0);
    EXPECT_NEAR(static_cast<double>(videoEnd) / 90000, expected, 0.1);
  }
}

// Fragmented: audio before the first video fragment is held, but not beyond
// its bounds (packets, bytes) when video stops after its first key frame.
TEST(Mp4MuxerTest, EarlyAudioHeldForTheFirstFragmentIsBounded) {
  // RTP payloads of one AAC access unit: small ones meet the packet bound
  // first, large ones the byte bound.
  for (const uint16_t unit : {uint16_t(4), uint16_t(8000)}) {
    SCOPED_TRACE(unit);
    std::vector<uint8_t> payload = {0x00, 0x10, static_cast<uint8_t>(unit >> 5), static_cast<uint8_t>(unit << 3)};
    payload.resize(4 + unit, 0x21);
    Collected c;
    auto muxer = muxerInto(c, true);
    Source source;
    muxer->writeMessage(*source.video(90000, rtptest::kIdr));
    size_t packetBytes = 0;
    for (uint32_t i = 0; i < 20000; ++i) {
      auto audio = source.packet(rtptest::kAudio, 1000 + 1024 * i, true, payload);
      packetBytes = audio->message->getSize();
      muxer->writeMessage(*audio);
    }
    const size_t held = std::min(Mp4Muxer::kMaxPendingAudio, Mp4Muxer::kMaxPendingAudioBytes / packetBytes);
    EXPECT_EQ(muxer->getPendingAudioCount(), held);
    EXPECT_EQ(c.pieces.size(), 1u);
    // Video comes back: the first fragment, then the held (latest) audio.
    muxer->writeMessage(*source.video(93600, rtptest::kSlice));
    muxer->writeMessage(*source.video(97200, rtptest::kSlice));
    muxer->writeMessage(*source.video(100800, rtptest::kSlice));
    muxer->writeMessage(*source.packet(rtptest::kAudio, 1000 + 1024 * 20000, true, payload));
    EXPECT_EQ(muxer->getPendingAudioCount(), 0u);
    const auto boxes = topBoxes(c.all());
    // The video input keeps two pictures back (a picture's decode time waits
    // for the next), the audio input one packet, and the writer one sample per
    // track: one picture and all but one of the held audio packets are out.
    EXPECT_EQ(boxes.size(), 2u + 2u * (1 + held - 1));
  }
}

// The writer's own rules, through its H.264 entry: the slices of one picture
// (a slice whose first_mb_in_slice is not 0 continues the one before) become
// one sample, and one picture is bounded at 8 MiB.
struct KitFile {
  std::string bytes;
  static int write(int64_t, const void* data, size_t size, void* token) {
    static_cast<KitFile*>(token)->bytes.append(static_cast<const char*>(data), size);
    return 0;
  }
};

// The payload of the first box of a type anywhere in an MP4 byte text.
std::string findBox(const std::string& file, const std::string& type) {
  const size_t at = file.find(type);
  if (at == std::string::npos || at < 4) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(file.data() + at - 4);
  const uint32_t size = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  return file.substr(at + 4, size - 8);
}
uint32_t be32(const std::string& s, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at);
  return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

TEST(Mp4WriterTest, SlicesOfOnePictureBecomeOneSample) {
  KitFile file;
  Mp4Writer* kit = mp4WriterOpen(1, 0, &file, &KitFile::write);
  mp4_h26x_writer_t writer;
  ASSERT_EQ(mp4_h26x_write_init(&writer, kit, 640, 360, 0), 0);
  const std::string sets = kStart + kSps + kStart + kPps;
  const std::string first = kStart + std::string("\x65\x88\x84\x00", 4);       // first_mb_in_slice 0
  const std::string second = kStart + std::string("\x65\x42\x11\x22\x33", 5);  // first_mb_in_slice 1
  const std::string next = kStart + std::string("\x41\x9a\x02", 3);
  auto put = [&](const std::string& annexB, int offset = 0) {
    return mp4_h26x_write_nal(&writer, reinterpret_cast<const unsigned char*>(annexB.data()),
                              static_cast<int>(annexB.size()), 3600, offset);
  };
  ASSERT_EQ(put(sets + first), 0);
  ASSERT_EQ(put(second), 0);
  ASSERT_EQ(put(next, 7200), 0);
  ASSERT_EQ(put(next, -3600), 0);
  mp4_h26x_write_close(&writer);
  ASSERT_EQ(mp4WriterClose(kit), 0);
  const std::string stsz = findBox(file.bytes, "stsz");
  ASSERT_GE(stsz.size(), 12u);
  ASSERT_EQ(be32(stsz, 8), 3u) << "three pictures";
  EXPECT_EQ(be32(stsz, 12), (4 + 4) + (4 + 5)) << "both slices, each with its length";
  EXPECT_EQ(be32(stsz, 16), 4u + 3);
  // Composition offsets: signed, run-length coded (0, 7200, -3600).
  const std::string ctts = findBox(file.bytes, "ctts");
  ASSERT_EQ(ctts.size(), 8u + 3 * 8);
  EXPECT_EQ(ctts[0], 1) << "version 1: a negative offset";
  EXPECT_EQ(be32(ctts, 4), 3u);
  EXPECT_EQ(static_cast<int32_t>(be32(ctts, 12)), 0);
  EXPECT_EQ(static_cast<int32_t>(be32(ctts, 20)), 7200);
  EXPECT_EQ(static_cast<int32_t>(be32(ctts, 28)), -3600);
}

TEST(Mp4WriterTest, OnePictureIsBoundedAtEightMebibytes) {
  struct Case {
    const char* name;
    size_t firstSlice, secondSlice;
    int expected;  // of the second slice's write
  };
  const size_t mib = 1024 * 1024;
  const Case cases[] = {
      {"within", 4 * mib, 4 * mib - 16, 0},
      {"past it by the second slice", 5 * mib, 4 * mib, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitFile file;
    Mp4Writer* kit = mp4WriterOpen(0, 1, &file, &KitFile::write);
    mp4_h26x_writer_t writer;
    ASSERT_EQ(mp4_h26x_write_init(&writer, kit, 640, 360, 0), 0);
    std::string first = kStart + kSps + kStart + kPps + kStart + "\x65\x88" + std::string(c.firstSlice - 2, '\x11');
    std::string second = kStart + "\x65\x42" + std::string(c.secondSlice - 2, '\x22');
    EXPECT_EQ(mp4_h26x_write_nal(&writer, reinterpret_cast<const unsigned char*>(first.data()),
                                 static_cast<int>(first.size()), 3600),
              0);
    EXPECT_EQ(mp4_h26x_write_nal(&writer, reinterpret_cast<const unsigned char*>(second.data()),
                                 static_cast<int>(second.size()), 3600),
              c.expected);
    mp4_h26x_write_close(&writer);
    mp4WriterClose(kit);
  }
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
    muxer->writeMessage(*source.video(97200, rtptest::kSlice));
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Mp4Muxer - mp4_h26x_write_nal failed");
  }
}

// Packets of a capture, parsed as the RTSP client classifies them, from its
// first key frame on.
std::vector<std::shared_ptr<InterleavedMessage>> capturePackets(const std::string& capture) {
  std::vector<std::shared_ptr<InterleavedMessage>> packets;
  uint64_t position = 0;
  uint32_t previous[2] = {0, 0};
  bool started = false;
  for (;;) {
    auto message = std::make_shared<InterleavedMessage>();
    const int r = message->parse(position, reinterpret_cast<const uint8_t*>(capture.data()), capture.size(),
                                 0, 2, previous[0], previous[1]);
    if (r != InterleavedMessage::ParseOk) break;
    if (message->setsFrameTimestamp()) previous[message->getChannelIndex()] = message->getTimestamp();
    started = started || message->isKeyframe();
    if (started) packets.push_back(message);
  }
  return packets;
}

std::string runTool(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int s = pclose(pipe);
  if (status) *status = s;
  return out;
}

// Real captures of GStreamer's RTSP server, from their first key frame,
// muxed in both modes and read back by the real tools: one without B-frames,
// and one encoded as libx264 does by default (B-frames used as references,
// pictures sent up to two places ahead of their presentation).
TEST(Mp4MuxerTest, CameraCapturesBecomeFilesThatPlayersDecode) {
  char dir[] = "/tmp/tvmuxXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const char* fixture : {"rtspCapture", "rtspBframes"}) {
    const std::string capture = tvtest::readFile(kFixtures + fixture + ".bin");
    const std::string sdp = tvtest::readFile(kFixtures + fixture + ".sdp");
    ASSERT_FALSE(capture.empty()) << fixture;
    const auto packets = capturePackets(capture);
    // The presentation times of the pictures, as the source stamped them.
    std::vector<uint32_t> stamps;
    int sounds = 0;  // AAC frames
    for (const auto& p : packets) {
      if (p->isVideoRtp() && p->isFrameEnd()) stamps.push_back(p->getTimestamp());
      if (p->isAudioRtp()) sounds += static_cast<int>(p->getAudioFrames().size());
    }
    const int pictures = static_cast<int>(stamps.size());
    for (bool fragmented : {false, true}) {
      SCOPED_TRACE(std::string(fixture) + (fragmented ? ", fragmented" : ", plain"));
      Collected c;
      auto muxer = muxerInto(c, fragmented, sdp);
      for (const auto& message : packets) muxer->writeMessage(InterleavedMessageContainer(message));
      InterleavedMessageContainer end;
      end.attributes.endOfStream = true;
      muxer->writeMessage(end);
      const std::string file = std::string(dir) + "/" + fixture + (fragmented ? "-f.mp4" : "-p.mp4");
      std::ofstream(file, std::ios::binary) << c.all();

      int status = 0;
      std::string out = runTool("ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" + file + "'",
                                &status);
      EXPECT_EQ(status, 0) << out;
      const size_t h264 = out.find("h264,640,360,");
      ASSERT_NE(h264, std::string::npos) << out;
      // The end of the stream is written whole: every picture and every sound frame.
      EXPECT_GE(std::atoi(out.c_str() + h264 + 13), pictures - 1) << out;
      EXPECT_EQ(std::atoi(out.c_str() + h264 + 13), pictures) << out;
      const size_t aac = out.find("aac,");
      ASSERT_NE(aac, std::string::npos) << out;
      EXPECT_EQ(std::atoi(out.c_str() + out.find_last_of(',', out.find('\n', aac)) + 1), sounds) << out;
      out = runTool("ffmpeg -nostdin -v error -i '" + file + "' -f null -", &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out, "") << "decoding reported errors";

      // Decode times rise, and every picture is presented at the time its
      // source gave it (from the first picture on, at 90 kHz).
      out = runTool("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" + file + "'");
      std::vector<int64_t> presented;
      int64_t lastDecode = INT64_MIN;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        long long pts = 0, dts = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts), 2) << line;
        EXPECT_GT(dts, lastDecode) << line;
        lastDecode = dts;
        presented.push_back(pts);
      }
      ASSERT_GE(static_cast<int>(presented.size()), pictures - 1);
      for (size_t i = 1; i < presented.size(); ++i)
        EXPECT_EQ(presented[i] - presented[0], static_cast<int64_t>(static_cast<uint32_t>(stamps[i] - stamps[0])))
            << "picture " << i;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
