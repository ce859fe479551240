// The live view over WebSocket against the real media server: a camera
// stream pulled from GStreamer's RTSP server reaches a python client through
// an alias, as RTP that ffmpeg decodes and as fragmented MP4 that ffprobe
// counts; a client that stops reading is cut off before it can grow the
// server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "rtspServe/rtspServePeers.h"
#include "support/wsWire.h"
#include "wsServe/avOffset.h"

namespace {

using namespace servetest;

std::string aliasBody(const std::string& source, const std::string& alias) {
  return "{\"rtsp_url\": \"" + source + "\", \"alias_name\": \"" + alias + "\", \"timeout\": 60}";
}

// The last lines of a log, for failure messages.
std::string lastLines(const std::string& log, int count) {
  size_t at = log.size();
  for (int i = 0; i <= count && at != std::string::npos && at > 0; ++i) at = log.rfind('\n', at - 1);
  return "\n" + log.substr(at == std::string::npos ? 0 : at);
}

// Runs the python viewer; its one JSON summary line.
std::string viewer(int port, const std::string& alias, const std::string& format, double seconds,
                   const std::string& dir, const std::string& extra = "") {
  std::string out;
  run("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
          "/tests/e2e/wsServe/wsViewer.py' --port " + std::to_string(port) + " --alias '" + alias +
          "' --format " + format + " --seconds " + std::to_string(seconds) + " --out '" + dir +
          "/view.mp4' --sdp-file '" + dir + "/view.sdp' --ffmpeg-log '" + dir + "/ffmpeg.log' " + extra,
      &out);
  return out;
}

class WsServeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready) << readFile(server.dir() + "/console.log"); }
  MediaServer server;
};

TEST_F(WsServeTest, RtpOutputOfAPulledCameraDecodesInFfmpeg) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "rtpview")), 200);
  const std::string summary = viewer(server.rtspPort, "rtpview", "rtp", 8, server.dir());
  // Description, SDP, then media that starts with a video key frame at media time 0.
  EXPECT_NE(summary.find("\"types\": [3, 0, 1"), std::string::npos) << summary << server.log();
  EXPECT_NE(summary.find("\"media_times\": [[1, 0]"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"video\": {\"sps\": "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"audio\": {\"sample_rate\": "), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"ffmpeg_status\": 0"), std::string::npos) << summary
                                                                    << readFile(server.dir() + "/ffmpeg.log");
  EXPECT_EQ(readFile(server.dir() + "/ffmpeg.log"), "");
}

TEST_F(WsServeTest, FragmentedMp4PassesFfprobeAndTheClientIsKeptAlive) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "fmp4view")), 200);
  // Longer than one keep-alive period: the server's PONG arrives and is answered.
  const std::string summary = viewer(server.rtspPort, "fmp4view", "MP4_FRAGMENTED", 12, server.dir());
  EXPECT_NE(summary.find("\"types\": [5, 5"), std::string::npos) << summary << server.log();
  EXPECT_NE(summary.find("\"6\": 1"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("\"0\":"), std::string::npos) << "no SDP in MP4 output: " << summary;
  const std::string file = server.dir() + "/view.mp4";
  EXPECT_EQ(readFile(file).substr(4, 8), std::string("ftypmp42"));
  std::string out;
  EXPECT_EQ(run("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                "-of csv=p=0 '" + file + "'",
                &out),
            0)
      << out;
  size_t frames = 0;
  const size_t h264 = out.find("h264,");
  if (h264 != std::string::npos) frames = std::stoul(out.substr(h264 + 5));
  EXPECT_GT(frames, 150u) << out;  // about 11 s at 25 pictures a second
  EXPECT_NE(out.find("aac,"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + file + "' -f null -", &out), 0);
  EXPECT_EQ(out, "") << "decoding the fragmented MP4 reported errors";
}

// Headless Chromium plays the live view from a page served on loopback:
// fragmented MP4 through the Media Source API, its currentTime advancing.
TEST_F(WsServeTest, ABrowserPlaysTheLiveViewThroughTheMediaSourceApi) {
  Source source;
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "browser")), 200);
  std::string out;
  run("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
          "/tests/e2e/wsServe/browserView.py' --port " + std::to_string(server.rtspPort) +
          " --alias browser --seconds 90 --target 5",
      &out);
  const size_t at = out.find("\"max_time\": ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atof(out.c_str() + at + 12), 4.0) << out << server.log();
  EXPECT_NE(out.find("supported: true"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"error\": \""), std::string::npos) << out;
}

// A camera that encodes with B-frames (as libx264 does by default): pictures
// come in decode order with timestamps that step back. The RTP output goes on
// in arrival order and ffmpeg decodes it; the fragmented MP4 carries decode
// order with composition offsets, which ffprobe reads back as the source's
// presentation times and headless Chromium plays through the Media Source API.
TEST_F(WsServeTest, BFramesOfACameraPlayInEveryOutput) {
  Source source({"--bframes", "3"});
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "brtp")), 200);
  std::string summary = viewer(server.rtspPort, "brtp", "rtp", 8, server.dir());
  EXPECT_NE(summary.find("\"types\": [3, 0, 1"), std::string::npos) << summary << server.log();
  EXPECT_EQ(summary.find("\"closed\": \""), std::string::npos) << "the server closed the client: " << summary;
  EXPECT_NE(summary.find("\"ffmpeg_status\": 0"), std::string::npos) << summary
                                                                    << readFile(server.dir() + "/ffmpeg.log");
  EXPECT_EQ(readFile(server.dir() + "/ffmpeg.log"), "");

  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "bfmp4")), 200);
  summary = viewer(server.rtspPort, "bfmp4", "MP4_FRAGMENTED", 8, server.dir());
  const std::string file = server.dir() + "/view.mp4";
  std::string out;
  EXPECT_EQ(run("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" + file + "'", &out),
            0)
      << out << summary;
  // Presented in steps of one picture (25 a second at 90 kHz) once sorted,
  // while the packets come in another order: B-frames, written as such.
  std::vector<long long> presented;
  std::istringstream lines(out);
  bool reordered = false;
  for (std::string line; std::getline(lines, line);) {
    long long pts = 0, dts = 0;
    if (std::sscanf(line.c_str(), "%lld,%lld", &pts, &dts) != 2) continue;
    reordered = reordered || (!presented.empty() && pts < presented.back());
    presented.push_back(pts);
  }
  EXPECT_GT(presented.size(), 100u) << summary << server.log();
  EXPECT_TRUE(reordered);
  std::sort(presented.begin(), presented.end());
  // The viewer stopped at some picture: the B-frames presented before the
  // last reference pictures it got never came.
  for (size_t i = 1; i + 4 < presented.size(); ++i) EXPECT_EQ(presented[i] - presented[i - 1], 3600) << i;
  out.clear();
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + file + "' -f null -", &out), 0);
  EXPECT_EQ(out, "") << "decoding the fragmented MP4 reported errors";

  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "bbrowser")), 200);
  out.clear();
  run("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
          "/tests/e2e/wsServe/browserView.py' --port " + std::to_string(server.rtspPort) +
          " --alias bbrowser --seconds 90 --target 5",
      &out);
  const size_t at = out.find("\"max_time\": ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atof(out.c_str() + at + 12), 4.0) << out << server.log();
  EXPECT_EQ(out.find("\"error\": \""), std::string::npos) << out;
  EXPECT_EQ(out.find("closed "), std::string::npos) << "the server closed the browser: " << out;
  EXPECT_EQ(server.log().find("mp4 muxing error"), std::string::npos) << server.log();
}

// ffmpeg copying a file or stream into another file: its warnings (decode
// times that do not rise among them).
std::string copyWarnings(const std::string& input, const std::string& out, const std::string& options = "") {
  std::string log;
  run("timeout 60 ffmpeg -nostdin -v warning " + options + " -i '" + input + "' -c copy -y '" + out + "'", &log);
  return log;
}

bool dtsWarned(const std::string& log) {
  return log.find("Non-monotonous DTS") != std::string::npos ||
         log.find("non monotonically increasing dts") != std::string::npos;
}

// An RTSP stream copied by ffmpeg for `seconds` into `file`: how many DTS
// warnings it gave, and its log.
size_t rtspCopyWarnings(const std::string& url, const std::string& file, double seconds, std::string* log) {
  *log = copyWarnings(url, file, "-rtsp_transport tcp -t " + std::to_string(seconds));
  size_t count = 0;
  for (size_t at = log->find("Non-monotonous DTS"); at != std::string::npos; at = log->find("Non-monotonous DTS", at + 1))
    ++count;
  return count;
}

// Runs task(0) .. task(count - 1) at once, each started `apart` after the one
// before: clients that connect at as many instants of the source.
void staggered(int count, std::chrono::milliseconds apart, const std::function<void(int)>& task) {
  std::vector<std::thread> threads;
  for (int n = 0; n < count; ++n) {
    threads.emplace_back([&task, n, apart] {
      std::this_thread::sleep_for(apart * n);
      task(n);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// A buffered live view of a B-frame camera starts with the group of pictures
// since the last key frame, squeezed before the live ones. The squeeze keeps
// the order the pictures are shown in: ffmpeg shows them in order over RTSP
// and fragmented MP4, and copies the fragmented MP4 without a DTS warning; the
// fragmented MP4 starts sound and picture at the same instant of the source,
// however far into the group of pictures the viewer connects. Ten connects
// of each at arbitrary instants: the offset varied by hundreds of
// milliseconds.
TEST_F(WsServeTest, ABufferedViewOfABFrameCameraStartsInOrderWithSoundAndPictureTogether) {
  Source source({"--bframes", "3", "--marks"});
  ASSERT_FALSE(source.url.empty());
  ASSERT_EQ(server.post("/api/stream/add", "{\"rtsp_url\": \"" + source.url + "\", \"stream_name\": \"cam\"}"), 200);
  for (const char* buffer : {"false", "true"}) {
    ASSERT_EQ(server.post("/api/alias/add_live", std::string("{\"alias_name\": \"") +
                                                     (buffer[0] == 't' ? "held" : "direct") +
                                                     "\", \"stream_name\": \"cam\", \"timeout\": 600, "
                                                     "\"persistent\": true, \"buffer\": " + buffer + "}"),
              200);
  }
  // The tracks are lined up by the source's sender reports: views start once
  // the stream has had them (until then the media's arrival places them).
  ASSERT_TRUE(waitFor(
      [&] {
        std::string info;
        httpPost(server.apiPort, "/api/stream/info", "{\"stream_name\": \"cam\"}", &info);
        return info.find("\"video_rtcp_count\":0") == std::string::npos &&
               info.find("\"audio_rtcp_count\":0") == std::string::npos && info.find("rtcp_count") != std::string::npos;
      },
      30s))
      << server.log();
  const auto view = [&](const std::string& alias, int n, double seconds) {
    const std::string dir = server.dir() + "/" + alias + std::to_string(n);
    std::filesystem::create_directories(dir);
    const std::string summary = viewer(server.rtspPort, alias, "MP4_FRAGMENTED", seconds, dir);
    EXPECT_NE(summary.find("\"types\": [5, 5"), std::string::npos) << summary << server.log();
    return dir + "/view.mp4";
  };
  const std::string reference = view("direct", 0, 3.5);
  const avsync::AvOffset unbuffered = avsync::measure(reference);
  ASSERT_GE(unbuffered.pairs.size(), 2u) << unbuffered.text;
  EXPECT_TRUE(unbuffered.inOrder) << unbuffered.text;
  // Ten viewers at once, connecting over more than a group of pictures
  // (a second); shorter views: one whole mark (low, then high, 0.4 s each)
  // is enough.
  std::vector<std::string> files(10);
  staggered(10, 170ms, [&](int n) { files[n] = view("held", n + 1, 2.5); });
  for (size_t n = 0; n < files.size(); ++n) {
    SCOPED_TRACE("buffered connect " + std::to_string(n + 1));
    const avsync::AvOffset buffered = avsync::measure(files[n]);
    EXPECT_GE(buffered.pairs.size(), 1u) << buffered.text;
    EXPECT_NEAR(buffered.offsetMs, unbuffered.offsetMs, 60) << buffered.text << "\nunbuffered: " << unbuffered.text;
    EXPECT_TRUE(buffered.inOrder) << buffered.text;
    const std::string warnings = copyWarnings(files[n], files[n] + ".mkv");
    EXPECT_FALSE(dtsWarned(warnings)) << warnings;
  }

  // Over RTSP the pictures come out of ffmpeg's decoder in order. Its copy
  // guesses the decode times of the first pictures, which it cannot derive
  // before it has seen the reorder depth, and warns about its own guesses
  // where the video starts the copy with a key frame: as it does for the
  // source itself when each client gets a stream of its own that starts
  // with one and no other track starts earlier (here the squeezed pictures
  // are shown before the live sound). No buffered copy warns more than that.
  Source alone({"--bframes", "3", "--marks", "--unshared", "--video-only"});
  ASSERT_FALSE(alone.url.empty());
  std::vector<size_t> control(3);
  std::vector<std::string> logs(10);
  staggered(3, 170ms, [&](int n) {
    control[n] = rtspCopyWarnings(alone.url, server.dir() + "/alone" + std::to_string(n) + ".mp4", 2, &logs[n]);
  });
  const size_t most = *std::max_element(control.begin(), control.end());
  EXPECT_GT(most, 0u) << "the control no longer warns: the buffered copies may be held to none" << logs[0];
  std::vector<size_t> warned(10);
  staggered(10, 170ms, [&](int n) {
    warned[n] = rtspCopyWarnings(server.url("held"), server.dir() + "/rtsp" + std::to_string(n) + ".mp4", 2, &logs[n]);
  });
  for (size_t n = 0; n < warned.size(); ++n) {
    SCOPED_TRACE("buffered RTSP connect " + std::to_string(n + 1));
    EXPECT_LE(warned[n], most) << logs[n];
    const avsync::AvOffset rtsp = avsync::measure(server.dir() + "/rtsp" + std::to_string(n) + ".mp4");
    EXPECT_GT(rtsp.frames, 30u) << rtsp.text;
    EXPECT_TRUE(rtsp.inOrder) << rtsp.text << logs[n];
  }

  std::string out;
  run("timeout 120 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
          "/tests/e2e/wsServe/browserView.py' --port " + std::to_string(server.rtspPort) +
          " --alias held --seconds 90 --target 3",
      &out);
  const size_t at = out.find("\"max_time\": ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GT(std::atof(out.c_str() + at + 12), 2.0) << out << server.log();
  EXPECT_EQ(out.find("\"error\": \""), std::string::npos) << out;
  EXPECT_EQ(out.find("source buffer error"), std::string::npos) << out;
}

// A pushed stream far faster than real time: one viewer reads, one never
// does. The stalled viewer is closed and the server's memory stays bounded.
TEST_F(WsServeTest, AClientThatStopsReadingIsClosedBeforeItCanGrowTheServer) {
  RtspPeer pusher(server.rtspPort);
  ASSERT_EQ(startPush(server, pusher, "Z0LAHtkDxWhAAAADAEAAAAwDxYuS,aMuMsg=="), "");

  uint16_t sequence = 1;
  uint32_t timestamp = 90000;
  for (const std::string format : {"", "MP4_FRAGMENTED"}) {
    SCOPED_TRACE("output format \"" + format + "\"");
    const std::string alias = "watch" + format;
    ASSERT_EQ(server.post("/api/alias/add_live", "{\"alias_name\": \"" + alias +
                                                     "\", \"stream_name\": \"pushed\", \"timeout\": 60, "
                                                     "\"persistent\": true, \"buffer\": true}"),
              200);
    std::string hello = "{\"type\": \"ALIAS_NAME\", \"data\": \"" + alias + "\"";
    if (!format.empty()) hello += ", \"output_format\": \"" + format + "\"";
    hello += "}";
    tvtest::SocketClient reader(server.rtspPort);
    tvtest::SocketClient stalled(server.rtspPort, 4096);
    for (tvtest::SocketClient* c : {&reader, &stalled}) {
      ASSERT_TRUE(c->send(tvtest::wsUpgrade("rtp")));
      ASSERT_TRUE(c->waitFor("\r\n\r\n", 10s));
      // The server reads a connection's frames in order and binds the alias
      // as it reads the first: the answer to a ping behind it shows the
      // client bound before the key frame goes out.
      ASSERT_TRUE(c->send(tvtest::wsClientFrame(1, hello) + tvtest::wsClientFrame(9, "bound")));
      ASSERT_TRUE(c->waitFor(std::string("\x8a\x05") + "bound", 10s));
    }

    timestamp += 3000;
    ASSERT_TRUE(pusher.send(h264Frame(sequence++, timestamp, 0x65, 1200)));  // the only key frame
    std::atomic<bool> stop{false};
    std::atomic<size_t> read{0};
    std::thread readLoop([&] {
      while (!stop && !reader.eof) {
        reader.fill(100ms);
        read += reader.received.size();
        reader.received.clear();
      }
    });
    const long before = server.residentKb();
    const size_t total = 80u * 1024 * 1024;
    size_t pushed = 0;
    std::string batch;
    while (pushed < total) {
      batch.clear();
      for (int i = 0; i < 64; ++i) {
        timestamp += 3000;
        std::string slice = h264Frame(sequence++, timestamp, 0x41, 1400);
        slice[4 + 12 + 1] = '\x88';  // each picture one slice: first_mb_in_slice 0
        batch += slice;
      }
      if (!pusher.send(batch)) {
        stop = true;
        readLoop.join();
        FAIL() << "the pusher was cut off" << lastLines(server.log(), 30);
      }
      pushed += batch.size();
    }
    EXPECT_EQ(pusher.request("GET_PARAMETER", server.url("up"), 5).rfind("RTSP/1.0 200 OK\r\n", 0), 0u);
    const long after = server.residentKb();
    EXPECT_TRUE(stalled.waitForEnd(20s)) << "the stalled viewer was not closed";
    stop = true;
    readLoop.join();
    std::printf("pushed %zu bytes; server resident %ld kB -> %ld kB; reader got %zu bytes\n", pushed,
                before, after, read.load());
    EXPECT_GT(read.load(), 1u * 1024 * 1024);
    EXPECT_LT(after - before, 40 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
  }
  EXPECT_NE(server.log().find("connection too slow"), std::string::npos);
}

}  // namespace
