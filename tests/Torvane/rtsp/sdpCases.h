/*
 * Builds session descriptions from small text pieces and pairs each with the answers expected from
 * it. session(), video() and audio() return complete CR LF terminated blocks that are joined in
 * order, and their parameters swap or leave out single lines. cases() combines them with
 * hand-written texts for irregular input, and other tests use the same pieces to build their own
 * descriptions.
 */
#pragma once
// One table of session descriptions with what each query must give. The unit
// tests check them; the fuzz target writes every text as a seed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sdp_cases {

// The real description of GStreamer's RTSP server for the captured stream.
inline const char* kSps640x360 = "Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g";

// The session part has its own control line, "*". It must not be reported as a track's control,
// which the no_media case checks by expecting both controls to be empty.
inline std::string session() {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Test\r\nt=0 0\r\na=control:*\r\na=range:npt=0-12.5\r\n";
}
// Both arguments are whole lines including CR LF. An empty control leaves the line out, while an
// empty fmtp selects the default one. The default spells Sprop-Parameter-Sets with capitals, so
// finding it needs a match that ignores case.
inline std::string video(const std::string& control = "a=control:trackID=1\r\n",
                         const std::string& fmtp = "") {
  return "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" +
         (fmtp.empty() ? "a=fmtp:96 packetization-mode=1;profile-level-id=42E01F;Sprop-Parameter-Sets=" +
                             std::string(kSps640x360) + ",aO88sA==\r\n"
                       : fmtp) +
         control;
}
// An empty rtpmap leaves that line out, which gives an audio track without a codec description. In
// the default, config=1408 starts with the bits 00010, so the object type is 2.
inline std::string audio(const std::string& rtpmap = "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\n") {
  return "m=audio 0 RTP/AVP 97\r\n" + rtpmap +
         "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;config=1408;bitrate=32000\r\n"
         "a=control:trackID=2\r\n";
}

// The table fills this struct by position, so a new field belongs at the end, or each row has to
// change. The defaults are the answers for absent values: -1 for the audio profile level and
// bitrate, 0 for the packetization mode and object type.
struct Case {
  std::string name = {};
  std::string text = {};
  std::string videoControl = {};
  std::string audioControl = {};
  std::string videoPayloadType = {};
  std::string audioPayloadType = {};
  // The pair holds the clock rate and the channel count, with 0 for a part that the rtpmap lacks.
  // H264/90000 gives {90000, 0} and MPEG4-GENERIC/16000/1 gives {16000, 1}.
  std::pair<uint32_t, uint32_t> videoSample = {};
  std::pair<uint32_t, uint32_t> audioSample = {};
  std::string sprop = {};
  int32_t packetizationMode = 0;
  int32_t audioProfileLevelId = -1;
  int32_t audioBitrate = -1;
  int32_t audioObjectType = 0;
  std::pair<uint32_t, uint32_t> resolution = {};
  // These are the three bytes of profile-level-id in decimal: 42E01F gives 66, 224 and 31.
  uint32_t profileIdc = 0, constraints = 0, levelIdc = 0;
  std::string streamList = {};
};

inline std::vector<Case> cases() {
  const std::string sprop = std::string(kSps640x360) + ",aO88sA==";
  // The profile is given by name, and the constraints and level are strings: level 31 becomes
  // "3.1", while the constraints stay the decimal "224".
  const std::string videoJson =
      R"({"type":"video","width":640,"height":360,"sample_rate":90000,"h264_profile":"baseline",)"
      R"("h264_profile_constraints":"224","h264_level":"3.1"})";
  const std::string audioJson = R"({"type":"audio","sample_rate":16000,"channel_count":1})";
  std::vector<Case> c;
  c.push_back({"video_and_audio", session() + video() + audio(), "trackID=1", "trackID=2", "96", "97",
               {90000, 0}, {16000, 1}, sprop, 1, 1, 32000, 2, {640, 360}, 66, 224, 31,
               "[" + videoJson + "," + audioJson + "]"});
  c.push_back({"video_without_control_takes_audio_control", session() + video("") + audio(), "trackID=2",
               "trackID=2", "96", "97", {90000, 0}, {16000, 1}, sprop, 1, 1, 32000, 2, {640, 360}, 66, 224, 31,
               "[" + videoJson + "," + audioJson + "]"});
  c.push_back({"video_only", session() + video(), "trackID=1", "", "96", "", {90000, 0}, {0, 0}, sprop, 1, -1, -1, 0,
               {640, 360}, 66, 224, 31, "[" + videoJson + "]"});
  // The last line has no CR LF, yet its control must still be read. PCMU/8000 names no channel
  // count, so the pair is {8000, 0}, and without an fmtp line the object type stays 0.
  c.push_back({"audio_only_no_final_crlf",
               session() + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:a", "", "a", "", "0", {0, 0},
               {8000, 0}, "", 0, -1, -1, 0, {0, 0}, 0, 0, 0, "[" + std::string(R"({"type":"audio","sample_rate":8000,"channel_count":0})") + "]"});
  // With two formats on the media line the first, 100, is the payload type. The audio line stops
  // after three fields, so its payload type is empty, but the track still appears in the stream
  // list with a rate of 0.
  c.push_back({"two_formats_and_three_fields",
               session() + "m=video 0 RTP/AVP 100 101\r\na=rtpmap:100 H264/90000\r\na=control:v\r\n"
                           "m=audio 0 RTP/AVP\r\na=control:au\r\n",
               "v", "au", "100", "", {90000, 0}, {0, 0}, "", 0, -1, -1, 0, {0, 0}, 0, 0, 0,
               R"([{"type":"video","width":0,"height":0,"sample_rate":90000,"h264_profile":"unknown","h264_profile_constraints":"0","h264_level":"0"},{"type":"audio","sample_rate":0,"channel_count":0}])"});
  // Four hex digits are too short for a profile-level-id, so all three profile values stay 0. The
  // parameter sets have no comma, and the resolution must still come from that single element.
  c.push_back({"sprop_single_element_short_profile",
               session() + video("a=control:v\r\n", "a=fmtp:96 profile-level-id=42e0;sprop-parameter-sets=" +
                                                         std::string(kSps640x360) + "\r\n"),
               "v", "", "96", "", {90000, 0}, {0, 0}, kSps640x360, 0, -1, -1, 0, {640, 360}, 0, 0, 0,
               R"([{"type":"video","width":640,"height":360,"sample_rate":90000,"h264_profile":"unknown","h264_profile_constraints":"0","h264_level":"0"}])"});
  c.push_back({"no_media", session(), "", "", "", "", {0, 0}, {0, 0}, "", 0, -1, -1, 0, {0, 0}, 0, 0, 0, "[]"});
  c.push_back({"empty_text", "", "", "", "", "", {0, 0}, {0, 0}, "", 0, -1, -1, 0, {0, 0}, 0, 0, 0, "[]"});
  // Numbers that don't parse fall back one by one: the rate 99999999999 overflows to 0 while the
  // channel count 2 beside it is kept. Text values such as the payload type "x" and the parameter
  // sets are returned as written.
  c.push_back({"garbage_numbers",
               session() + "m=video 0 RTP/AVP x\r\na=rtpmap:x H264/abc/\r\na=fmtp:x packetization-mode=zz;"
                           "sprop-parameter-sets=!!!,@@\r\na=control:v\r\n"
                           "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 AAC/99999999999/2\r\n"
                           "a=fmtp:97 profile-level-id=abc;bitrate=;config=zz\r\na=control:a\r\n",
               "v", "a", "x", "97", {0, 0}, {0, 2}, "!!!,@@", 0, -1, -1, 0, {0, 0}, 0, 0, 0,
               R"([{"type":"video","width":0,"height":0,"sample_rate":0,"h264_profile":"unknown","h264_profile_constraints":"0","h264_level":"0"},{"type":"audio","sample_rate":0,"channel_count":2}])"});
  // Here the parameter sets come before profile-level-id, and extra c=, b= and framerate lines
  // stand between the known ones. The value 64001e gives 100, 0 and 30, shown as "high", "0" and
  // "3.0". There is no bitrate, so -1 is expected.
  c.push_back({"real_gstreamer",
               "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session streamed with GStreamer\r\nt=0 0\r\na=control:*\r\n"
               "a=range:npt=now-\r\nm=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\nb=AS:409\r\n"
               "a=rtpmap:96 H264/90000\r\na=framerate:25\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets="
               "Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g,aO88sA==;profile-level-id=64001e;"
               "level-asymmetry-allowed=1\r\na=control:stream=0\r\nm=audio 0 RTP/AVP 97\r\nc=IN IP4 0.0.0.0\r\n"
               "a=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;"
               "config=1408;sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:stream=1\r\n",
               "stream=0", "stream=1", "96", "97", {90000, 0}, {16000, 1}, sprop, 1, 2, -1, 2, {640, 360}, 100, 0,
               30,
               R"([{"type":"video","width":640,"height":360,"sample_rate":90000,"h264_profile":"high","h264_profile_constraints":"0","h264_level":"3.0"},)" +
                   audioJson + "]"});
  return c;
}

}  // namespace sdp_cases
