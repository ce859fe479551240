// The live-view alias against the real media server on its fixed API port
// (8080): this suite holds the fixed-ports lock.

#include "api/httpServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "../support/mediaServerProcess.h"
#include "../support/peerProcess.h"
#include "../support/tempDir.h"
#include "httpTestClient.h"
#include "utils/httpManager.h"
#include "utils/logger.h"

namespace {

TEST(LiveViewAliasEndpointTest, RegistersTheAliasWithTheMediaServer) {
    HttpManager::Init();
    tvtest::TempDir dir("qv-alias");
    HttpServer server(0);
    ASSERT_TRUE(server.Start());
    const int port = server.GetPort();

    auto r = apitest::Get(port, "/getLiveViewAlias.cgi");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Http API: no rtsp_url specified");
    EXPECT_EQ(r.headers["content-type"], "application/json");

    // The media server is down: 500 and nothing after the colon's blank.
    r = apitest::Get(port, "/getLiveViewAlias.cgi?rtsp_url=rtsp://127.0.0.1:1/x");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Cannot register alias for rtsp_url, response: ");

    // At level trace the request to the media server is logged: the address's
    // password stays out, whatever it holds (the body writes "/" as "\/").
    Logger::SetLevel(Logger::Trace);
    testing::internal::CaptureStdout();
    for (const char* password : {"Zp1/Zp2", "Zp1?Zp2", "Zp1#Zp2", "Zp1 Zp2"})
        apitest::Get(port, "/getLiveViewAlias.cgi?rtsp_url=" +
                               HttpManager::UrlEncode(std::string("rtsp://user:") + password + "@127.0.0.1:1/x"));
    const std::string traced = testing::internal::GetCapturedStdout();
    Logger::SetLevel(Logger::Info);
    EXPECT_NE(traced.find("Http POST: "), std::string::npos) << traced;
    EXPECT_EQ(traced.find("Zp1"), std::string::npos) << traced;
    EXPECT_EQ(traced.find("Zp2"), std::string::npos) << traced;

    const std::string config = "{\"RTSP_address\": \"127.0.0.1\",\"RTSP_port\": " +
                               std::to_string(tvtest::freePort()) +
                               ",\"API_address\": \"127.0.0.1\",\"API_port\": 8080,\"API_username\": \"\","
                               "\"API_pass\": \"\",\"log_level\": \"info\",\"log_file_path\": \"" +
                               dir.file("server.log") + "\"}";
    std::ofstream(dir.file("config.json")) << config;
    tvtest::Process media({tvtest::mediaServerBinary(), dir.file("server.pid"),
                           dir.file("config.json")},
                          dir.file("console.log"));
    ASSERT_TRUE(tvtest::waitFor(
        [] { return HttpManager::Get("http://127.0.0.1:8080/api/check", "", 2)->status == 200; },
        std::chrono::seconds(20)));

    const std::string rtsp = "rtsp://user:pw@127.0.0.1:1/axis-media/media.amp?camera=1";
    std::string aliases[2];
    for (auto& alias : aliases) {
        r = apitest::Get(port, "/getLiveViewAlias.cgi?rtsp_url=" + HttpManager::UrlEncode(rtsp));
        ASSERT_EQ(r.status, 200) << r.body;
        std::smatch m;
        const std::regex shape("\\{\"alias\": \"([0-9a-f]{64})\",\"ws\": \"ws://127.0.0.1/local/quillvista/video\","
                               "\"ws_initial_message\": \"(.*)\"\\}");
        ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
        alias = m[1];
        // The member is a JSON string whose text is the first WebSocket message.
        EXPECT_EQ(m[2].str(), "{\\\"type\\\":\\\"ALIAS_NAME\\\", \\\"data\\\": \\\"" + alias + "\\\"}");
    }
    EXPECT_NE(aliases[0], aliases[1]);

    // Both are registered with the media server, for that address.
    auto list = HttpManager::Get("http://127.0.0.1:8080/api/alias/list", "", 5);
    ASSERT_EQ(list->status, 200);
    for (const auto& alias : aliases) EXPECT_NE(list->body.find(alias), std::string::npos) << list->body;
    EXPECT_NE(list->body.find("127.0.0.1:1"), std::string::npos) << list->body;
    media.stop(SIGTERM);
}

}  // namespace
