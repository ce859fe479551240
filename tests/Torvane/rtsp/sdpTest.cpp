/*
 * Checks reading and rewriting of session descriptions, and the H.264 and AAC details derived from
 * them. Sdp keeps the text and answers queries from it; the rewrite tests therefore look at both
 * the text and the getters, since an answer read earlier must not hide a later change. Further
 * tests take the bit readers and the audio config builder on their own, compare two descriptions
 * through the log they produce, and match a captured description against ffprobe's output.
 */
#include "rtsp/sdp.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sdpCases.h"
#include "spsCases.h"
#include "utils/httpAuth.h"
#include "utils/runtimeError.h"
#include "../../support/testFiles.h"

namespace {

using tvtest::readFile;

// Returns the message so that one comparison checks both that the call threw and what it said.
// Only RuntimeError is caught; another exception type leaves the helper and fails the test.
std::string expectThrow(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST(Sdp, TableOfDescriptions) {
  for (const auto& c : sdp_cases::cases()) {
    SCOPED_TRACE(c.name);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the caches
      Sdp sdp(c.text);
      EXPECT_EQ(sdp.getVideoControl(), c.videoControl);
      EXPECT_EQ(sdp.getAudioControl(), c.audioControl);
      // A channel counts as present when a control was found for it, not merely when it has a
      // media line.
      EXPECT_EQ(sdp.hasChannel(1), !c.videoControl.empty());
      EXPECT_EQ(sdp.hasChannel(2), !c.audioControl.empty());
      EXPECT_EQ(sdp.getVideoPayloadType(), c.videoPayloadType);
      EXPECT_EQ(sdp.getPayloadType(2), c.audioPayloadType);
      EXPECT_EQ(sdp.getVideoSampleInfo(), c.videoSample);
      EXPECT_EQ(sdp.getSampleInfo(2), c.audioSample);
      EXPECT_EQ(sdp.getSpropParameterSets(), c.sprop);
      EXPECT_EQ(sdp.getPacketizationMode(), c.packetizationMode);
      EXPECT_EQ(sdp.getAudioProfileLevelId(), c.audioProfileLevelId);
      EXPECT_EQ(sdp.getAudioBitrate(), c.audioBitrate);
      EXPECT_EQ(sdp.getAudioObjectType(), c.audioObjectType);
      EXPECT_EQ(sdp.getVideoResolution(), c.resolution);
      const H264Profile profile = sdp.getH264Profile();
      EXPECT_EQ(profile.profileIdc, c.profileIdc);
      EXPECT_EQ(profile.constraints, c.constraints);
      EXPECT_EQ(profile.levelIdc, c.levelIdc);
      EXPECT_EQ(streamListJson(sdp), c.streamList);
      EXPECT_EQ(sdp.getText(), c.text);  // queries never change the text
    }
  }
}

// The audio section ends the text without CR LF, and the returned section must have it added, so
// callers can treat the last section like the others. A missing section gives an empty string,
// while an invalid channel throws.
TEST(Sdp, MediaSectionsAlwaysEndWithCrLf) {
  using namespace sdp_cases;
  const std::string text = session() + video() + "m=audio 0 RTP/AVP 0\r\na=control:x";
  EXPECT_EQ(getMediaSection(text, 1), video());
  EXPECT_EQ(getMediaSection(text, 2), "m=audio 0 RTP/AVP 0\r\na=control:x\r\n");
  EXPECT_EQ(getMediaSection(session(), 1), "");
  EXPECT_EQ(getChannelSection(text, 2), getMediaSection(text, 2));
  EXPECT_EQ(expectThrow([&] { getChannelSection(text, 0); }),
            "SDP: Get channel control part for invalid channel: unknown");
}

// Queries for one track accept only 1 and 2. hasChannel and setControl report the same "Get
// control" text as getControl, and the number is shown through trackTypeName, which is why -1
// appears as "av".
TEST(Sdp, InvalidChannelsThrow) {
  Sdp sdp(sdp_cases::session() + sdp_cases::video());
  EXPECT_EQ(expectThrow([&] { sdp.getControl(3); }), "SDP: Get control for invalid channel: unknown");
  EXPECT_EQ(expectThrow([&] { sdp.hasChannel(-1); }), "SDP: Get control for invalid channel: av");
  EXPECT_EQ(expectThrow([&] { sdp.setControl(0, "x"); }), "SDP: Get control for invalid channel: unknown");
  EXPECT_EQ(expectThrow([&] { sdp.getPayloadType(4); }), "SDP: Get payload type for invalid channel: unknown");
  EXPECT_EQ(expectThrow([&] { sdp.getSampleInfo(3); }), "SDP: Get sample info for invalid channel: unknown");
}

// The two directions are not inverses: "av" becomes 3, but 3 has no single name and -1 is the one
// named "av". trackTypeListName reads its argument as a mask, so 3 = 1 + 2 lists both tracks.
// Names are matched with case.
TEST(Sdp, TrackTypeNames) {
  EXPECT_EQ(trackTypeFromName("av"), 3);
  EXPECT_EQ(trackTypeFromName("video"), 1);
  EXPECT_EQ(trackTypeFromName("audio"), 2);
  EXPECT_EQ(trackTypeFromName("Video"), 0);
  EXPECT_EQ(trackTypeName(3), "unknown");
  EXPECT_EQ(trackTypeName(-1), "av");
  EXPECT_EQ(trackTypeName(0), "unknown");
  EXPECT_EQ(trackTypeListName(2), "audio");
  EXPECT_EQ(trackTypeListName(3), "video, audio");
  EXPECT_EQ(trackTypeListName(0), "");
}

TEST(Sdp, SetControlRewritesTextAndCache) {
  using namespace sdp_cases;
  Sdp sdp(session() + video() + audio());
  // Reading first means the getter has already answered once, so the next check shows that
  // setControl replaces that answer as well as the text.
  EXPECT_EQ(sdp.getControl(1), "trackID=1");
  sdp.setControl(1, "rtsp://host/stream/track1");
  EXPECT_EQ(sdp.getControl(1), "rtsp://host/stream/track1");
  EXPECT_NE(sdp.getText().find("a=control:rtsp://host/stream/track1\r\n"), std::string::npos);
  // Not read before: read afresh from the rewritten text.
  sdp.setControl(2, "a2");
  EXPECT_EQ(sdp.getAudioControl(), "a2");
  // A copy carries the rewritten control in its text.
  Sdp copy(sdp);
  EXPECT_EQ(copy.getVideoControl(), "rtsp://host/stream/track1");
  // No such track: nothing changes.
  Sdp noAudio(session() + video());
  noAudio.setControl(2, "x");
  EXPECT_EQ(noAudio.getText(), session() + video());
}

// Both sections contain a profile-level-id and the video one comes first, so the rewrite has to be
// confined to the audio section. Without an audio track the text stays the same and the getter
// still returns -1.
TEST(Sdp, AudioProfileLevelIdRewrite) {
  using namespace sdp_cases;
  Sdp sdp(session() + video() + audio());
  sdp.setAudioProfileLevelId(15);
  EXPECT_EQ(sdp.getAudioProfileLevelId(), 15);
  EXPECT_NE(sdp.getText().find("a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408"),
            std::string::npos);
  EXPECT_NE(sdp.getText().find("profile-level-id=42E01F"), std::string::npos);  // video untouched
  Sdp videoOnly(session() + video());
  videoOnly.setAudioProfileLevelId(15);
  EXPECT_EQ(videoOnly.getText(), session() + video());
  EXPECT_EQ(videoOnly.getAudioProfileLevelId(), -1);
}

TEST(Sdp, ReplaceRange) {
  using namespace sdp_cases;
  Sdp sdp(session() + video());
  sdp.replaceRange("npt=0-");
  std::string expected = session() + video();
  // The 18 characters are the whole "a=range:npt=0-12.5", 8 for the prefix and 10 for the value.
  expected.replace(expected.find("a=range:npt=0-12.5"), 18, "a=range:npt=0-");
  EXPECT_EQ(sdp.getText(), expected);
  // Without a range line nothing is added; the call only replaces.
  Sdp noRange("v=0\r\nm=video 0 RTP/AVP 96\r\n");
  noRange.replaceRange("npt=0-");
  EXPECT_EQ(noRange.getText(), "v=0\r\nm=video 0 RTP/AVP 96\r\n");
}

// The argument is a mask of tracks to keep, with 1 for video and 2 for audio. The session part
// stays even when the mask is 0.
TEST(Sdp, FilterTracks) {
  using namespace sdp_cases;
  const std::string both = session() + video() + audio();
  const std::string sessionPart = session().substr(0, session().size() - 2);
  {
    Sdp sdp(both);
    sdp.filterTracks(1);
    // Pieces are cut at "\r\nm=", so the kept last section ends without its CR LF.
    EXPECT_EQ(sdp.getText(), session() + video().substr(0, video().size() - 2));
    EXPECT_EQ(sdp.getAudioControl(), "");
    EXPECT_EQ(sdp.getVideoControl(), "trackID=1");
  }
  {
    Sdp sdp(both);
    sdp.filterTracks(0);
    EXPECT_EQ(sdp.getText(), sessionPart);
  }
  {
    Sdp sdp(session() + video() + audio("") + "m=application 0 RTP/AVP 107\r\na=control:data\r\n");
    // The profile is read before and after filtering, to show that dropping other tracks doesn't
    // disturb the video answers.
    EXPECT_EQ(sdp.getH264Profile().profileIdc, 66u);
    sdp.filterTracks(3);  // audio without rtpmap and the data track are dropped
    EXPECT_EQ(sdp.getText().find("m=audio"), std::string::npos);
    EXPECT_EQ(sdp.getText().find("m=application"), std::string::npos);
    EXPECT_EQ(sdp.getAudioControl(), "");
    EXPECT_EQ(sdp.getH264Profile().profileIdc, 66u);
  }
}

TEST(Sdp, CachesFollowTheirRules) {
  using namespace sdp_cases;
  Sdp sdp(session() + video() + audio());
  // The first parameter set is 40 base64 characters without padding, which decode to 40 / 4 * 3 =
  // 30 bytes.
  EXPECT_EQ(sdp.getSps().size(), 30u);
  EXPECT_EQ(sdp.getPps(), std::string("\x68\xEF\x3C\xB0", 4));
  EXPECT_EQ(sdp.getSps()[0], 0x67);
  // After the reset the resolution has to be worked out from the text again.
  sdp.resetCache();
  EXPECT_EQ(sdp.getVideoResolution(), std::make_pair(640u, 360u));
  // Copy assignment takes the text and starts with empty caches.
  Sdp other(session());
  other = sdp;
  EXPECT_EQ(other.getText(), sdp.getText());
  EXPECT_EQ(other.getAudioControl(), "trackID=2");
}

// Each SPS takes three routes that must agree: raw bytes, base64 text given to the reader, and a
// full description whose only parameter set it is.
TEST(Sdp, SpsTable) {
  for (const auto& c : sps_cases::cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SpsBitReader::fromBytes(c.bytes).parseResolution(), std::make_pair(c.width, c.height));
    EXPECT_EQ(SpsBitReader(base64Encode(c.bytes)).parseResolution(), std::make_pair(c.width, c.height));
    // Through the description, as a single sprop element.
    Sdp sdp("m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=" + base64Encode(c.bytes) + "\r\n");
    EXPECT_EQ(sdp.getVideoResolution(), std::make_pair(c.width, c.height));
  }
}

TEST(Sdp, ExpGolombReads) {
  // 1 -> 0; 010 -> 1; 011 -> 2; 00100 -> 3; then se: 010 -> +1, 011 -> -1
  auto reader = SpsBitReader::fromBytes(std::string("\xA6\x44\xC0", 3));
  EXPECT_EQ(reader.readUnsignedExpGolomb(), 0u);
  EXPECT_EQ(reader.readUnsignedExpGolomb(), 1u);
  EXPECT_EQ(reader.readUnsignedExpGolomb(), 2u);
  EXPECT_EQ(reader.readUnsignedExpGolomb(), 3u);
  EXPECT_EQ(reader.readSignedExpGolomb(), 1);
  EXPECT_EQ(reader.readSignedExpGolomb(), -1);
  EXPECT_FALSE(reader.overrun());
  // The six reads above used 1 + 3 + 3 + 5 + 3 + 3 = 18 of the 24 bits. Reading 0 bits moves
  // nothing, and the 16-bit read then needs more than the 6 bits left, which sets the overrun
  // flag.
  EXPECT_EQ(reader.readBits(0), 0u);
  EXPECT_EQ(reader.readBits(16), 0u);  // past the end: zeros
  EXPECT_TRUE(reader.overrun());
}

TEST(Sdp, AudioSpecificConfig) {
  EXPECT_EQ(AudioSpecificConfigReader("1408").readAudioObjectType(), 2u);
  // F8 starts with 11111, the escape value 31, so the type is 32 plus the next six bits. Only
  // three bits remain and the missing ones read as 0, giving 32.
  EXPECT_EQ(AudioSpecificConfigReader("F8").readAudioObjectType(), 32u);
  EXPECT_EQ(AudioSpecificConfigReader("").readAudioObjectType(), 0u);
  // A lone hex digit is taken as a byte of its own, so "1" reads as 1.
  EXPECT_EQ(AudioSpecificConfigReader("1").readBits(8), 1u);
  EXPECT_EQ(samplingFrequencyIndex(96000), 0);
  EXPECT_EQ(samplingFrequencyIndex(16000), 8);
  EXPECT_EQ(samplingFrequencyIndex(8000), 11);
  // 255 marks a rate that has no index; the builder then has to write the rate itself.
  EXPECT_EQ(samplingFrequencyIndex(7350), 255);

  struct Row {
    std::string config;
    std::string rtpmap;
    std::string bytes;
  };
  // The object type comes from config, but the rate and channel count come from rtpmap. For 1408
  // at 16000/1 the fields are 00010 for type 2, 1000 for index 8 and 0001 for one channel, and
  // three zero bits complete 14 08. The third row shows the split: its config says index 8, yet
  // the output carries 7350.
  const std::vector<Row> rows = {
      {"1408", "MPEG4-GENERIC/16000/1", std::string("\x14\x08", 2)},
      {"1190", "MPEG4-GENERIC/48000/2", std::string("\x11\x90", 2)},
      // Rate without an index: escape 15 and the 24-bit rate.
      {"1408", "MPEG4-GENERIC/7350/1",
       std::string("\x17\x80\x0E\x5B\x08", 5)},
      // Object type 32 and above: escape 31 and six more bits.
      {"F8", "MPEG4-GENERIC/48000/2", std::string("\xF8\x06\x40", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rtpmap + " " + row.config);
    Sdp sdp("m=audio 0 RTP/AVP 97\r\na=rtpmap:97 " + row.rtpmap + "\r\na=fmtp:97 config=" + row.config +
            "\r\na=control:a\r\n");
    EXPECT_EQ(buildAudioSpecificConfig(sdp), row.bytes);
  }
}

TEST(Sdp, CompatibilityChecksLogTheDifferences) {
  using namespace sdp_cases;
  const std::string a = session() + video() + audio();
  std::string levelOnly = a;
  // Only the level byte changes, from 31 to 40. Streams that differ just in level count as
  // compatible, and nothing may be logged.
  levelOnly.replace(levelOnly.find("42E01F"), 6, "42E028");
  Sdp sa(a), sb(levelOnly);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(checkStreamCompatibility(sa, sb));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  std::string stereo = a;
  stereo.replace(stereo.find("16000/1"), 7, "16000/2");
  Sdp sc(a), sd(stereo);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkStreamCompatibility(sc, sd));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("CheckAudioCompatibility"), std::string::npos);
  // Each side prints its full set of values, the first argument above the separator and the second
  // below, so the position in the log tells which stream a value belongs to.
  const size_t separator = log.find("------ != -------");
  ASSERT_NE(separator, std::string::npos);
  EXPECT_LT(log.find("Channel count: 1"), separator);
  EXPECT_GT(log.find("Channel count: 2"), separator);
  EXPECT_EQ(log.find("CheckVideoCompatibility"), std::string::npos);

  // Only the video differs in substance here: 4d0028 is main, constraints 0 and level 40, with
  // another resolution. The audio is identical, so the audio check must stay silent.
  Sdp se(a), sf(session() + video("a=control:v\r\n",
                                  "a=fmtp:96 profile-level-id=4d0028;sprop-parameter-sets=" +
                                      base64Encode(sps_cases::cases()[0].bytes) + ",aO88sA==\r\n") +
                    audio());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(checkStreamCompatibility(se, sf));
  log = testing::internal::GetCapturedStdout();
  for (const char* line : {"CheckVideoCompatibility", "Resolution: 640x360", "Sample rate: 90000",
                           "H264 profile: baseline", "h264_profile_constraints: 224", "H264 level: 3.1",
                           "Resolution: 1920x1080", "H264 profile: main", "h264_profile_constraints: 0",
                           "H264 level: 4.0"}) {
    EXPECT_NE(log.find(std::string("[ WARN  ] ") + line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("CheckAudioCompatibility"), std::string::npos);
  // A one-digit level has no decimal part and is printed as it is.
  EXPECT_EQ(h264LevelName(9), "9");
  EXPECT_EQ(h264LevelName(31), "3.1");
}

// The description of a real RTSP server, read by us and by ffprobe.
TEST(Sdp, RealCaptureMatchesFfprobe) {
  // The stored capture, or a fresh one of a live server (TV_CAPTURE_PREFIX).
  const char* prefix = std::getenv("TV_CAPTURE_PREFIX");
  // The value is a path prefix, not a file: ".sdp" and ".ffprobe.json" are appended, and both must
  // describe the same stream.
  const std::string base = prefix ? prefix : QV_SOURCE_DIR "/tests/Torvane/rtp/fixtures/rtspCapture";
  rapidjson::Document probe;
  probe.Parse(readFile(base + ".ffprobe.json").c_str());
  ASSERT_FALSE(probe.HasParseError());
  Sdp sdp(readFile(base + ".sdp"));
  for (const auto& stream : probe["streams"].GetArray()) {
    const std::string type = stream["codec_type"].GetString();
    if (type == "video") {
      EXPECT_EQ(sdp.getVideoResolution(),
                std::make_pair(stream["width"].GetUint(), stream["height"].GetUint()));
      const H264Profile profile = sdp.getH264Profile();
      EXPECT_EQ(profile.levelIdc, stream["level"].GetUint());
      std::string name = stream["profile"].GetString();
      // ffprobe capitalises profile names while h264ProfileName returns lower case. The cast is
      // needed because tolower is undefined for negative char values.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(h264ProfileName(profile.profileIdc), name);
    } else {
      // ffprobe writes the sample rate as a JSON string, unlike the channel count, so it has to be
      // converted.
      EXPECT_EQ(sdp.getAudioSampleInfo().first, std::stoul(stream["sample_rate"].GetString()));
      EXPECT_EQ(sdp.getAudioSampleInfo().second, stream["channels"].GetUint());
      EXPECT_EQ(sdp.getAudioObjectType(), 2);  // AAC LC
      EXPECT_EQ(std::string(stream["profile"].GetString()), "LC");
      // The expected bytes are fixed, so a fresh capture passes only if its audio is AAC LC at
      // 16000 Hz with one channel.
      EXPECT_EQ(buildAudioSpecificConfig(sdp), std::string("\x14\x08", 2));
    }
  }
}
