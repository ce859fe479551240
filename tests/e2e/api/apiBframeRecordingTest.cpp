// Recordings of a camera whose H.264 carries B-frames (x264 High profile,
// pictures sent ahead of the ones presented before them) with AAC and sync
// marks (the picture white and the sound on at each whole second), against
// the real media server: played in real time over RTSP by ffmpeg and
// GStreamer, as lists that join copies of one recording or recordings with a
// gap between them (over RTSP and as fragmented MP4 over WebSocket), and as a
// switcher's playlist item followed by the live camera. The recordings are
// made once per run by the fixture test "e2e_api_bframe_recordings".

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apiPeers.h"
#include "e2e/wsServe/avOffset.h"

using namespace apitest;

namespace {

constexpr double kFrameSeconds = 0.04;  // the camera's 25 pictures a second

// A segment's length as played: its pictures, a frame each. The duration its
// notification gives runs between the arrivals of its key frame and the next
// one's, and the pictures of a recording's first segment may arrive faster
// than they play: one segment's 113 pictures (4.52 s) came in 4.37 s.
double playedSeconds(const RecordedSegment& segment) { return static_cast<double>(segment.pictures) * kFrameSeconds; }

// The presentation times (seconds) of a file's video packets, sorted.
std::vector<double> presentedPictures(const std::string& file) {
  std::istringstream lines(
      commandOutput("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + file + "'"));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

// The places where two pictures, in presentation order, lie less than a
// frame apart (a millisecond of rounding allowed): "" when there are none.
std::string closePictures(const std::vector<double>& times) {
  std::string out;
  for (size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] < kFrameSeconds - 0.002)
      out += std::to_string(times[i - 1]) + " -> " + std::to_string(times[i]) + "\n";
  return out;
}

class ApiBframeRecording : public ServerWithPeers {
 protected:
  void SetUp() override {
    startAll("/tmp/qvbfrXXXXXX", {"--bframes", "3", "--marks"}, ",\"stream_switching\": true");
  }

  void addCamera() {
    ASSERT_EQ(server_->post("/api/stream/add", "{\"rtsp_url\":\"" + peers_.url + "\",\"stream_name\":\"cam\"}").body,
              envelope(200, "OK"));
  }
  // Twelve seconds of the camera in segments of 4 s.
  std::vector<RecordedSegment> record() {
    addCamera();
    return recordSegments(*server_, *peers_.notify, "cam", "b", 4, 3);
  }
  // The segments recorded once per run (by this test when run by hand): three
  // whole ones, one after the other.
  std::vector<RecordedSegment> segments() {
    std::vector<RecordedSegment> out;
    const SharedRecordings shared("QV_BFRAME_RECORDINGS");
    if (!shared.available()) {
      out = record();
    } else {
      std::string text;
      EXPECT_GT(shared.load(recordings_, &text), 0)
          << "the shared recordings were not made (test e2e_api_bframe_recordings): " << shared.folder;
      // Per segment: its length, pictures and sound frames, then its path.
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        RecordedSegment segment;
        if (!(fields >> segment.seconds >> segment.pictures >> segment.sounds)) continue;
        std::getline(fields >> std::ws, segment.path);
        out.push_back(segment);
      }
    }
    if (out.size() > 3) out.resize(3);
    return out;
  }
  void addRecordingAlias(const std::string& alias, bool realtime, const std::vector<RecordedSegment>& list) {
    ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"" + alias + "\",\"timeout\":0," +
                                                            (realtime ? "\"realtime\":true," : "") +
                                                            "\"recording_list\":[" + recordingList(list) + "]}")
                  .status,
              200);
  }
  std::string url(const std::string& alias) const {
    return "rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/" + alias;
  }

};

// Records the segments the B-frame tests share into QV_BFRAME_RECORDINGS
// (ctest's fixture set-up; disabled in a plain run of the binary).
TEST_F(ApiBframeRecording, DISABLED_RecordsTheSegmentsTheBframeTestsShare) {
  const SharedRecordings shared("QV_BFRAME_RECORDINGS");
  ASSERT_TRUE(shared.available()) << "QV_BFRAME_RECORDINGS names no folder";
  const auto recorded = record();
  ASSERT_GE(recorded.size(), 3u) << server_->log();
  std::string text;
  double seconds = 0;
  for (const auto& segment : recorded) {
    std::ostringstream line;
    line << segment.seconds << ' ' << segment.pictures << ' ' << segment.sounds << ' ' << segment.path << '\n';
    text += line.str();
    seconds += segment.seconds;
  }
  ASSERT_EQ(shared.save(recordings_, text, seconds), "");
}

// Played in real time, the recording lasts as long as it was recorded and
// comes at the pace of its timestamps, in ffmpeg and in GStreamer.
TEST_F(ApiBframeRecording, PlaysInRealTimeInItsOwnLength) {
  const auto recorded = segments();
  ASSERT_EQ(recorded.size(), 3u);
  double seconds = 0;
  for (const auto& segment : recorded) seconds += playedSeconds(segment);

  // Both players at once, each on its own alias: the two real-time plays
  // overlap instead of adding up.
  addRecordingAlias("ffmpeg", true, recorded);
  addRecordingAlias("gst", true, recorded);
  std::future<std::string> gst = std::async(std::launch::async, [&] {
    return commandOutput("timeout 90 /usr/bin/python3 '" + peerScript("gstPlayer.py") + "' '" + url("gst") + "' 60");
  });
  std::string output;
  const Copy copy = copyOverRtsp(url("ffmpeg"), recordings_ + "/ffmpeg.mp4", &output);
  EXPECT_NEAR(copy.duration, seconds, 0.5) << output << "\n" << server_->log();
  EXPECT_NEAR(copy.pace, 1.0, 0.1);
  EXPECT_EQ(closePictures(presentedPictures(recordings_ + "/ffmpeg.mp4")), "");

  output = gst.get();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("PICTURES ([0-9]+) SPAN ([0-9.]+) WALL ([0-9.]+) END (\\w+)")))
      << output;
  EXPECT_NE(m[4], "timeout") << output;
  EXPECT_NEAR(std::stod(m[2]) + kFrameSeconds, seconds, 0.5) << output;
  EXPECT_NEAR(std::stod(m[1]), seconds / kFrameSeconds, 12) << output;
  const double wall = std::stod(m[3]);
  EXPECT_NEAR(wall > 0 ? std::stod(m[2]) / wall : 0, 1.0, 0.1) << output;
}

// The pictures and sound frames of a media file (ffprobe's packet counts).
std::pair<long, long> mediaCounts(const std::string& file) {
  const std::string out = commandOutput("ffprobe -v error -count_packets -show_entries "
                                        "stream=codec_type,nb_read_packets -of csv=p=0 '" + file + "'");
  std::pair<long, long> counts{0, 0};
  std::smatch m;
  if (std::regex_search(out, m, std::regex("video,([0-9]+)"))) counts.first = std::stol(m[1]);
  if (std::regex_search(out, m, std::regex("audio,([0-9]+)"))) counts.second = std::stol(m[1]);
  return counts;
}

// Sound against picture (ms, sound late positive) of each item of a list
// played into `file`, items `seconds` long one after the other from the
// first picture: the median of the marks within each; a message for each
// item whose marks differ from the first item's by more than 20 ms.
std::string itemOffsets(const std::string& file, const std::vector<double>& seconds,
                        std::vector<double>* offsets) {
  const avsync::AvOffset sync = avsync::measure(file, 0.3);
  const auto pictures = presentedPictures(file);
  if (pictures.empty() || sync.pairs.size() != sync.pairTimes.size()) return "no pictures or marks:\n" + sync.text;
  std::vector<std::vector<double>> items(seconds.size());
  for (size_t i = 0; i < sync.pairs.size(); ++i) {
    double end = pictures.front();
    for (size_t n = 0; n < seconds.size(); ++n) {
      end += seconds[n];
      if (sync.pairTimes[i] < end) {
        items[n].push_back(sync.pairs[i]);
        break;
      }
    }
  }
  std::string failures;
  offsets->clear();
  for (size_t n = 0; n < items.size(); ++n) {
    if (items[n].empty()) {
      failures += "item " + std::to_string(n + 1) + ": no marks\n";
      offsets->push_back(0);
      continue;
    }
    std::sort(items[n].begin(), items[n].end());
    offsets->push_back(items[n][items[n].size() / 2]);
    if (std::abs(offsets->back() - offsets->front()) > 20)
      failures += "item " + std::to_string(n + 1) + ": " + std::to_string(offsets->back()) + " ms against " +
                  std::to_string(offsets->front()) + " ms\n";
  }
  return failures.empty() ? "" : failures + sync.text;
}

// A list plays in the sum of its recordings' lengths, every picture at least
// a frame after the one presented before it: one recording two and three
// times (its timestamps start again), and two recordings with a gap between
// them. Every item keeps the offset of its sound against its picture (the
// first item's, within 20 ms), over RTSP and as fragmented MP4 over
// WebSocket, and both deliver every picture and sound frame the recordings
// hold, the last ones included.
TEST_F(ApiBframeRecording, ListsPlayInTheSumOfTheirLengthsPictureAfterPicture) {
  const auto recorded = segments();
  ASSERT_EQ(recorded.size(), 3u);
  struct Case {
    const char* name;
    std::vector<size_t> items;
    bool realtime;
  };
  const Case cases[] = {{"twice", {0, 0}, false}, {"same recording x3", {0, 0, 0}, false}, {"with a gap", {0, 2}, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string alias = "list" + std::to_string(++n);
    std::vector<RecordedSegment> list;
    std::vector<double> lengths;
    double seconds = 0;
    long pictures = 0, sounds = 0;
    for (size_t i : c.items) {
      list.push_back(recorded[i]);
      lengths.push_back(playedSeconds(recorded[i]));
      seconds += lengths.back();
      pictures += recorded[i].pictures;
      sounds += recorded[i].sounds;
    }
    addRecordingAlias(alias, c.realtime, list);
    const std::string file = recordings_ + "/" + alias + ".mp4";  // (matroska takes no B-frames from RTSP)
    std::string output;
    const Copy copy = copyOverRtsp(url(alias), file, &output);
    EXPECT_NEAR(copy.duration, seconds, 0.5) << output << "\n" << server_->log();
    const auto presented = presentedPictures(file);
    ASSERT_FALSE(presented.empty()) << output;
    EXPECT_NEAR(presented.back() - presented.front() + kFrameSeconds, seconds, 0.5);
    EXPECT_NEAR(static_cast<double>(presented.size()), seconds / kFrameSeconds, 12);
    EXPECT_EQ(closePictures(presented), "");
    std::vector<double> overRtsp;
    EXPECT_EQ(itemOffsets(file, lengths, &overRtsp), "") << "over RTSP";
    EXPECT_EQ(mediaCounts(file), std::make_pair(pictures, sounds)) << "over RTSP";

    // As fragmented MP4, read as fast as the server gives it.
    addRecordingAlias(alias + "ws", false, list);
    const std::string summary = wsView(server_->rtspPort, alias + "ws", "MP4_FRAGMENTED", 60, recordings_);
    EXPECT_NE(summary.find("\"7\": 1"), std::string::npos) << "end of the file: " << summary;
    const std::string fragmented = recordings_ + "/" + alias + "ws.mp4";
    std::vector<double> overWebSocket;
    EXPECT_EQ(itemOffsets(fragmented, lengths, &overWebSocket), "") << "fragmented MP4";
    EXPECT_EQ(mediaCounts(fragmented), std::make_pair(pictures, sounds)) << "fragmented MP4";
    EXPECT_EQ(closePictures(presentedPictures(fragmented)), "");
  }
}

// A switcher's playlist plays the recording as its first item and then goes
// on to the live camera; the switcher keeps running and its viewer sees
// pictures throughout.
TEST_F(ApiBframeRecording, ASwitcherPlaysTheRecordingAndGoesOnToTheNextItem) {
  const auto recorded = segments();
  ASSERT_EQ(recorded.size(), 3u);
  if (server_->get("/api/stream/list").body.find("\"cam\"") == std::string::npos) addCamera();
  ASSERT_TRUE(peers_.notify->waitContaining("InStreamStart", 15s));
  auto route = [&](const std::string& name, const std::string& body) {
    return server_->post("/api/switcher/" + name, body).body;
  };
  ASSERT_EQ(route("add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{\"stream_name\":\"cam\"}}"),
            envelope(200, "OK"));
  const std::string path = recorded[0].path;
  ASSERT_EQ(route("playlist_switch",
                  "{\"playlist_name\":\"p\",\"switcher_name\":\"sw\",\"play_type\":\"\",\"stream_list\":["
                  "{\"video\":{\"recording_file_path\":\"" + path + "\"},\"audio\":{\"recording_file_path\":\"" +
                      path + "\"}},"
                      "{\"video\":{\"stream_name\":\"cam\"},\"audio\":{\"stream_name\":\"cam\"}}]}"),
            envelope(200, "OK"));
  ASSERT_EQ(server_->post("/api/alias/add_switcher",
                          "{\"switcher_name\":\"sw\",\"alias_name\":\"out\",\"timeout\":0,\"buffer\":false}").body,
            envelope(200, "OK"));
  // The viewer watches the recording and a few seconds of the camera after it.
  const double watched = playedSeconds(recorded[0]) + 4;
  const std::string file = recordings_ + "/switcher.mp4";
  std::ostringstream seconds;
  seconds << watched;
  const std::string output = commandOutput("timeout 90 ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url("out") +
                                           "' -t " + seconds.str() + " -c copy -y '" + file + "'");
  EXPECT_TRUE(peers_.notify->waitContaining("\"playlist_name\":\"p\",\"playlist_active_stream\":1", 10s))
      << output << server_->log();
  EXPECT_EQ(server_->log().find("close switcher"), std::string::npos) << server_->log();
  EXPECT_EQ(server_->get("/api/switcher/list").body, jsonEnvelope(200, "[{\"switcher_name\":\"sw\"}]"));
  const auto pictures = presentedPictures(file);
  ASSERT_FALSE(pictures.empty()) << output;
  EXPECT_NEAR(pictures.back() - pictures.front(), watched, 1.0) << output;
}

}  // namespace
