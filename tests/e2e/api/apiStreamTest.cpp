// Stream routes of the control API against the real media server and a real
// RTSP source (GStreamer), with the notifications the streams send.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "apiPeers.h"

using namespace apitest;

namespace {

class ApiStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failed = peers_.start();
    ASSERT_EQ(failed, "");
    url_ = peers_.url;
    notify_ = peers_.notify.get();
    MediaServer::Options options;
    options.notificationUrl = peers_.notificationUrl;
    server_ = std::make_unique<MediaServer>(options);
    ASSERT_TRUE(server_->ready) << server_->log();
  }
  void TearDown() override {
    server_.reset();
    peers_ = StreamPeers();
  }

  std::string streamInfo(const std::string& name) {
    return server_->post("/api/stream/info", "{\"stream_name\":\"" + name + "\"}").body;
  }

  StreamPeers peers_;
  Process* notify_ = nullptr;
  std::unique_ptr<MediaServer> server_;
  std::string url_;
};

uint64_t counter(const std::string& body, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(body, match, std::regex("\"" + key + "\":([0-9]+)"))) return 0;
  return std::stoull(match[1]);
}

TEST_F(ApiStreams, AddListInfoAndRemoveAPulledStream) {
  const std::string add = "{\"rtsp_url\":\"" + url_ + "\",\"stream_name\":\"cam1\"}";
  EXPECT_EQ(server_->post("/api/stream/add", add).body, envelope(200, "OK"));
  EXPECT_EQ(server_->post("/api/stream/add", add).body,
            envelope(409, "Stream name already exists"));
  EXPECT_EQ(server_->post("/api/stream/add", "{\"stream_name\":\"cam2\"}").body,
            envelope(400, "Missing attribute, invalid type or JSON parse error"));

  std::string escapedUrl = url_;
  for (size_t at = escapedUrl.find('/'); at != std::string::npos;
       at = escapedUrl.find('/', at + 2)) {
    escapedUrl.insert(at, "\\");
  }
  EXPECT_EQ(server_->get("/api/stream/list").body,
            jsonEnvelope(200, "[{\"rtsp_url\":\"" + escapedUrl +
                                  "\",\"stream_name\":\"cam1\",\"protocol\":\"rtsp\","
                                  "\"proxy_address\":\"\",\"proxy_port\":80,\"keep_alive\":false}]"));

  // Media flows: the counters of the source grow.
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string info = streamInfo("cam1");
        return counter(info, "video_frame_count") > 0 && counter(info, "audio_frame_count") > 0;
      },
      20s))
      << streamInfo("cam1") << "\n" << server_->log();
  const std::string info = streamInfo("cam1");
  EXPECT_TRUE(std::regex_match(
      info, std::regex("\\{\"status\": 200, \"message\": \\{\"received_bytes\":[0-9]+,"
                       "\"sent_bytes\":[0-9]+,\"keyframe_count\":[0-9]+,"
                       "\"video_frame_count\":[0-9]+,\"audio_frame_count\":[0-9]+,"
                       "\"video_rtcp_count\":[0-9]+,\"audio_rtcp_count\":[0-9]+,"
                       "\"restart_count\":0,\"last_restart_time\":[0-9]+\\}\\}\n")))
      << info;
  EXPECT_GT(counter(info, "received_bytes"), 1000u);
  EXPECT_GT(counter(info, "sent_bytes"), 0u);

  EXPECT_TRUE(notify_->waitContaining("ServerStarted", 15s));
  EXPECT_TRUE(notify_->waitContaining("InStreamStart", 15s));
  EXPECT_TRUE(notify_->waitContaining("\"stream_name\":\"cam1\"", 1s));

  EXPECT_EQ(server_->post("/api/stream/remove", "{\"stream_name\":\"cam1\"}").body,
            envelope(200, "OK"));
  EXPECT_EQ(server_->get("/api/stream/list").body, jsonEnvelope(200, "[]"));
  EXPECT_EQ(streamInfo("cam1"), envelope(404, "Stream not found"));
  EXPECT_EQ(server_->post("/api/stream/remove", "{\"stream_name\":\"\"}").body,
            envelope(404, "Stream not found"));
  EXPECT_TRUE(notify_->waitContaining("InStreamStop", 15s));
}

TEST_F(ApiStreams, ListingsNeverShowTheSourcePassword) {
  const std::string secretUrl = "rtsp://viewer:topsecret@127.0.0.1:1/cam";
  EXPECT_EQ(server_->post("/api/stream/add", "{\"rtsp_url\":\"" + secretUrl +
                                                 "\",\"stream_name\":\"s\",\"keep_alive\":true}")
                .body,
            envelope(200, "OK"));
  const std::string list = server_->get("/api/stream/list").body;
  EXPECT_NE(list.find("viewer:***@127.0.0.1:1"), std::string::npos) << list;
  EXPECT_NE(list.find("\"keep_alive\":true"), std::string::npos) << list;
  EXPECT_EQ(list.find("topsecret"), std::string::npos);
  // A kept-alive stream is removed for good.
  EXPECT_EQ(server_->post("/api/stream/remove", "{\"stream_name\":\"s\"}").body,
            envelope(200, "OK"));
  EXPECT_EQ(server_->get("/api/stream/list").body, jsonEnvelope(200, "[]"));
  EXPECT_EQ(server_->log().find("topsecret"), std::string::npos);
}

TEST_F(ApiStreams, TheDescriptionOfAnRtspSource) {
  for (const std::string channel : {"av", "video"}) {
    const Response r = server_->post(
        "/api/rtsp_stream/info",
        "{\"rtsp_url\":\"" + url_ + "\",\"channel\":\"" + channel + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    // Both tracks, whatever the channel says.
    EXPECT_TRUE(std::regex_search(
        r.body, std::regex("^\\{\"status\": 200, \"message\": \\{\"stream_list\":\\[\\{\"type\":"
                           "\"video\",\"width\":320,\"height\":240,\"sample_rate\":90000,"
                           "\"h264_profile\":\"[a-z]+\",[^}]*\\},\\{\"type\":\"audio\","
                           "\"sample_rate\":16000,\"channel_count\":1\\}\\],\"sdp\":\"v=0\\\\r\\\\n")))
        << r.body;
  }
  EXPECT_EQ(server_->post("/api/rtsp_stream/info", "{\"channel\":\"av\"}").body,
            envelope(400, "Missing attribute, invalid type or JSON parse error"));
}

TEST_F(ApiStreams, AnUnreachableSourceIsReportedToTheRequest) {
  const Response r = server_->post(
      "/api/rtsp_stream/info", "{\"rtsp_url\":\"rtsp://127.0.0.1:" + std::to_string(freePort()) +
                                   "/none\"}");
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.body.rfind("{\"status\": " + std::to_string(r.status) + ", \"message\": \"", 0), 0u)
      << r.body;
  // The server goes on.
  EXPECT_EQ(server_->get("/api/check").status, 200);
}

}  // namespace

namespace {

TEST_F(ApiStreams, ALiveViewAliasPlaysInFfprobe) {
  // The overlay program's live-view request.
  EXPECT_EQ(server_->post("/api/alias/add_live_rtsp",
                          "{\"rtsp_url\":\"" + url_ + "\",\"alias_name\":\"view1\",\"timeout\":60}")
                .body,
            envelope(200, ""));
  const std::string streams =
      probe("rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/view1");
  EXPECT_NE(streams.find("codec_name=h264|codec_type=video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=aac|codec_type=audio"), std::string::npos) << streams;
  // The alias served its one client; the stream it opened ends with it.
  EXPECT_EQ(server_->get("/api/alias/list").body, jsonEnvelope(200, "[]"));
  EXPECT_TRUE(waitFor(
      [&] {
        return server_->get("/api/metrics").body.find("tn_live_connection_count 0\n") !=
               std::string::npos;
      },
      15s));

  // A live alias on a stream added over the API, behind its key-frame buffer.
  EXPECT_EQ(server_->post("/api/stream/add",
                          "{\"rtsp_url\":\"" + url_ + "\",\"stream_name\":\"cam\"}").body,
            envelope(200, "OK"));
  EXPECT_EQ(server_->post("/api/alias/add_live", "{\"stream_name\":\"cam\",\"alias_name\":"
                                                 "\"view2\",\"timeout\":60,\"buffer\":true}")
                .body,
            envelope(200, "OK"));
  const std::string buffered =
      probe("rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/view2");
  EXPECT_NE(buffered.find("codec_name=h264|codec_type=video"), std::string::npos) << buffered;
  // The API stream stays after its viewer left.
  EXPECT_NE(server_->get("/api/stream/list").body.find("\"stream_name\":\"cam\""),
            std::string::npos);
}

}  // namespace
