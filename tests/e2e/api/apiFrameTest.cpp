// The media server's control API against the real binary: the bytes of its
// replies, the authorization matrix, request bounds, alias routes, metrics and
// what its log keeps of request bodies.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "apiPeers.h"

using namespace apitest;

namespace {

const std::string kGoodAuth = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret

class ApiFrame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MediaServer({});
    ASSERT_TRUE(server_->ready) << server_->log();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->ready); }

  static MediaServer* server_;
};
MediaServer* ApiFrame::server_ = nullptr;

TEST_F(ApiFrame, RepliesAreTheJsonEnvelopeByteForByte) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string replyBody;
  } cases[] = {
      {"GET", "/api/version", "", 200, envelope(200, "2.24.0")},
      {"POST", "/api/check", "", 200, envelope(200, "OK")},
      {"GET", "/api/check?x=1", "", 400, envelope(400, "Method not found: \\/api\\/check?x=1")},
      {"GET", "/api/version/", "", 400, envelope(400, "Method not found: \\/api\\/version\\/")},
      {"GET", "/API/VERSION", "", 400, envelope(400, "Method not found: \\/API\\/VERSION")},
      {"GET", "/api/check#top", "", 400, envelope(400, "Method not found: \\/api\\/check#top")},
      {"OPTIONS", "/not/in/the/table", "", 200, envelope(200, "")},
      {"POST", "/api/alias/add_live_rtsp", "", 400,
       envelope(400, "Missing attribute, invalid type or JSON parse error")},
      {"POST", "/api/alias/add_live_rtsp", "[1,2]", 400,
       envelope(400, "Missing attribute, invalid type or JSON parse error")},
      {"POST", "/api/alias/add_live_rtsp", "{\"rtsp_url\":", 400,
       envelope(400, "Missing attribute, invalid type or JSON parse error")},
      {"GET", "/api/preview/get_image", "{\"x\":1}", 400,
       envelope(400, "Feature is not enabled (compile without IMAGE_PREVIEW_DISABLED)")},
  };
  for (const Case& c : cases) {
    const Response r = request(server_->apiPort, c.method, c.target, c.body);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + std::to_string(c.status) + " ") << c.target;
    EXPECT_EQ(r.body, c.replyBody) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8") << c.target;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Authorization") << c.target;
  }
}

TEST_F(ApiFrame, OtherMethodsAreRefusedByTheServerItself) {
  for (const std::string method : {"PUT", "DELETE", "PATCH"}) {
    const Response r = request(server_->apiPort, method, "/api/check");
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.body.find("\"status\""), std::string::npos) << method;
  }
  EXPECT_EQ(request(server_->apiPort, "HEAD", "/api/check").status, 501);
}

TEST_F(ApiFrame, StatusReportsTheRecordingThreadPool) {
  const Response r = server_->get("/api/status");
  EXPECT_EQ(r.body, jsonEnvelope(200, "{\"recording_thread_pool\":{\"limiter_count\":0,"
                                      "\"queue_list\":[]}}"));
}

TEST_F(ApiFrame, MessagesWithQuotesAndNewlinesStayValidJson) {
  const std::string body =
      "{\"rtsp_url\":\"rtsp://127.0.0.1:1/x\",\"alias_name\":\"a\\\"b\\nc/d\",\"timeout\":60}";
  EXPECT_EQ(server_->post("/api/alias/add_live_rtsp", body).status, 200);
  const Response again = server_->post("/api/alias/add_live_rtsp", body);
  EXPECT_EQ(again.body, envelope(409, "Alias a\\\"b\\nc\\/d already exists"));
  // The listing escapes the name as well.
  EXPECT_NE(server_->get("/api/alias/list").body.find("\"alias_name\":\"a\\\"b\\nc\\/d\""),
            std::string::npos);
  EXPECT_EQ(server_->post("/api/alias/remove", "{\"alias_name\":\"a\\\"b\\nc/d\"}").status, 200);
}

TEST_F(ApiFrame, RequestBodiesAndHeadersAreBounded) {
  const std::string big(2 * 1024 * 1024, 'x');
  const Response tooBig = server_->post("/api/alias/add_live_rtsp", big);
  EXPECT_EQ(tooBig.status, 413);
  // Far more than the socket buffers hold: the client still reads the answer
  // rather than a reset.
  const Response huge = server_->post("/api/alias/add_live_rtsp", std::string(20 * 1024 * 1024, 'x'));
  EXPECT_EQ(huge.status, 413) << huge.raw.size();
  const std::string longHeader = "X-Filler: " + std::string(100 * 1024, 'y') + "\r\n";
  const Response tooLong = server_->get("/api/check", longHeader);
  EXPECT_NE(tooLong.status, 200);
  // The server goes on serving.
  EXPECT_EQ(server_->get("/api/check").status, 200);
  EXPECT_TRUE(server_->running());
}

// Nesting deep enough to overflow a recursive parse is refused like any body
// that does not parse, on every JSON route.
TEST_F(ApiFrame, DeeplyNestedBodiesAreRefusedAndTheServerGoesOn) {
  for (const std::string target : {"/api/alias/add_live_rtsp", "/api/stream/add", "/api/recording/add",
                                   "/api/alias/remove"}) {
    const std::string bodies[] = {std::string(150000, '['),
                                  "{\"a\":" + std::string(65, '[') + std::string(65, ']') + "}"};
    for (const std::string& body : bodies) {
      const Response r = server_->post(target, body);
      EXPECT_EQ(r.body, envelope(400, "Missing attribute, invalid type or JSON parse error"))
          << target << " " << body.size();
    }
  }
  EXPECT_EQ(server_->get("/api/check").status, 200);
  EXPECT_TRUE(server_->running());
}

TEST_F(ApiFrame, TheOverlayProgramsLiveViewBodyGivesAnAliasOnce) {
  const std::string body =
      "{\"rtsp_url\":\"rtsp://127.0.0.1:554/axis-media/media.amp\",\"alias_name\":"
      "\"liveview_1\",\"timeout\":60}";
  const Response first = server_->post("/api/alias/add_live_rtsp", body);
  EXPECT_EQ(first.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(first.body, envelope(200, ""));
  const Response second = server_->post("/api/alias/add_live_rtsp", body);
  EXPECT_EQ(second.statusLine, "HTTP/1.1 409 ");
  EXPECT_EQ(second.body, envelope(409, "Alias liveview_1 already exists"));
  EXPECT_EQ(server_->post("/api/alias/remove", "{\"alias_name\":\"liveview_1\"}").body,
            envelope(200, "OK"));
}

TEST_F(ApiFrame, AliasRoutes) {
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  } cases[] = {
      // add_live needs "buffer" as a boolean and a registered stream.
      {"/api/alias/add_live", "{\"stream_name\":\"s\",\"alias_name\":\"a\",\"timeout\":5}", 400,
       "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_live",
       "{\"stream_name\":\"s\",\"alias_name\":\"a\",\"timeout\":5,\"buffer\":\"yes\"}", 400,
       "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_live",
       "{\"stream_name\":\"nosuch\",\"alias_name\":\"a\",\"timeout\":5,\"buffer\":true}", 400,
       "Stream not found"},
      {"/api/alias/add_live_rtsp", "{\"rtsp_url\":\"\",\"alias_name\":\"a\",\"timeout\":5}", 400,
       "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_live_rtsp", "{\"rtsp_url\":\"rtsp://h/x\",\"alias_name\":\"a\",\"timeout\":1.5}",
       400, "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_switcher",
       "{\"switcher_name\":\"sw\",\"alias_name\":\"a\",\"timeout\":5,\"buffer\":false}", 400,
       "Switcher \\\"sw\\\" not found"},
      {"/api/alias/add_switcher", "{\"switcher_name\":\"sw\",\"alias_name\":\"a\",\"timeout\":5}",
       400, "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_switcher_push_audio",
       "{\"switcher_name\":\"sw\",\"alias_name\":\"a\",\"timeout\":5}", 400,
       "Switcher \\\"sw\\\" not found"},
      {"/api/alias/add_recording", "{\"alias_name\":\"r\",\"recording_list\":[{\"trim_start_time\":1}]}",
       400, "Missing or invalid type of attribute recording_file_path or rtsp_url"},
      {"/api/alias/add_recording", "{\"alias_name\":\"r\"}", 400,
       "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_recording_push",
       "{\"alias_name\":\"p\",\"timeout\":5,\"recording_name\":\"rec\",\"stream_name\":\"s\"}", 400,
       "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/add_recording_push",
       "{\"alias_name\":\"p\",\"timeout\":5,\"recording_name\":\"rec\",\"stream_name\":\"s\",\"mip_levels\":[" +
           [] {
             std::string levels;
             for (int i = 0; i < 17; ++i)
               levels += std::string(i ? "," : "") +
                         "{\"recording_file_path\":\"m/%time_%spf.rec\",\"recording_segment_duration\":60,\"spf\":" +
                         std::to_string(i) + "}";
             return levels;
           }() + "]}",
       400, "Too many mip levels: 17, at most 16"},
      {"/api/alias/remove", "{\"alias_name\":\"never-added\"}", 200, "OK"},
      {"/api/alias/remove", "{}", 400, "Missing attribute, invalid type or JSON parse error"},
      {"/api/alias/stop_live", "{\"stream_name\":\"nosuch\",\"alias_name\":\"a\"}", 400,
       "Stream not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_->post(c.target, c.body).body, envelope(c.status, c.message))
        << c.target << " " << c.body;
  }

  // Aliases of several types, listed in byte order of their names.
  EXPECT_EQ(server_->post("/api/alias/add_recording",
                          "{\"alias_name\":\"b-rec\",\"recording_list\":[1,\"x\"],\"speed\":0}")
                .body,
            envelope(200, ""));
  EXPECT_EQ(server_->post("/api/alias/add_recording_push",
                          "{\"alias_name\":\"c-push\",\"timeout\":7,\"recording_name\":\"rec\","
                          "\"stream_name\":\"nosuch\",\"mip_levels\":[],\"persistent\":true}")
                .body,
            envelope(200, "OK"));
  EXPECT_EQ(server_->post("/api/alias/add_live_rtsp",
                          "{\"rtsp_url\":\"rtsp://viewer:topsecret@127.0.0.1:1/x\","
                          "\"alias_name\":\"a-rtsp\",\"timeout\":0,\"persistent\":\"true\"}")
                .body,
            envelope(200, ""));
  const Response list = server_->post("/api/alias/list", "");
  EXPECT_EQ(list.body,
            jsonEnvelope(200,
                         "[{\"type\":\"live_rtsp\",\"alias_name\":\"a-rtsp\",\"timeout\":0,"
                         "\"persistent\":false,\"rtsp_url\":\"rtsp:\\/\\/viewer:***@127.0.0.1:1\\/x\"},"
                         "{\"type\":\"recording\",\"alias_name\":\"b-rec\",\"timeout\":30,"
                         "\"persistent\":false},"
                         "{\"type\":\"recording_push\",\"alias_name\":\"c-push\",\"timeout\":7,"
                         "\"persistent\":true,\"stream_name\":\"nosuch\"}]"));
  EXPECT_EQ(list.body.find("topsecret"), std::string::npos);

  // A recording path outside the recordings prefix ("/" here) cannot exist,
  // but ".." never climbs above it.
  EXPECT_EQ(server_->post("/api/alias/add_recording",
                          "{\"alias_name\":\"d-rec\",\"recording_list\":[{\"recording_file_path\":"
                          "\"../../etc/x\"}]}")
                .status,
            200);

  EXPECT_EQ(server_->post("/api/clear_all", "").body, envelope(200, "OK"));
  EXPECT_EQ(server_->get("/api/alias/list").body, jsonEnvelope(200, "[]"));
}

TEST_F(ApiFrame, SwitcherRoutesWithoutStreamSwitching) {
  EXPECT_EQ(server_->post("/api/switcher/add", "").body,
            envelope(400, "Stream switching is not allowed"));
  EXPECT_EQ(server_->post("/api/switcher/remove", "{\"switcher_name\":\"x\"}").body,
            envelope(404, "Stream switcher not found"));
  EXPECT_EQ(server_->get("/api/switcher/list").body, jsonEnvelope(200, "[]"));
}

TEST_F(ApiFrame, MetricsAreFiveLinesOfPlainText) {
  const Response first = server_->get("/api/metrics");
  EXPECT_EQ(first.statusLine, "HTTP/1.1 200 ");
  EXPECT_EQ(first.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(first.header("Access-Control-Allow-Headers"), "Authorization");
  const std::regex shape(
      "tn_event_loop_duration_seconds [0-9]+\\.[0-9]{6}\n"
      "tn_http_requests_per_second [0-9]+\n"
      "tn_live_connection_count 0\n"
      "tn_recording_connections_count 0\n"
      "tn_switcher_connections_count 0\n");
  EXPECT_TRUE(std::regex_match(first.body, shape)) << first.body;
  // The second scrape at once: itself over a very short interval.
  const Response second = server_->get("/api/metrics");
  std::smatch rate;
  const std::string body = second.body;
  ASSERT_TRUE(std::regex_search(body, rate, std::regex("tn_http_requests_per_second ([0-9]+)")));
  EXPECT_GT(std::stoull(rate[1]), 1u);
}

TEST(ApiAuthorization, TheMatrixWithBothCredentialsSet) {
  MediaServer::Options options;
  options.user = "admin";
  options.password = "s3cret";
  MediaServer server(options);
  ASSERT_TRUE(server.ready) << server.log();
  struct Case {
    std::string target;
    std::string headers;
    int status;
    std::string message;
  } cases[] = {
      {"/api/check", "", 200, "OK"},
      {"/api/version", "", 200, "2.24.0"},
      {"/api/alias/remove", "", 401, "Unauthorized"},
      {"/api/nowhere", "", 401, "Unauthorized"},
      {"/api/nowhere", kGoodAuth, 400, "Method not found: \\/api\\/nowhere"},
      {"/api/alias/remove", "authorization: Basic YWRtaW46czNjcmV0\r\n", 401, "Unauthorized"},
      {"/api/alias/remove", "Authorization: Bearer YWRtaW46czNjcmV0\r\n", 401,
       "Authorization method not supported"},
      {"/api/alias/remove", "Authorization: basic YWRtaW46czNjcmV0\r\n", 401,
       "Authorization method not supported"},
      {"/api/alias/remove", "Authorization: Basic\r\n", 401, "Unauthorized"},
      {"/api/alias/remove", "Authorization: Basic  YWRtaW46czNjcmV0\r\n", 401, "Unauthorized"},
      {"/api/alias/remove", "Authorization: Basic YWRtaW46d3Jvbmc=\r\n", 401, "Unauthorized"},
      {"/api/alias/remove", kGoodAuth, 200, "OK"},
      {"/api/alias/remove", "Authorization: Basic YWRtaW46czNjcmV0 trailing\r\n", 200, "OK"},
  };
  for (const Case& c : cases) {
    const Response r = server.post(c.target, "{\"alias_name\":\"x\"}", c.headers);
    EXPECT_EQ(r.body, envelope(c.status, c.message)) << c.target << " / " << c.headers;
  }
  // OPTIONS needs none.
  EXPECT_EQ(request(server.apiPort, "OPTIONS", "/api/alias/list").body, envelope(200, ""));
}

TEST(ApiAuthorization, OneCredentialAloneLeavesEveryRouteOpen) {
  MediaServer::Options options;
  options.user = "admin";
  MediaServer server(options);
  ASSERT_TRUE(server.ready) << server.log();
  EXPECT_EQ(server.get("/api/alias/list").body, jsonEnvelope(200, "[]"));
}

TEST(ApiLog, RefusedRequestsAreLoggedWithoutPasswords) {
  MediaServer server({});
  ASSERT_TRUE(server.ready) << server.log();
  // "timeout" missing: refused, and logged with its body.
  const Response r = server.post(
      "/api/alias/add_live_rtsp",
      "{\"rtsp_url\":\"rtsp://viewer:topsecret@127.0.0.1:1/x\",\"alias_name\":\"a\"}");
  EXPECT_EQ(r.status, 400);
  ASSERT_TRUE(waitFor([&] { return server.log().find("HttpApi - request: ") != std::string::npos; },
                      5s));
  // An unknown path is answered with itself: the reply in the log is masked too.
  EXPECT_EQ(server.get("/api/none?source=rtsp://viewer:othersecret@127.0.0.1:1/y").status, 400);
  ASSERT_TRUE(waitFor([&] { return server.log().find("Method not found") != std::string::npos; }, 5s));
  const std::string log = server.log();
  EXPECT_NE(log.find("rtsp://viewer:***@127.0.0.1:1/x"), std::string::npos) << log;
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  EXPECT_NE(log.find("response: Method not found: /api/none?source=rtsp://viewer:***@127.0.0.1:1/y"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("othersecret"), std::string::npos) << log;

  // Passwords holding '/', '?', '#', '@', ':' or a quote are masked in bodies too.
  const auto logged = [&] {
    const std::string text = server.log();
    size_t n = 0;
    for (size_t at = text.find("HttpApi - request: "); at != std::string::npos;
         at = text.find("HttpApi - request: ", at + 1))
      ++n;
    return n;
  };
  const size_t before = logged();
  for (const std::string password :
       {"top/sec", "top?sec", "top#sec", "top@sec", "top\\\"sec", "top:sec", "top sec"}) {
    EXPECT_EQ(server.post("/api/alias/add_live_rtsp",
                          "{\"rtsp_url\":\"rtsp://viewer:" + password + "@127.0.0.1:1/x\",\"alias_name\":\"a\"}")
                  .status,
              400);
  }
  ASSERT_TRUE(waitFor([&] { return logged() >= before + 7; }, 5s)) << server.log();
  const std::string later = server.log();
  EXPECT_EQ(later.find("sec@127"), std::string::npos) << later;
  EXPECT_EQ(later.find("sec\\\"@"), std::string::npos) << later;
  EXPECT_EQ(later.find(":sec"), std::string::npos) << later;
}

}  // namespace

namespace {

TEST(ApiRecordingPaths, PathsOutsideTheRecordingsPrefixAreRefused) {
  MediaServer::Options options;
  options.recordingsPrefix = "/rec";
  MediaServer server(options);
  ASSERT_TRUE(server.ready) << server.log();
  EXPECT_EQ(server.post("/api/alias/add_recording",
                        "{\"alias_name\":\"r\",\"recording_list\":[{\"recording_file_path\":"
                        "\"../x\"}]}")
                .body,
            envelope(400, "Invalid path: \\/rec\\/..\\/x, err: Path doesn't start with recordings "
                          "prefix, path: \\/x"));
  // Inside the prefix, and an RTSP item that replaces the path of its element.
  EXPECT_EQ(server.post("/api/alias/add_recording",
                        "{\"alias_name\":\"r\",\"recording_list\":[{\"recording_file_path\":"
                        "\"cam/%date/a.rec\"},{\"recording_file_path\":\"a\",\"rtsp_url\":"
                        "\"rtsp://127.0.0.1:1/x\"}]}")
                .body,
            envelope(200, ""));
  EXPECT_EQ(server.get("/api/alias/list").body,
            jsonEnvelope(200, "[{\"type\":\"recording\",\"alias_name\":\"r\",\"timeout\":30,"
                              "\"persistent\":false}]"));
}

}  // namespace

namespace {

TEST(ApiPendingRequests, ClearAllAnswersAProbeThatIsStillWaiting) {
  MediaServer server({});
  ASSERT_TRUE(server.ready) << server.log();
  // A source that takes the connection (backlog) and never says a word.
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);
  socklen_t length = sizeof address;
  getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";

  Response probe;
  std::thread waiting([&] {
    probe = server.post("/api/rtsp_stream/info", "{\"rtsp_url\":\"" + url + "\"}");
  });
  // The probe's request is out; then everything is cleared.
  ASSERT_TRUE(waitFor([&] { return server.log().find("/api/rtsp_stream/info") != std::string::npos; },
                      10s));
  EXPECT_EQ(server.post("/api/clear_all", "").body, envelope(200, "OK"));
  waiting.join();
  close(silent);
  EXPECT_EQ(probe.body, envelope(404, "connectionAPI - stream closed"));
  EXPECT_EQ(server.get("/api/check").status, 200);
}

}  // namespace

namespace {

TEST(ApiStart, OnlyAnIpv4AddressCanBeBound) {
  char dir[] = "/tmp/qvapiXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  for (const std::string address : {"::1", "localhost", "[::1]"}) {
    const std::string config = folder + "/config.json";
    std::ofstream(config) << "{\"RTSP_address\": \"127.0.0.1\",\"RTSP_port\": " << freePort()
                          << ",\"API_address\": \"" << address << "\",\"API_port\": " << freePort()
                          << "}";
    const std::string log = folder + "/console.log";
    const int status = std::system(("timeout 20 '" + std::string(QV_BINARY_DIR) +
                                    "/bin/quillvista_tn' '" + folder + "/server.pid' '" + config +
                                    "' > '" + log + "' 2>&1")
                                       .c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << address;
    EXPECT_NE(readFile(log).find("Http API Server - get socket address error"), std::string::npos)
        << address << "\n" << readFile(log);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace
