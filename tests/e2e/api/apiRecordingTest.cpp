// Recording routes against the real media server: a pulled GStreamer stream
// recorded into segment files under the recordings prefix, continuously and by
// trigger; a stream pushed by ffmpeg through a recording_push alias; the
// route refusals; a server killed while it records; and segments cut short,
// restored and played again. Segments are checked by
// the test's own reader of the file format, whose H.264 ffmpeg must decode.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apiPeers.h"

using namespace apitest;

namespace {

const std::string kMissing = "Missing attribute, invalid type or JSON parse error";

std::vector<std::string> segmentFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".rec") out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The test's reader of the file format: 0 when the segment is sound.
int checkSegment(const std::string& path, const std::string& extra, std::string* output) {
  const std::string command = "/usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                              "/tests/Torvane/recording/segmentReader.py' check '" + path + "' " + extra +
                              " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ApiRecording : public ServerWithPeers {
 protected:
  void SetUp() override {
    startAll("/tmp/qvrecXXXXXX");
    url_ = peers_.url;
    notify_ = peers_.notify.get();
  }

  void addStream(const std::string& name) {
    ASSERT_EQ(server_->post("/api/stream/add", "{\"rtsp_url\":\"" + url_ + "\",\"stream_name\":\"" + name + "\"}").body,
              envelope(200, "OK"));
  }
  // Records `count` segments of 2 s of the pulled camera (or of the RTSP URL
  // given) into the folder `folder` of the recordings.
  double recordSegments(std::string* list, size_t count = 3, const std::string& url = "",
                        const std::string& folder = "p");
  double sharedSegments(std::string* list);
  Response recording(const std::string& route, const std::string& body) {
    return server_->post("/api/recording/" + route, body);
  }

  // The server started anew without its recording thread pool: recordings
  // are read on the event loop's thread.
  void restartReadingOnTheLoop() {
    server_.reset();
    MediaServer::Options options;
    options.notificationUrl = peers_.notificationUrl;
    options.recordingsPrefix = recordings_;
    options.extraConfig = ",\"io_read_thread_count\": 0";
    server_ = std::make_unique<MediaServer>(options);
    ASSERT_TRUE(server_->ready) << server_->log();
  }
  // A viewer of cam1 through a live alias (ffmpeg over RTSP), once it has
  // read a frame.
  void watchLive(std::unique_ptr<Process>* viewer) {
    ASSERT_EQ(server_->post("/api/alias/add_live",
                            "{\"stream_name\":\"cam1\",\"alias_name\":\"view\",\"timeout\":60,\"buffer\":true}")
                  .body,
              envelope(200, "OK"));
    *viewer = std::make_unique<Process>(std::vector<std::string>{
        "/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i",
        "rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/view", "-c", "copy", "-f", "null", "-progress",
        "pipe:1", "-nostats", "-"});
    ASSERT_TRUE(waitFor([&] { return framesRead(**viewer) > 0; }, 40s)) << server_->log();
  }
  static long framesRead(Process& viewer) {
    long n = 0;
    for (const auto& line : viewer.lines())
      if (line.rfind("frame=", 0) == 0) n = std::atol(line.c_str() + 6);
    return n;
  }
  // The viewer goes on reading media, and cam1 stays.
  void expectViewerGoesOn(Process& viewer) {
    const long now = framesRead(viewer);
    EXPECT_TRUE(waitFor([&] { return framesRead(viewer) > now + 50; }, 40s)) << server_->log();
    EXPECT_NE(server_->get("/api/stream/list").body.find("\"stream_name\":\"cam1\""), std::string::npos);
  }

  Process* notify_ = nullptr;
  std::string url_;
};

TEST_F(ApiRecording, RecordsAPulledStreamListsItAndReportsItsSegments) {
  addStream("cam1");
  const std::string levels =
      "[{\"recording_file_path\":\"cam1/%date/%time.rec\",\"recording_segment_duration\":2},"
      "{\"recording_file_path\":\"lapse/%time_%spf.rec\",\"recording_segment_duration\":60,\"spf\":1}]";
  EXPECT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"start_time\":1.5,"
                             "\"mip_levels\":" + levels + "}").body,
            envelope(200, "OK"));
  EXPECT_EQ(recording("get_trigger_state", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\"}").body,
            envelope(200, "STARTED"));
  EXPECT_EQ(server_->get("/api/recording/list").body,
            jsonEnvelope(200, "[{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"start_time\":-1,\"mip_levels\":["
                              "{\"recording_file_path\":\"cam1\\/%date\\/%time.rec\",\"recording_first_segment_duration\":2,"
                              "\"recording_segment_duration\":2,\"spf\":0,\"first_frame_time\":0},"
                              "{\"recording_file_path\":\"lapse\\/%time_%spf.rec\",\"recording_first_segment_duration\":60,"
                              "\"recording_segment_duration\":60,\"spf\":1,\"first_frame_time\":0}]}]"));

  // Two closed segments of the full-rate level, and frames of the time-lapse.
  ASSERT_TRUE(notify_->waitContaining("RecordingBlockStart", 30s)) << server_->log();
  auto created = [&] {
    size_t n = 0;
    for (const auto& line : notify_->lines()) n += line.find("RecordingBlockCreated") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return created() >= 2; }, 40s))
      << server_->log();
  EXPECT_TRUE(notify_->waitContaining("RecordingBlockNewFrame", 10s));
  // Just after a rotation the new segment has no audio frame yet and no
  // report: asked again until it has.
  std::string info;
  EXPECT_TRUE(waitFor(
      [&] {
        info = recording("info", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\"}").body;
        return info.rfind("{\"status\": 200", 0) == 0;
      },
      10s));
  EXPECT_TRUE(std::regex_search(info, std::regex("^\\{\"status\": 200, \"message\": \\{\"stream_name\":\"cam1\","
                                                 "\"recording_name\":\"r1\",\"recording_file_path\":\"cam1\\\\/")))
      << info;
  EXPECT_NE(info.find("\"stream_list\":[{\"type\":\"video\""), std::string::npos) << info;
  EXPECT_NE(recording("info", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"spf\":1}").body.find("\"spf\":1"),
            std::string::npos);
  EXPECT_EQ(recording("info", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"spf\":7}").body,
            envelope(404, "Recording info not found"));

  EXPECT_EQ(recording("remove", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\"}").body, envelope(200, "OK"));
  EXPECT_TRUE(notify_->waitContaining("RecordingStop", 15s));
  EXPECT_EQ(server_->get("/api/recording/list").body, jsonEnvelope(200, "[]"));

  // Every segment of the full-rate level passes the reader and decodes.
  const auto files = segmentFiles(recordings_ + "/cam1");
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    std::string out;
    EXPECT_EQ(checkSegment(file, "--decode '" + recordings_ + "/video.h264'", &out), 0) << file << "\n" << out;
    EXPECT_NE(out.find("\"audio_packets\": "), std::string::npos);
  }
  const auto lapse = segmentFiles(recordings_ + "/lapse");
  ASSERT_EQ(lapse.size(), 1u);
  std::string out;
  EXPECT_EQ(checkSegment(lapse[0], "", &out), 0) << out;
  EXPECT_NE(out.find("\"audio_packets\": 0"), std::string::npos) << out;
}

// A recorder whose segments cannot be opened (its storage area is not
// there) stops alone, with its error line and its stop notification: the
// stream stays, and a viewer already reading it goes on getting media.
TEST_F(ApiRecording, ARecorderThatCannotOpenItsSegmentsStopsAloneAndTheViewerGoesOn) {
  addStream("cam1");
  std::unique_ptr<Process> viewer;
  ASSERT_NO_FATAL_FAILURE(watchLive(&viewer));
  // Before the "/%%/" marker nothing is created: a storage area not mounted.
  EXPECT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"mip_levels\":"
                             "[{\"recording_file_path\":\"unmounted/%%/cam1/%time.rec\","
                             "\"recording_segment_duration\":60}]}").body,
            envelope(200, "OK"));
  ASSERT_TRUE(notify_->waitContaining("RecordingStop", 30s)) << server_->log();
  EXPECT_NE(server_->log().find("Recorder (r1) stopped, streamName: cam1"), std::string::npos) << server_->log();
  EXPECT_NE(server_->log().find("recorder - open file error: " + recordings_ + "/unmounted/cam1/"), std::string::npos);
  EXPECT_EQ(server_->get("/api/recording/list").body, jsonEnvelope(200, "[]"));
  expectViewerGoesOn(*viewer);
  EXPECT_FALSE(std::filesystem::exists(recordings_ + "/unmounted"));
}

// A full disk: the recordings folder is a small file system of its own,
// mostly taken, so a segment (held in the write buffer until it is closed)
// soon does not fit. The error names the file and the reason, the recorder
// stops with its notification, no notification announces bytes that are not
// on disk, every segment announced lies there whole and plays, and a viewer
// of the stream goes on.
TEST_F(ApiRecording, AFullDiskStopsTheRecorderAndAnnouncesOnlyWhatIsOnDisk) {
  const std::string full = recordings_ + "/full";
  ASSERT_TRUE(std::filesystem::create_directory(full));
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m"), 0) << strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{full};
  std::ofstream(full + "/taken", std::ios::binary) << std::string(2960 * 1024, 'x');

  addStream("cam1");
  std::unique_ptr<Process> viewer;
  ASSERT_NO_FATAL_FAILURE(watchLive(&viewer));
  EXPECT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r1\",\"mip_levels\":"
                             "[{\"recording_file_path\":\"full/%time.rec\",\"recording_segment_duration\":1}]}").body,
            envelope(200, "OK"));
  ASSERT_TRUE(notify_->waitContaining("RecordingStop", 120s)) << server_->log();
  const std::string log = server_->log();
  EXPECT_TRUE(std::regex_search(log, std::regex("\\[ ERROR \\] [^\\n]*RecordingFile - write data error, file: " + full +
                                                "/[0-9]+\\.rec, message: No space left on device")))
      << log;
  EXPECT_NE(log.find("Recorder (r1) stopped, streamName: cam1"), std::string::npos) << log;
  EXPECT_EQ(server_->get("/api/recording/list").body, jsonEnvelope(200, "[]"));

  // Each segment announced is on disk with the bytes announced, and decodes.
  static const std::regex block("\"recording_file_path\":\"([^\"]+)\".*\"bytes\":([0-9]+)");
  size_t announced = 0;
  for (const auto& line : notify_->lines()) {
    std::smatch m;
    if (line.find("RecordingBlockCreated") == std::string::npos || !std::regex_search(line, m, block)) continue;
    ++announced;
    const std::string path = recordings_ + "/" + std::regex_replace(m[1].str(), std::regex("\\\\/"), "/");
    SCOPED_TRACE(path);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), std::stoull(m[2])) << ec.message();
    std::string out;
    EXPECT_EQ(checkSegment(path, "--decode '" + recordings_ + "/full.h264'", &out), 0) << out;
  }
  EXPECT_GE(announced, 1u) << "the disk should hold a segment or two before it is full";
  expectViewerGoesOn(*viewer);
}

TEST_F(ApiRecording, RefusesWhatItCannotRecord) {
  addStream("cam1");
  const std::string level = "[{\"recording_file_path\":\"a/%time.rec\",\"recording_segment_duration\":60}]";
  std::string manyLevels = "[";
  for (int i = 0; i < 2000; ++i)
    manyLevels += std::string(i ? "," : "") + "{\"recording_file_path\":\"m/" + std::to_string(i) +
                  "/%time.rec\",\"recording_segment_duration\":60,\"spf\":" + std::to_string(i) + "}";
  manyLevels += "]";
  struct Case {
    const char* route;
    std::string body;
    std::string reply;
  } cases[] = {
      {"add", "{\"stream_name\":\"nope\",\"recording_name\":\"r\",\"mip_levels\":[]}", envelope(400, "Stream not found")},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(400, kMissing)},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":[{\"recording_file_path\":\"x\","
              "\"recording_segment_duration\":\"60\"}]}", envelope(400, "Mip levels have to be specified")},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":[{\"recording_file_path\":"
              "\"../out/%time.rec\",\"recording_segment_duration\":60}]}", ""},
      // Durations no segment can keep: each one would be refused as damaged and end the stream.
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":[{\"recording_file_path\":"
              "\"z/%time.rec\",\"recording_segment_duration\":0}]}",
       envelope(400, "Invalid recording_segment_duration: 0, a segment lasts at least 1 second, "
                     "recording_file_path: z\\/%time.rec")},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":[{\"recording_file_path\":"
              "\"z/%time.rec\",\"recording_segment_duration\":10,\"recording_first_segment_duration\":-5}]}",
       envelope(400, "Invalid recording_first_segment_duration: -5, it lies between 0 and twice "
                     "recording_segment_duration (10), recording_file_path: z\\/%time.rec")},
      // Every level holds a file and a write buffer: thousands would take the server down.
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":" + manyLevels + "}",
       envelope(400, "Too many mip levels: 2000, at most 16")},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"recording_type\":\"TRIGGERED\",\"prebuffer\":3000000000,"
              "\"mip_levels\":" + level + "}", envelope(200, "OK")},
      {"add", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"mip_levels\":" + level + "}",
       envelope(409, "Recorder already exists")},
      {"get_trigger_state", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(200, "STARTED")},
      {"start_triggered", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(200, "OK")},
      {"stop_triggered", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(200, "OK")},
      {"get_trigger_state", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(200, "STARTED")},
      {"drop_miplevels", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\"}", envelope(400, kMissing)},
      {"drop_miplevels", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"min_miplevel_time\":1.5}", envelope(400, kMissing)},
      {"drop_miplevels", "{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"min_miplevel_time\":0}", envelope(200, "OK")},
      {"info", "{\"stream_name\":\"x\",\"recording_name\":\"r\"}", envelope(404, "Stream not found")},
      {"info", "{\"stream_name\":\"cam1\",\"recording_name\":\"x\"}", envelope(404, "Recorder not found")},
      {"info", "{\"stream_name\":\"cam1\"}", envelope(400, kMissing)},
      {"remove", "{\"stream_name\":\"cam1\",\"recording_name\":\"x\"}", envelope(404, "Recorder not found")},
      {"restore", "{\"recording_file_path\":\"a\",\"destination_file_path\":\"\"}", envelope(400, kMissing)},
      {"restore", "{\"recording_file_path\":\"a\",\"destination_file_path\":\"../b\"}", ""},
      {"restore", "{\"recording_file_path\":\"../../etc/a\",\"destination_file_path\":\"b\"}", ""},
      {"restore", "{\"recording_file_path\":\"none.rec\",\"destination_file_path\":\"b.rec\"}",
       envelope(404, "Recording info not found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    const Response reply = recording(c.route, c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find("Invalid path: "), std::string::npos) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  // Only the accepted recorder is listed.
  const std::string list = server_->get("/api/recording/list").body;
  EXPECT_EQ(list.rfind("{\"status\": 200, \"message\": [{\"stream_name\":\"cam1\",\"recording_name\":\"r\",\"start_time\":-1,", 0), 0u)
      << list;
  EXPECT_EQ(list.find("\"recording_name\"", 60), std::string::npos) << list;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(recordings_).parent_path() / "out"));
}

// A FIFO in the storage area, named in a restore or in a recording alias read
// on the loop thread, is refused at once: nothing waits for a writer of it,
// and the API answers all the while.
TEST_F(ApiRecording, AFifoInTheStorageAreaIsRefusedAndTheApiAnswersMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(restartReadingOnTheLoop());
  const std::string fifo = recordings_ + "/pipe.rec";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // A server that did wait in open is let go, so the test ends either way.
  const auto release = [&] { close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); };
  auto answeredWhile = [&](std::future<std::string>& pending) {
    int answers = 0;
    while (pending.wait_for(50ms) != std::future_status::ready) {
      const int status = server_->get("/api/check").status;
      EXPECT_EQ(status, 200);
      if (status != 200) release();
      answers += status == 200;
    }
    return answers;
  };

  auto restore = std::async(std::launch::async, [&] {
    return recording("restore", "{\"recording_file_path\":\"pipe.rec\",\"destination_file_path\":\"out.rec\"}").body;
  });
  answeredWhile(restore);
  const std::string escaped = std::regex_replace(fifo, std::regex("/"), "\\/");
  EXPECT_EQ(restore.get(), envelope(400, "Not a regular file, path: " + escaped));
  EXPECT_EQ(server_->get("/api/check").status, 200);

  ASSERT_EQ(server_->post("/api/alias/add_recording",
                          "{\"alias_name\":\"pipe\",\"timeout\":0,\"recording_list\":[{\"recording_file_path\":"
                          "\"pipe.rec\"}]}").status,
            200);
  auto play = std::async(std::launch::async, [&] {
    return commandOutput("timeout 60 ffprobe -v error -rtsp_transport tcp -i 'rtsp://127.0.0.1:" +
                         std::to_string(server_->rtspPort) + "/pipe'; echo exit=$?");
  });
  answeredWhile(play);
  EXPECT_EQ(play.get().find("exit=124"), std::string::npos) << "ffprobe waited for its whole time-out";
  EXPECT_NE(server_->log().find("RecordingFileSource - Not a regular file, path: " + fifo), std::string::npos)
      << server_->log();
  EXPECT_EQ(server_->get("/api/check").status, 200);
  release();
}

TEST_F(ApiRecording, TriggeredRecorderWritesFromItsPreBufferUntilThePostBufferEnds) {
  addStream("cam1");
  EXPECT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"t\",\"recording_type\":\"triggered\","
                             "\"prebuffer\":1,\"postbuffer\":1,\"mip_levels\":[{\"recording_file_path\":\"t\\/%time.rec\","
                             "\"recording_segment_duration\":60}]}").body,
            envelope(200, "OK"));
  const std::string names = "{\"stream_name\":\"cam1\",\"recording_name\":\"t\"}";
  EXPECT_EQ(recording("get_trigger_state", names).body, envelope(200, "STOPPED"));
  std::this_thread::sleep_for(4s);  // the pre-buffer fills; nothing is written
  EXPECT_TRUE(segmentFiles(recordings_).empty());
  EXPECT_EQ(recording("start_triggered", names).body, envelope(200, "OK"));
  EXPECT_EQ(recording("get_trigger_state", names).body, envelope(200, "STARTED"));
  ASSERT_TRUE(notify_->waitContaining("RecordingBlockStart", 10s)) << server_->log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(recording("stop_triggered", names).body, envelope(200, "OK"));
  EXPECT_EQ(recording("get_trigger_state", names).body, envelope(200, "STOPPING"));
  ASSERT_TRUE(waitFor([&] { return recording("get_trigger_state", names).body == envelope(200, "STOPPED"); }, 10s));
  ASSERT_TRUE(notify_->waitContaining("RecordingBlockCreated", 10s)) << server_->log();
  const auto files = segmentFiles(recordings_ + "/t");
  ASSERT_EQ(files.size(), 1u);
  std::string out;
  EXPECT_EQ(checkSegment(files[0], "--decode '" + recordings_ + "/t.h264'", &out), 0) << out;
}

TEST_F(ApiRecording, FfmpegPushesThroughARecordingPushAlias) {
  ASSERT_EQ(server_->post("/api/alias/add_recording_push",
                          "{\"alias_name\":\"up\",\"timeout\":0,\"recording_name\":\"pushrec\",\"stream_name\":\"pushed\","
                          "\"mip_levels\":[{\"recording_file_path\":\"push\\/%time.rec\",\"recording_segment_duration\":2}]}")
                .body,
            envelope(200, "OK"));
  EXPECT_EQ(server_->post("/api/alias/add_recording_push",
                          "{\"alias_name\":\"bad\",\"timeout\":0,\"recording_name\":\"x\",\"stream_name\":\"x\","
                          "\"mip_levels\":[{\"recording_file_path\":\"..\\/..\\/x\",\"recording_segment_duration\":2}]}")
                .status,
            400);
  const std::string push =
      "timeout 60 ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
      "-i sine=frequency=440:sample_rate=16000 -c:v libx264 -preset ultrafast -tune zerolatency "
      "-g 25 -c:a aac -t 7 -f rtsp -rtsp_transport tcp 'rtsp://127.0.0.1:" +
      std::to_string(server_->rtspPort) + "/up' 2>&1";
  std::string output;
  FILE* pipe = popen(push.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << output;
  ASSERT_TRUE(notify_->waitContaining("RecordingStop", 15s)) << server_->log();
  const auto files = segmentFiles(recordings_ + "/push");
  ASSERT_GE(files.size(), 2u) << server_->log();
  for (const auto& file : files) {
    std::string out;
    EXPECT_EQ(checkSegment(file, "--decode '" + recordings_ + "/push.h264'", &out), 0) << file << "\n" << out;
  }
}

// The server is killed (SIGKILL) while a segment is open: what reached the
// file is a header and whole packets that a reader can read.
TEST_F(ApiRecording, SegmentsOfAKilledServerStayReadable) {
  addStream("cam1");
  EXPECT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"k\",\"mip_levels\":"
                             "[{\"recording_file_path\":\"k\\/%time.rec\",\"recording_segment_duration\":600}]}").body,
            envelope(200, "OK"));
  // Written out in blocks of 512 KiB: wait until the open segment has some.
  ASSERT_TRUE(waitFor(
      [&] {
        const auto files = segmentFiles(recordings_ + "/k");
        return !files.empty() && std::filesystem::file_size(files[0]) > 0;
      },
      60s))
      << server_->log();
  server_->stop(SIGKILL);
  const auto files = segmentFiles(recordings_ + "/k");
  ASSERT_EQ(files.size(), 1u);
  std::string out;
  EXPECT_EQ(checkSegment(files[0], "--no-index --decode '" + recordings_ + "/k.h264'", &out), 0) << out;
  EXPECT_NE(out.find("\"index_entries\": 0"), std::string::npos) << out;
}

// What was recorded plays back through recording aliases over RTSP, as one
// stream of the segments in order, with the recording thread pool and
// without: ffmpeg copies it whole, the copy lasts as long as the recorded
// segments, and a realtime alias plays at the pace of the recording.

// Records the pulled camera into segments of 2 s until three are written; the
// recording list of their files (JSON array members) and their total duration
// in seconds.
double ApiRecording::recordSegments(std::string* list, size_t count, const std::string& url,
                                    const std::string& folder) {
  const std::string stream = folder == "p" ? "cam1" : "cam" + folder;
  EXPECT_EQ(server_->post("/api/stream/add", "{\"rtsp_url\":\"" + (url.empty() ? url_ : url) +
                                                 "\",\"stream_name\":\"" + stream + "\"}").body,
            envelope(200, "OK"));
  double recorded = 0;
  const auto segments = apitest::recordSegments(*server_, *notify_, stream, folder, 2, count);
  for (const auto& segment : segments) recorded += segment.seconds;
  if (!segments.empty()) *list += std::string(list->empty() ? "" : ",") + recordingList(segments);
  return recorded;
}

// The segments the playback tests share, recorded once per run: ctest runs
// the fixture test below first (fixture "api_recorded_segments") and names
// its folder in QV_RECORDED_SEGMENTS. Each test copies them into its own
// recordings folder; without the variable (the binary run by hand) a test
// records its own.
double ApiRecording::sharedSegments(std::string* list) {
  const SharedRecordings shared("QV_RECORDED_SEGMENTS");
  if (!shared.available()) return recordSegments(list);
  const double recorded = shared.load(recordings_, list);
  EXPECT_GT(recorded, 0) << "the shared segments were not recorded (test e2e_api_recorded_segments): "
                         << shared.folder;
  return recorded;
}

// Records the segments the playback tests share into QV_RECORDED_SEGMENTS
// (ctest's fixture set-up; disabled in a plain run of the binary).
TEST_F(ApiRecording, DISABLED_RecordsTheSegmentsThePlaybackTestsShare) {
  const SharedRecordings shared("QV_RECORDED_SEGMENTS");
  ASSERT_TRUE(shared.available()) << "QV_RECORDED_SEGMENTS names no folder";
  std::string list;
  const double recorded = recordSegments(&list);
  ASSERT_GT(recorded, 5.0);
  ASSERT_EQ(shared.save(recordings_, list, recorded), "");
}

TEST_F(ApiRecording, RecordedSegmentsPlayBackOverRtsp) {
  std::string list;
  const double recorded = sharedSegments(&list);
  ASSERT_GT(recorded, 5.0);

  for (bool pool : {true, false}) {
    SCOPED_TRACE(pool ? "thread pool" : "no thread pool");
    if (!pool) {
      // The same recordings, read on the loop thread.
      ASSERT_NO_FATAL_FAILURE(restartReadingOnTheLoop());
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/";
    ASSERT_EQ(server_->post("/api/alias/add_recording",
                            "{\"alias_name\":\"fast\",\"timeout\":0,\"recording_list\":[" + list + "]}").status,
              200);
    ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"paced\",\"timeout\":0,\"realtime\":true,"
                                                        "\"recording_list\":[" + list + "]}").status,
              200);
    std::string output;
    const Copy fast = copyOverRtsp(url + "fast", recordings_ + "/fast.mkv", &output);
    EXPECT_NEAR(fast.duration, recorded, 0.3) << output << "\n" << server_->log();
    const Copy paced = copyOverRtsp(url + "paced", recordings_ + "/paced.mkv", &output);
    EXPECT_NEAR(paced.duration, recorded, 0.3) << output;
    EXPECT_NEAR(paced.pace, 1.0, 0.05) << "fast copy's pace " << fast.pace;
  }
  EXPECT_TRUE(notify_->waitContaining("RecordingAccessStart", 5s));
  EXPECT_TRUE(notify_->waitContaining("RecordingAccessStop", 15s));
}

// A recorded segment cut short at several points (inside the packets, inside
// the index) is written again with an index and a footer; the restored file
// passes the test's own reader and plays over RTSP for as long as the reply
// says it lasts.
TEST_F(ApiRecording, SegmentsCutShortAreRestoredAndPlayAgain) {
  addStream("cam1");
  ASSERT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"s\",\"mip_levels\":"
                             "[{\"recording_file_path\":\"s\\/%time.rec\",\"recording_segment_duration\":600}]}").body,
            envelope(200, "OK"));
  const std::regex durationPattern("\"duration\":([0-9]+)");
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string info = recording("info", "{\"stream_name\":\"cam1\",\"recording_name\":\"s\"}").body;
        std::smatch m;
        return std::regex_search(info, m, durationPattern) && std::stoull(m[1]) >= 6000000;
      },
      40s))
      << server_->log();
  ASSERT_EQ(recording("remove", "{\"stream_name\":\"cam1\",\"recording_name\":\"s\"}").body, envelope(200, "OK"));
  ASSERT_TRUE(notify_->waitContaining("RecordingStop", 15s));
  const auto segments = segmentFiles(recordings_ + "/s");
  ASSERT_EQ(segments.size(), 1u);
  const std::string whole = readFile(segments[0]);
  std::filesystem::create_directories(recordings_ + "/cut");

  const size_t cuts[] = {whole.size() * 2 / 5, whole.size() * 3 / 4 + 3, whole.size() - 5};
  for (size_t i = 0; i < std::size(cuts); ++i) {
    SCOPED_TRACE("cut at " + std::to_string(cuts[i]) + " of " + std::to_string(whole.size()));
    const std::string cut = "cut/" + std::to_string(i) + ".rec";
    std::ofstream(recordings_ + "/" + cut, std::ios::binary) << whole.substr(0, cuts[i]);
    const std::string restored = "fixed/" + std::to_string(i) + ".rec";
    const Response reply =
        recording("restore", "{\"recording_file_path\":\"" + cut + "\",\"destination_file_path\":\"" + restored + "\"}");
    ASSERT_EQ(reply.status, 200) << reply.body << server_->log();
    EXPECT_EQ(reply.body.rfind("{\"status\": 200, \"message\": {\"recording_file_path\":\"fixed\\/" + std::to_string(i) +
                                   ".rec\",\"start_time\":",
                               0),
              0u)
        << reply.body;
    EXPECT_NE(reply.body.find("\"sdp\":\"v=0"), std::string::npos) << reply.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply.body, m, durationPattern)) << reply.body;
    const double seconds = std::stod(m[1]) / 1e6;
    EXPECT_GT(seconds, 1.0);

    std::string out;
    EXPECT_EQ(checkSegment(recordings_ + "/" + restored, "", &out), 0) << out;
    EXPECT_EQ(out.find("\"index_entries\": 0"), std::string::npos) << out;

    const std::string alias = "restored" + std::to_string(i);
    ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"" + alias +
                                                        "\",\"timeout\":0,\"recording_list\":[{\"recording_file_path\":\"" +
                                                        restored + "\"}]}").status,
              200);
    const Copy copy = copyOverRtsp("rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/" + alias,
                                   recordings_ + "/" + alias + ".mkv", &out);
    EXPECT_NEAR(copy.duration, seconds, 0.3) << out << server_->log();
  }
}

// The metrics count what runs; /api/clear_all then leaves no stream, alias or
// recorder behind, reports none of them one by one, and the open segment is
// closed with its index like any other.
TEST_F(ApiRecording, MetricsCountWhatRunsAndClearAllLeavesNothing) {
  addStream("cam1");
  addStream("cam2");
  ASSERT_EQ(recording("add", "{\"stream_name\":\"cam1\",\"recording_name\":\"c\",\"mip_levels\":"
                             "[{\"recording_file_path\":\"c\\/%time.rec\",\"recording_segment_duration\":600}]}").body,
            envelope(200, "OK"));
  ASSERT_EQ(server_->post("/api/alias/add_live", "{\"stream_name\":\"cam2\",\"alias_name\":\"v\",\"timeout\":0,\"buffer\":false}").status,
            200);
  ASSERT_TRUE(notify_->waitContaining("InStreamStart", 15s));
  const std::regex counts("tn_event_loop_duration_seconds [0-9]+\\.[0-9]{6}\n"
                          "tn_http_requests_per_second [0-9]+\n"
                          "tn_live_connection_count 2\n"
                          "tn_recording_connections_count 0\n"
                          "tn_switcher_connections_count 0\n");
  const std::string before = server_->get("/api/metrics").body;
  EXPECT_TRUE(std::regex_match(before, counts)) << before;
  // Recorded for a while, so the segment has something to close.
  ASSERT_TRUE(waitFor(
      [&] {
        return recording("info", "{\"stream_name\":\"cam1\",\"recording_name\":\"c\"}").status == 200;
      },
      30s))
      << server_->log();

  const size_t notificationsBefore = notify_->lines().size();
  EXPECT_EQ(server_->post("/api/clear_all", "").body, envelope(200, "OK"));
  const std::string after = server_->get("/api/metrics").body;
  EXPECT_NE(after.find("tn_live_connection_count 0\ntn_recording_connections_count 0\n"
                       "tn_switcher_connections_count 0\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(server_->get("/api/stream/list").body, jsonEnvelope(200, "[]"));
  EXPECT_EQ(server_->get("/api/alias/list").body, jsonEnvelope(200, "[]"));
  EXPECT_EQ(server_->get("/api/recording/list").body, jsonEnvelope(200, "[]"));
  const auto segments = segmentFiles(recordings_ + "/c");
  ASSERT_EQ(segments.size(), 1u);
  std::string out;
  EXPECT_EQ(checkSegment(segments[0], "", &out), 0) << out;

  // Everything can be made again at once.
  addStream("cam1");
  // Its start is reported on the one notification connection behind
  // whatever the clearing reported: none of that may be a stop.
  std::vector<std::string> lines;
  ASSERT_TRUE(waitFor(
      [&] {
        lines = notify_->lines();
        for (size_t i = notificationsBefore; i < lines.size(); ++i)
          if (lines[i].find("InStreamStart") != std::string::npos) return true;
        return false;
      },
      30s))
      << server_->log();
  for (size_t i = notificationsBefore; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("InStreamStop"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find("RecordingStop"), std::string::npos) << lines[i];
  }
}

// Recordings play to WebSocket clients: as RTP that ffmpeg decodes, starting
// with the key frame at media time 0; as a plain MP4 file as long as the
// recording; and as fragmented MP4 with every picture.
TEST_F(ApiRecording, RecordedSegmentsPlayBackOverWebSocket) {
  std::string list;
  const double recorded = sharedSegments(&list);
  ASSERT_GT(recorded, 5.0);
  for (const std::string name : {"rtp", "mp4", "fmp4"}) {
    ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"" + name + "\",\"timeout\":0," +
                                                            (name == "rtp" ? "\"realtime\":true," : "") +
                                                            "\"recording_list\":[" + list + "]}").status,
              200);
  }
  const std::string dir = recordings_;
  // In real time: ffmpeg reads the packets from loopback UDP, which has no room for a burst.
  std::string summary = wsView(server_->rtspPort, "rtp", "rtp", recorded + 3, dir);
  EXPECT_NE(summary.find("\"types\": [3, 0, 1"), std::string::npos) << summary << server_->log();
  EXPECT_NE(summary.find("\"media_times\": [[1, 0]"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"7\": 1"), std::string::npos) << "end of the recording: " << summary;
  EXPECT_NE(summary.find("\"ffmpeg_status\": 0"), std::string::npos) << summary;
  EXPECT_EQ(commandOutput("cat '" + dir + "/rtp.log'"), "");

  // The viewer waits after the end: the server closes once everything is
  // written, not at its last-resort timer two minutes on.
  summary = wsView(server_->rtspPort, "mp4", "MP4", 60, dir, "--wait-close");
  EXPECT_NE(summary.find("\"types\": [5, 5"), std::string::npos) << summary << server_->log();
  EXPECT_NE(summary.find("\"7\": 1"), std::string::npos) << "end of the file: " << summary;
  EXPECT_NE(summary.find("\"closed_after_end\": "), std::string::npos) << "not closed by the server: " << summary;
  EXPECT_EQ(commandOutput("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 '" + dir +
                          "/mp4.mp4'"),
            "mov,mp4,m4a,3gp,3g2,mj2\n");
  const double plain = std::atof(
      commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + dir + "/mp4.mp4'").c_str());
  EXPECT_NEAR(plain, recorded, 0.3) << summary;
  EXPECT_EQ(commandOutput("ffmpeg -nostdin -v error -i '" + dir + "/mp4.mp4' -f null -"), "");

  summary = wsView(server_->rtspPort, "fmp4", "MP4_FRAGMENTED", 60, dir, "--wait-close");
  EXPECT_NE(summary.find("\"types\": [5, 5"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"closed_after_end\": "), std::string::npos) << "not closed by the server: " << summary;
  const std::string frames = commandOutput("ffprobe -v error -count_frames -select_streams v "
                                           "-show_entries stream=nb_read_frames -of csv=p=0 '" + dir + "/fmp4.mp4'");
  // 25 pictures a second, within a few pictures of the recording (its
  // duration runs between packet times, which a loaded recorder stamps late).
  EXPECT_NEAR(std::atof(frames.c_str()), recorded * 25, 3) << frames;
  EXPECT_EQ(commandOutput("ffmpeg -nostdin -v error -i '" + dir + "/fmp4.mp4' -f null -"), "");
  EXPECT_TRUE(notify_->waitContaining("RecordingAccessStop", 15s));
}

// A list of recordings of two cameras: the shared segments (a baseline
// encoder), then segments of a High-profile camera with B-frames, whose
// parameter sets come in the stream or only in its description (a camera
// that does not repeat them). Its fragmented MP4 hands players the second
// camera's parameter sets where its pictures begin: ffmpeg decodes every
// picture without an error, and Chromium plays on into the second camera's
// pictures.
TEST_F(ApiRecording, AFragmentedMp4OfAListCarriesEachRecordingsParameterSets) {
  std::string list;
  const double first = sharedSegments(&list);
  ASSERT_GT(first, 5.0);
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cameras[] = {
      {"inband", {}},
      {"described", {"--sdp-parameter-sets"}},
  };
  for (const auto& camera : cameras) {
    SCOPED_TRACE(camera.name);
    std::vector<std::string> command = {"/usr/bin/python3", rtspSourceScript(), "--port", "0", "--bframes", "2"};
    command.insert(command.end(), camera.options.begin(), camera.options.end());
    Process source(command);
    const std::string port = source.waitLine("PORT ", 20s);
    ASSERT_FALSE(port.empty());
    std::string more;
    const double second =
        recordSegments(&more, 2, "rtsp://127.0.0.1:" + port + "/test", std::string("high") + camera.name);
    ASSERT_GT(second, 2.0) << server_->log();
    const std::string joined = std::string("joined") + camera.name;
    const std::string browser = std::string("browser") + camera.name;
    for (const std::string& alias : {joined, browser}) {
      ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"" + alias + "\",\"timeout\":0,"
                                                          "\"recording_list\":[" + list + "," + more + "]}").status,
                200);
    }
    const std::string summary = wsView(server_->rtspPort, joined, "MP4_FRAGMENTED", 60, recordings_, "--wait-close");
    EXPECT_NE(summary.find("\"7\": 1"), std::string::npos) << "end of the file: " << summary << server_->log();
    const std::string file = recordings_ + "/" + joined + ".mp4";
    const std::string frames = commandOutput("ffprobe -v error -count_frames -select_streams v "
                                             "-show_entries stream=nb_read_frames -of csv=p=0 '" + file + "'");
    // Every picture of both (the durations run between packet times: a few
    // pictures more than they say).
    EXPECT_GE(std::atof(frames.c_str()), (first + second) * 25 - 3) << frames;
    const std::string errors = commandOutput("ffmpeg -nostdin -v error -i '" + file + "' -f null -");
    EXPECT_EQ(errors, "") << std::count(errors.begin(), errors.end(), '\n') << " lines";

    const std::string played =
        commandOutput("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                      "/tests/e2e/wsServe/browserView.py' --port " + std::to_string(server_->rtspPort) +
                      " --alias " + browser + " --seconds 90 --target " + std::to_string(first + 1.5));
    const size_t at = played.find("\"max_time\": ");
    ASSERT_NE(at, std::string::npos) << played;
    EXPECT_GT(std::atof(played.c_str() + at + 12), first + 1.5) << played << server_->log();
    EXPECT_EQ(played.find("\"error\": \""), std::string::npos) << played;
    EXPECT_EQ(played.find("source buffer error"), std::string::npos) << played;
  }
}

// A recording list entry may name a recording that another server plays over
// RTSP (here this server's own alias of the recorded files): ffmpeg copies it
// whole through the second alias.
TEST_F(ApiRecording, AListEntryPlaysARecordingServedOverRtsp) {
  std::string list;
  const double recorded = sharedSegments(&list);
  ASSERT_GT(recorded, 5.0);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/";
  ASSERT_EQ(server_->post("/api/alias/add_recording",
                          "{\"alias_name\":\"served\",\"timeout\":0,\"recording_list\":[" + list + "]}").status,
            200);
  ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"remote\",\"timeout\":0,"
                                                      "\"recording_list\":[{\"rtsp_url\":\"" + url + "served\"}]}")
                .status,
            200);
  std::string output;
  const Copy copy = copyOverRtsp(url + "remote", recordings_ + "/remote.mkv", &output);
  EXPECT_NEAR(copy.duration, recorded, 0.3) << output << "\n" << server_->log();
  // A server that refuses the URL: the entry is skipped, and with nothing else
  // to play the player's connection ends.
  ASSERT_EQ(server_->post("/api/alias/add_recording", "{\"alias_name\":\"gone\",\"timeout\":0,"
                                                      "\"recording_list\":[{\"rtsp_url\":\"" + url + "nothing\"}]}")
                .status,
            200);
  output = commandOutput("timeout 30 ffprobe -v error -rtsp_transport tcp '" + url + "gone'");
  EXPECT_TRUE(waitFor([&] { return server_->log().find("Concat - no valid recording found") != std::string::npos; },
                      10s))
      << output << server_->log();
  EXPECT_NE(server_->log().find("RecordingRtspSource - rtspClient - communication error:\\nRTSP/1.0 404"),
            std::string::npos);
}

}  // namespace

// The recorded x264 stream puts an access-unit delimiter before each picture,
// and the parameter sets before each key frame, each in a packet of its own.
// A segment cut at a key frame begins with them, and played back over RTSP
// every packet of an access unit carries its picture's RTP timestamp: ffmpeg
// decodes the segments that rotation closed without a unit missing its
// picture (the units leading the next segment's key frame).
TEST_F(ApiRecording, PlayedBackAccessUnitsKeepOneTimestampForFfmpeg) {
  std::string all;
  ASSERT_GT(recordSegments(&all), 5.0);
  std::string list;
  const std::regex entry("\\{\"recording_file_path\":\"[^\"]+\"\\}");
  int taken = 0;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), entry); it != std::sregex_iterator() && taken < 3;
       ++it, ++taken)
    list += std::string(list.empty() ? "" : ",") + it->str();
  ASSERT_EQ(taken, 3) << all;
  ASSERT_EQ(server_->post("/api/alias/add_recording",
                          "{\"alias_name\":\"units\",\"timeout\":0,\"recording_list\":[" + list + "]}").status,
            200);
  const std::string output =
      commandOutput("timeout 90 ffmpeg -nostdin -v error -rtsp_transport tcp -i 'rtsp://127.0.0.1:" +
                    std::to_string(server_->rtspPort) + "/units' -map 0:v -f null -");
  EXPECT_EQ(output.find("missing picture in access unit"), std::string::npos) << output;
  EXPECT_EQ(output, "") << server_->log();
}
