// Switcher routes against the real media server with stream switching on:
// the exact replies of every route, and a playlist that plays a pulled
// GStreamer stream through a switcher, reported to the notification endpoint
// and seen by ffprobe through a switcher alias.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "apiPeers.h"

using namespace apitest;

namespace {

const std::string kMissing = "Missing attribute, invalid type or JSON parse error";
const std::string kAudioMissing = "Invalid type, missing attribute or JSON parse error";

// The envelope writes "/" as "\/".
std::string slashes(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

class ApiSwitcher : public ServerWithPeers {
 protected:
  void SetUp() override {
    startAll("/tmp/qvswXXXXXX", {}, ",\"stream_switching\": true");
  }
  Response route(const std::string& name, const std::string& body) {
    return server_->post("/api/switcher/" + name, body);
  }
};

TEST_F(ApiSwitcher, EveryRouteAnswersExactly) {
  // "../x" under the recordings prefix: the full path and the normalised one.
  const std::string outside = recordings_ + "/../x";
  const std::string normalised = std::filesystem::path(recordings_).parent_path().string() + "/x";
  const std::string pathError =
      slashes(outside + ", err: Path doesn't start with recordings prefix, path: " + normalised);
  const std::string playlist = "\"playlist_name\":\"p\",\"switcher_name\":\"sw\",\"play_type\":\"\"";
  struct Case {
    std::string route;
    std::string body;
    std::string reply;
  } cases[] = {
      {"add", "", envelope(400, kMissing)},
      {"add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":\"cam\"}", envelope(400, kMissing)},
      {"add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{}}",
       envelope(400, "Default audio: invalid configuration")},
      {"add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{\"recording_file_path\":\"../x\"}}",
       envelope(400, "Default audio: invalid path: " + pathError)},
      // The stream name wins; the path is not looked at.
      {"add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{\"stream_name\":\"cam\",\"recording_file_path\":\"../x\"}}",
       envelope(200, "OK")},
      {"add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{}}", envelope(409, "Stream switcher already exists")},
      {"add", "{\"switcher_name\":\"s\\\"2\",\"default_audio_stream\":{\"recording_file_path\":\"a.rec\"}}",
       envelope(200, "OK")},
      {"list", "", jsonEnvelope(200, "[{\"switcher_name\":\"s\\\"2\"},{\"switcher_name\":\"sw\"}]")},

      {"set_master_audio", "{\"switcher_name\":\"sw\"}", envelope(400, kAudioMissing)},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"\"}", envelope(400, kAudioMissing)},
      {"set_master_audio", "{\"switcher_name\":\"nope\",\"type\":\"STREAM\"}", envelope(404, "Stream switcher not found")},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"stream\"}", envelope(200, "OK")},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"STREAM\",\"stream_name\":\"\"}",
       envelope(400, "Mandatory attribute stream_name not specified")},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"RECORDING\"}",
       envelope(400, "Mandatory attribute recording_file_path not specified")},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"RECORDING\",\"recording_file_path\":\"../x\"}",
       envelope(400, "Invalid path: " + pathError)},
      {"set_master_audio", "{\"switcher_name\":\"sw\",\"type\":\"STREAM\",\"stream_name\":\"cam\"}", envelope(200, "OK")},
      {"set_secondary_audio", "{\"switcher_name\":\"sw\",\"type\":\"NONE\"}", envelope(200, "OK")},
      {"set_secondary_audio", "{\"type\":\"NONE\"}", envelope(400, kAudioMissing)},

      {"playlist_switch", "{" + playlist + ",\"stream_list\":[{},{}]}", envelope(400, "Empty playlist")},
      {"playlist_switch", "{" + playlist + ",\"stream_list\":[5]}", envelope(400, "Invalid stream object found")},
      {"playlist_switch", "{" + playlist + ",\"stream_list\":[{\"video\":{\"recording_file_path\":\"../x\"}}]}",
       envelope(400, "Invalid path: " + pathError)},
      {"playlist_switch", "{\"playlist_name\":\"p\",\"switcher_name\":\"sw\",\"stream_list\":[]}", envelope(400, kMissing)},
      {"playlist_switch",
       "{\"playlist_name\":\"p\",\"switcher_name\":\"nope\",\"play_type\":\"\",\"stream_list\":[{\"video\":{\"stream_name\":\"c\"}}]}",
       envelope(404, "Stream switcher not found")},
      // Accepted even though its stream does not exist (the switcher refuses it itself).
      {"playlist_switch", "{" + playlist + ",\"stream_list\":[{\"video\":{\"stream_name\":\"none\"}}]}", envelope(200, "OK")},
      {"playlist_queue_list", "{\"switcher_name\":\"sw\"}", jsonEnvelope(200, "[]")},
      {"playlist_queue_push",
       "{\"playlist_name\":\"q1\",\"switcher_name\":\"sw\",\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[{\"video\":{\"stream_name\":\"c\"}}]}",
       envelope(200, "OK")},
      {"playlist_queue_push",
       "{\"playlist_name\":\"q\\\"2\",\"switcher_name\":\"sw\",\"play_type\":\"x\",\"stream_list\":[{\"audio\":{\"stream_name\":\"c\"}}]}",
       envelope(200, "OK")},
      {"playlist_queue_list", "{\"switcher_name\":\"sw\"}", jsonEnvelope(200, "[\"q1\",\"q\\\"2\"]")},
      {"playlist_queue_list", "{\"switcher_name\":\"\"}", envelope(400, kMissing)},
      {"playlist_queue_play_next", "{\"switcher_name\":\"sw\"}", envelope(200, "OK")},
      {"playlist_queue_list", "{\"switcher_name\":\"sw\"}", jsonEnvelope(200, "[\"q\\\"2\"]")},
      {"playlist_queue_clear", "{\"switcher_name\":\"sw\"}", envelope(200, "OK")},
      {"playlist_queue_list", "{\"switcher_name\":\"sw\"}", jsonEnvelope(200, "[]")},
      {"playlist_queue_clear", "{\"switcher_name\":\"nope\"}", envelope(404, "Stream switcher not found")},

      {"automation_switch_stream", "{\"switcher_name\":\"sw\"}", envelope(400, kMissing)},
      {"automation_switch_stream",
       "{\"switcher_name\":\"sw\",\"automation_name\":\"news\",\"video\":{\"recording_file_path\":\"../x\"}}",
       envelope(400, "Invalid path: " + pathError)},
      {"automation_switch_stream", "{\"switcher_name\":\"nope\",\"automation_name\":\"news\"}",
       envelope(404, "Stream switcher not found")},
      {"automation_switch_stream",
       "{\"switcher_name\":\"sw\",\"automation_name\":\"news\",\"video\":{\"stream_name\":\"c\"}}", envelope(200, "OK")},

      // A path outside the table names no route, whatever its body.
      {"playlist_queue", "{\"switcher_name\":\"sw\"}", envelope(400, "Method not found: \\/api\\/switcher\\/playlist_queue")},

      {"remove", "{\"switcher_name\":\"nope\"}", envelope(404, "Stream switcher not found")},
      {"remove", "{\"switcher_name\":\"s\\\"2\"}", envelope(200, "OK")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    const Response reply = c.route == "list" ? server_->get("/api/switcher/list") : route(c.route, c.body);
    EXPECT_EQ(reply.body, c.reply);
  }
  // Removed on the next loop pass.
  EXPECT_TRUE(waitFor([&] { return server_->get("/api/switcher/list").body ==
                                   jsonEnvelope(200, "[{\"switcher_name\":\"sw\"}]"); },
                      5s));
  EXPECT_EQ(server_->post("/api/clear_all", "").body, envelope(200, "OK"));
  EXPECT_EQ(server_->get("/api/switcher/list").body, jsonEnvelope(200, "[]"));
}

TEST_F(ApiSwitcher, APlaylistPlaysALiveStreamThroughTheSwitcher) {
  ASSERT_EQ(server_->post("/api/stream/add", "{\"rtsp_url\":\"" + peers_.url + "\",\"stream_name\":\"cam\"}").body,
            envelope(200, "OK"));
  ASSERT_TRUE(peers_.notify->waitContaining("InStreamStart", 15s));
  ASSERT_EQ(route("add", "{\"switcher_name\":\"sw\",\"default_audio_stream\":{\"stream_name\":\"cam\"}}").body,
            envelope(200, "OK"));
  ASSERT_EQ(route("playlist_queue_push", "{\"playlist_name\":\"later\",\"switcher_name\":\"sw\",\"play_type\":\"\","
                                         "\"stream_list\":[{\"video\":{\"stream_name\":\"cam\"}}]}").body,
            envelope(200, "OK"));
  ASSERT_EQ(route("playlist_switch", "{\"playlist_name\":\"p\",\"switcher_name\":\"sw\",\"play_type\":\"PLAY_ALL_LOOP\","
                                     "\"stream_list\":[{\"video\":{\"stream_name\":\"cam\"},\"audio\":{\"stream_name\":\"cam\"}}]}")
                .body,
            envelope(200, "OK"));
  Process& notify = *peers_.notify;
  EXPECT_TRUE(notify.waitContaining("{\"switcher_name\":\"sw\",\"queue\":[\"later\"]}", 10s));
  EXPECT_TRUE(notify.waitContaining("{\"switcher_name\":\"sw\",\"playlist_name\":\"p\"}", 10s));
  EXPECT_TRUE(notify.waitContaining("\"playlist_name\":\"p\",\"playlist_active_stream\":0", 10s))
      << server_->log();
  EXPECT_EQ(route("playlist_queue_list", "{\"switcher_name\":\"sw\"}").body, jsonEnvelope(200, "[]"));

  ASSERT_EQ(server_->post("/api/alias/add_switcher",
                          "{\"switcher_name\":\"sw\",\"alias_name\":\"out\",\"timeout\":0,\"buffer\":false}").body,
            envelope(200, "OK"));
  const std::string streams = probe("rtsp://127.0.0.1:" + std::to_string(server_->rtspPort) + "/out");
  EXPECT_NE(streams.find("codec_name=h264|codec_type=video"), std::string::npos) << streams << server_->log();
}

}  // namespace
