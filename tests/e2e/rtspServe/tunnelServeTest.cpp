// Real players reach the media server through RTSP tunnelled over HTTP:
// ffprobe/ffmpeg ("-rtsp_transport http") and GStreamer's rtspsrc (rtsph://)
// play a camera stream pulled from GStreamer's RTSP server through an alias.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "rtspServePeers.h"

namespace {

using namespace servetest;

std::string aliasBody(const std::string& source, const std::string& alias) {
  return "{\"rtsp_url\": \"" + source + "\", \"alias_name\": \"" + alias + "\", \"timeout\": 60}";
}

class TunnelServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready) << readFile(server.dir() + "/console.log");
    ASSERT_FALSE(source.url.empty());
  }
  MediaServer server;
  Source source;
};

TEST_F(TunnelServeTest, FfmpegPlaysThroughTheHttpTunnel) {
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "tunnel1")), 200);
  std::string codecs;
  run("timeout 60 ffprobe -v error -rtsp_transport http -show_entries stream=codec_name -of csv=p=0 '" +
          server.url("tunnel1") + "'",
      &codecs);
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << server.log();
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;

  // A few seconds of media decode without errors.
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "tunnel2")), 200);
  std::string out;
  EXPECT_EQ(run("timeout 60 ffmpeg -nostdin -v error -rtsp_transport http -i '" + server.url("tunnel2") +
                    "' -t 3 -f null -",
                &out),
            0)
      << out << server.log();
  // ffmpeg sends its TEARDOWN without waiting and may still be reading when
  // the server ends the tunnel after it: its note about that end is no error
  // of the playback.
  std::istringstream lines(out);
  std::string line, errors;
  while (std::getline(lines, line))
    if (line.find("Stream ends prematurely") == std::string::npos &&
        line.find("Last message repeated") == std::string::npos &&
        line.find("Input/output error") == std::string::npos)
      errors += line + "\n";
  EXPECT_EQ(errors, "") << out;
  // Both halves came in and the tunnel ended with the player.
  const std::string log = server.log();
  EXPECT_NE(log.find("TcpServer - new tcp connection from: 127.0.0.1"), std::string::npos);
  EXPECT_EQ(log.find("unknown protocol"), std::string::npos) << log;
}

TEST_F(TunnelServeTest, GStreamerPlaysThroughTheHttpTunnel) {
  ASSERT_EQ(server.post("/api/alias/add_live_rtsp", aliasBody(source.url, "gsttunnel")), 200);
  std::string out;
  const std::string url = "rtsph://127.0.0.1:" + std::to_string(server.rtspPort) + "/gsttunnel";
  EXPECT_EQ(run("timeout 60 /usr/bin/python3 '" + std::string(QV_SOURCE_DIR) +
                    "/tests/e2e/rtspServe/tunnelPlayer.py' '" + url + "' 50 40",
                &out),
            0)
      << out << server.log();
  // The player quits once 50 pictures have come; those that its streaming
  // thread hands over before the quit (a burst after it was starved of the
  // CPU) are counted too.
  const size_t at = out.rfind("FRAMES ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_GE(std::atoi(out.c_str() + at + 7), 50) << out;
}

}  // namespace
