// The control API's request readers, body member types and log masking.

#include <gtest/gtest.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <rapidjson/document.h>

#include <string>

#include "../utils/outsideJsonCases.h"
#include "communication/switcherPlaylist.h"
#include "http/apiRoutes.h"
#include "http/httpApi.h"
#include "serverContext.h"

namespace {

rapidjson::Document parse(const std::string& text) {
  rapidjson::Document document;
  document.Parse(text.c_str());
  return document;
}

TEST(ConnectionOptionsReader, MembersOfTheRightTypeReplaceTheDefaults) {
  struct Case {
    std::string body;
    std::string protocol, proxyAddress;
    int proxyPort;
    std::string channel;
  } cases[] = {
      {"{}", "rtsp", "", 80, "av"},
      {"[]", "rtsp", "", 80, "av"},
      {"{\"protocol\":\"HTTP\",\"proxy_address\":\"10.0.0.1\",\"proxy_port\":8080,\"channel\":\"video\"}",
       "HTTP", "10.0.0.1", 8080, "video"},
      {"{\"protocol\":1,\"proxy_address\":null,\"proxy_port\":\"81\",\"channel\":false}", "rtsp", "",
       80, "av"},
      {"{\"proxy_port\":80.5}", "rtsp", "", 80, "av"},
      {"{\"proxy_port\":4294967296}", "rtsp", "", 80, "av"},
  };
  for (const Case& c : cases) {
    const ConnectionOptions options = readConnectionOptions(parse(c.body));
    EXPECT_EQ(options.protocol, c.protocol) << c.body;
    EXPECT_EQ(options.proxyAddress, c.proxyAddress) << c.body;
    EXPECT_EQ(options.proxyPort, c.proxyPort) << c.body;
    EXPECT_EQ(options.channel, c.channel) << c.body;
  }
}

TEST(UserIdReader, OnlyAString) {
  EXPECT_EQ(readUserId(parse("{\"user_id\":\"u-1\"}")), "u-1");
  EXPECT_EQ(readUserId(parse("{\"user_id\":7}")), "");
  EXPECT_EQ(readUserId(parse("{}")), "");
  EXPECT_EQ(readUserId(parse("\"user_id\"")), "");
}

TEST(MipLevelsReader, IncompleteLevelsAreSkippedAndDefaultsFilled) {
  const MipLevels levels = readMipLevels(parse(
      "[1, {\"recording_file_path\":\"\",\"recording_segment_duration\":10},"
      "{\"recording_file_path\":\"a/%time.rec\"},"
      "{\"recording_file_path\":\"b.rec\",\"recording_segment_duration\":60},"
      "{\"recording_file_path\":\"c.rec\",\"recording_segment_duration\":300,"
      "\"recording_first_segment_duration\":30,\"spf\":5,\"first_frame_time\":1700000000000000}]"));
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].pathTemplate, "b.rec");
  EXPECT_EQ(levels[0].segmentDuration, 60);
  EXPECT_EQ(levels[0].firstSegmentDuration, 60);
  EXPECT_EQ(levels[0].spf, 0);
  EXPECT_EQ(levels[0].firstFrameTime, 0);
  EXPECT_EQ(levels[1].firstSegmentDuration, 30);
  EXPECT_EQ(levels[1].spf, 5);
  EXPECT_EQ(levels[1].firstFrameTime, 1700000000000000);
  EXPECT_TRUE(readMipLevels(parse("{}")).empty());
}

TEST(SwitcherStreamItemReader, SourcesTimingAndPathChecks) {
  getServerContext().recordings_prefix = "/rec";
  struct Case {
    std::string body;
    std::string error;
    std::string video;
    int32_t videoType;
    std::string audio;
    int32_t audioType;
    int64_t timeout;
    int32_t repeat;
  } cases[] = {
      {"5", "Invalid stream object found", "", 0, "", 0, -1, -1},
      {"{\"timeout\":5000000,\"repeat\":2,\"video\":{\"stream_name\":\"cam\"},"
       "\"audio\":{\"recording_file_path\":\"a/b.rec\"}}",
       "", "cam", 0, "a/b.rec", 1, 5000000, 2},
      // An automation clears the timing; as audio it leaves it.
      {"{\"timeout\":5,\"repeat\":2,\"video\":{\"automation_name\":\"auto\"}}", "", "auto", 2, "", 0,
       0, 0},
      {"{\"timeout\":5,\"repeat\":2,\"audio\":{\"automation_name\":\"auto\"}}", "", "", 0, "auto", 2,
       5, 2},
      // The first usable member decides.
      {"{\"video\":{\"stream_name\":\"\",\"recording_file_path\":\"x.rec\",\"automation_name\":\"a\"}}",
       "", "x.rec", 1, "", 0, -1, -1},
      {"{\"video\":{\"recording_file_path\":\"../x\"}}",
       "Invalid path: /rec/../x, err: Path doesn't start with recordings prefix, path: /x", "", 0,
       "", 0, -1, -1},
      {"{\"video\":\"cam\",\"timeout\":\"5\"}", "", "", 0, "", 0, -1, -1},
  };
  for (const Case& c : cases) {
    SwitcherStreamItem item;
    item.timeout = -1;
    item.repeat = -1;
    EXPECT_EQ(readSwitcherStreamItem(parse(c.body), item), c.error) << c.body;
    if (!c.error.empty()) continue;
    EXPECT_EQ(item.video.name, c.video) << c.body;
    EXPECT_EQ(item.video.type, c.videoType) << c.body;
    EXPECT_EQ(item.audio.name, c.audio) << c.body;
    EXPECT_EQ(item.audio.type, c.audioType) << c.body;
    EXPECT_EQ(item.timeout, c.timeout) << c.body;
    EXPECT_EQ(item.repeat, c.repeat) << c.body;
  }
  getServerContext().recordings_prefix = "/";
}

TEST(PlaylistReader, NamesPlayTypesAndItems) {
  const std::string kMissing = "Missing attribute, invalid type or JSON parse error";
  const std::string head = "{\"playlist_name\":\"p\",\"switcher_name\":\"sw\",";
  struct Case {
    std::string body;
    std::string error;
    uint32_t playType;
    size_t items;
  } cases[] = {
      {head + "\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[{\"video\":{\"stream_name\":\"a\"}},"
              "{\"audio\":{\"stream_name\":\"b\"},\"repeat\":3}]}",
       "", 1, 2},
      {head + "\"play_type\":\"\",\"stream_list\":[{\"video\":{\"stream_name\":\"a\"}}]}", "", 0, 1},
      {head + "\"play_type\":\"PLAY_ONE_RANDOM\",\"stream_list\":[{},{\"video\":{\"stream_name\":\"a\"}},{}]}", "",
       4, 1},
      {head + "\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[{},{}]}", "Empty playlist", 0, 0},
      {head + "\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[]}", "Empty playlist", 0, 0},
      {head + "\"play_type\":\"PLAY_ALL_LOOP\",\"stream_list\":[5]}", "Invalid stream object found", 0, 0},
      {head + "\"play_type\":5,\"stream_list\":[]}", kMissing, 0, 0},
      {head + "\"stream_list\":[]}", kMissing, 0, 0},
      {"{\"playlist_name\":\"\",\"switcher_name\":\"sw\",\"play_type\":\"\",\"stream_list\":[]}", kMissing, 0, 0},
      {"{\"playlist_name\":\"p\",\"play_type\":\"\",\"stream_list\":[]}", kMissing, 0, 0},
      {head + "\"play_type\":\"\",\"stream_list\":{}}", kMissing, 0, 0},
      {"not json", kMissing, 0, 0},
  };
  for (const Case& c : cases) {
    SwitcherPlaylist playlist;
    std::string switcher;
    EXPECT_EQ(readPlaylist(c.body, switcher, playlist), c.error) << c.body;
    if (!c.error.empty()) continue;
    EXPECT_EQ(switcher, "sw");
    EXPECT_EQ(playlist.name, "p");
    EXPECT_EQ(playlist.playType, c.playType) << c.body;
    EXPECT_EQ(playlist.items.size(), c.items) << c.body;
    EXPECT_EQ(playlist.items.front().repeat, 1) << c.body;  // unless the item says otherwise
  }
  SwitcherPlaylist playlist;
  std::string switcher;
  ASSERT_EQ(readPlaylist(cases[0].body, switcher, playlist), "");
  EXPECT_EQ(playlist.items[1].repeat, 3);
  EXPECT_EQ(playlist.items[1].audio.name, "b");
}

TEST(JsonBody, TypeWords) {
  ApiRoutes::JsonBody body;
  body.parse(
      "{\"s\":\"\",\"t\":\"x\",\"i\":2147483647,\"big\":2147483648,\"d\":1.0,\"l\":-9007199254740993,"
      "\"b\":true,\"f\":false,\"n\":null}");
  std::string text;
  int32_t integer = 0;
  int64_t wide = 0;
  double number = 0;
  bool flag = false;
  EXPECT_TRUE(body.string("s", text));
  EXPECT_FALSE(body.nonEmptyString("s", text));
  EXPECT_TRUE(body.nonEmptyString("t", text));
  EXPECT_TRUE(body.integer("i", integer));
  EXPECT_FALSE(body.integer("big", integer));
  EXPECT_FALSE(body.integer("d", integer));
  EXPECT_TRUE(body.int64("big", wide));
  EXPECT_TRUE(body.int64("l", wide));
  EXPECT_EQ(wide, -9007199254740993LL);
  EXPECT_TRUE(body.number("d", number));
  EXPECT_TRUE(body.number("i", number));
  EXPECT_TRUE(body.boolean("f", flag));
  EXPECT_FALSE(body.boolean("n", flag));
  EXPECT_TRUE(body.isTrue("b"));
  EXPECT_FALSE(body.isTrue("f"));
  EXPECT_FALSE(body.isTrue("t"));
  EXPECT_FALSE(body.isTrue("missing"));

  for (const std::string bad : {"", "[1]", "{\"a\":", "\"text\""}) {
    ApiRoutes::JsonBody other;
    other.parse(bad);
    EXPECT_FALSE(other.isObject()) << bad;
    EXPECT_FALSE(other.string("a", text)) << bad;
  }
}

// Bodies nested past the bound, or deep enough to overflow a recursive parse,
// read like bodies that do not parse.
TEST(JsonBody, DeepBodiesHaveNoMembers) {
  for (const OutsideJsonCase& c : outsideJsonCases()) {
    ApiRoutes::JsonBody body;
    body.parse(c.text);
    EXPECT_EQ(body.isObject(), c.isObject) << c.name;
    std::string text;
    EXPECT_EQ(body.string("rtsp_url", text), c.name == "live_view_body") << c.name;
  }
}

TEST(FindHeader, TheFirstHeaderOfExactlyThatName) {
  EXPECT_EQ(findHeader(nullptr, "Authorization"), "");
  evkeyvalq headers;
  headers.tqh_first = nullptr;
  headers.tqh_last = &headers.tqh_first;
  evhttp_add_header(&headers, "authorization", "lower");
  evhttp_add_header(&headers, "Authorization", "first");
  evhttp_add_header(&headers, "Authorization", "second");
  EXPECT_EQ(findHeader(&headers, "Authorization"), "first");
  EXPECT_EQ(findHeader(&headers, "AUTHORIZATION"), "");
  evhttp_clear_headers(&headers);
}

}  // namespace
