// The HTTP API of the running program, with curl: every route of the table
// answers as its own (none as an unknown request), images and fonts go in,
// are listed, served and removed, names cannot leave their folder, the proxy
// refuses this camera, discovery reads the browsing tool, the report masks
// passwords and a live-view alias is registered with the program's own media
// server.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "../api/drawingCases.h"
#include "../api/httpTestClient.h"
#include "../support/testFiles.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "overlayProgram.h"
#include "standInFixture.h"
#include "utils/fileUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apitest::FilePart;
using apitest::TextPart;

constexpr int kPort = 22430;
const std::string kOk = "{\"status\": 200, \"message\": \"OK\"}";

// The media server the program starts runs in a session of its own and
// outlives the program: ended at the close of the test, by its pid file.
struct MediaServerReaper {
    std::string pidFile;
    ~MediaServerReaper() {
        const std::string text = tvtest::readFile(pidFile);
        const int pid = atoi(text.c_str());
        if (pid <= 0) return;
        char exe[4096] = {0};
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        if (readlink(link.c_str(), exe, sizeof exe - 1) <= 0) return;
        if (std::string(exe).find("quillvista_tn") == std::string::npos) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) usleep(50000);
    }
};

class ApiRoutes : public e2e::CameraTest {};

TEST_F(ApiRoutes, EveryRouteAnswersOnTheRunningProgram) {
    testbus::StandIn standIn({"--size", "640x360"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "Enabled", "1");
    const std::string tools = root.PackageDir() + "tools/";
    fs::create_symlink(std::string(QV_BINARY_DIR) + "/bin/quillvista_tn", tools + "quillvista_tn");
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/platform/mdnsClient/mDNSClient", tools + "mDNSClient");
    fs::copy_file(std::string(QV_SOURCE_DIR) + "/platform/mdnsClient/mDNSClient.lines", tools + "mDNSClient.lines");
    fs::create_directories(root.path + "/var/spool/storage/SD_DISK");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":0,"id":1,"name":"web_camera","cameraList":[0],"zIndex":1,)"
                         R"("mjpeg_url":"http://root:cam-pass@192.0.2.9/video.cgi","password":"hunter2"}]})",
                         false);
    MediaServerReaper reaper{root.path + "/tmp/quillvista_tn/quillvista_tn.pid"};
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();

    // No row of the route table is left unanswered.
    for (const char* path : {"/api_check.cgi", "/image.cgi", "/upload_image.cgi", "/upload_font.cgi", "/services.cgi",
                             "/enabled.cgi", "/infoticker.cgi", "/textAndBackground.cgi", "/customGraphics.cgi",
                             "/proxy.cgi", "/ws_authorization.cgi", "/report.cgi", "/network_camera_list.cgi",
                             "/fetch_mjpeg_image.cgi", "/getLiveViewAlias.cgi"}) {
        auto r = apitest::Get(kPort, std::string("/local/quillvista") + path);
        EXPECT_EQ(r.code, CURLE_OK) << path;
        EXPECT_EQ(r.body.find("unknown request"), std::string::npos) << path << ": " << r.body;
    }

    // Images and fonts: upload, list, serve, remove.
    const std::string png = pngBytes(40, 30);
    auto r = apitest::PostMultipart(kPort, "/upload_image.cgi?action=upload&storage=SD0",
                                    {FilePart("file", "Logo.PNG", png)});
    EXPECT_EQ(r.body, kOk);
    r = apitest::PostMultipart(kPort, "/upload_image.cgi?action=upload&storage=flash",
                               {FilePart("file", "../../../services.txt", "not a picture")});
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(tvtest::readFile(root.PackageDir() + "localdata/user_images/services.txt"), "not a picture");
    EXPECT_NE(tvtest::readFile(root.PackageDir() + "localdata/services.txt"), "not a picture");
    r = apitest::PostMultipart(kPort, "/upload_image.cgi?action=upload&storage=flash", {FilePart("file", "..", "x")});
    EXPECT_EQ(r.status, 400);
    const std::string font = tvtest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    r = apitest::PostMultipart(kPort, "/upload_font.cgi?action=upload&storage=flash", {FilePart("f", "Sans.ttf", font)});
    EXPECT_EQ(r.body, kOk);
    r = apitest::PostMultipart(kPort, "/upload_image.cgi?action=upload&storage=url",
                               {TextPart("name", "Remote"), TextPart("url", "http://example.test/r.png")});
    EXPECT_EQ(r.body, kOk);

    const std::string sdImage = root.path + "/var/spool/storage/SD_DISK/quillvista/user_images/Logo.png";
    r = apitest::Get(kPort, "/upload_image.cgi?action=list");
    EXPECT_NE(r.body.find("{\"name\":\"Logo.png\",\"path\":\"file:"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"storage\":\"SD0\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("{\"name\":\"Remote\",\"path\":\"http:\\/\\/example.test\\/r.png\",\"storage\":\"url\"}"),
              std::string::npos)
        << r.body;
    EXPECT_NE(apitest::Get(kPort, "/upload_font.cgi?action=list").body.find("{\"name\":\"Sans.ttf\""),
              std::string::npos);
    EXPECT_EQ(apitest::Get(kPort, "/image.cgi?path=file://" + sdImage).body, png);
    r = apitest::Get(kPort, "/upload_image.cgi?action=get_storage");
    EXPECT_EQ(r.body.rfind("{\"code\":200,\"list\":[{\"type\":\"SD0\",\"state\":\"SD Card\"},", 0), 0u) << r.body;
    EXPECT_EQ(apitest::Get(kPort, "/upload_image.cgi?action=remove&storage=SD0&path=p&name=Logo.png").body, kOk);
    EXPECT_FALSE(fs::exists(sdImage));
    EXPECT_EQ(apitest::Get(kPort, "/upload_font.cgi?action=remove&storage=flash&path=p&name=Sans.ttf").body, kOk);
    EXPECT_EQ(apitest::Get(kPort, "/upload_font.cgi?action=list").body, "{\"code\":200,\"list\":[]}");

    // The proxy never reaches this camera's own services.
    apitest::Request proxy;
    proxy.path = "/proxy.cgi";
    proxy.headers = {"x-target-camera-ip: 127.0.0.1", "x-target-camera-port: 22430",
                     "x-target-camera-path: /services.cgi?action=get"};
    r = apitest::Send(kPort, proxy);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos);

    // Discovery through the browsing tool's stand-in.
    r = apitest::Get(kPort, "/network_camera_list.cgi");
    EXPECT_EQ(r.body.rfind("{\"camera_list\":[{\"name\":\"AXIS P1448-LE - B8A44F000001\",\"ip\":\"192.168.0.90\"},", 0),
              0u)
        << r.body;
    EXPECT_EQ(r.body.find("169.254."), std::string::npos);

    // The report: four lines, passwords masked.
    r = apitest::Get(kPort, "/report.cgi");
    EXPECT_TRUE(std::regex_match(r.body, std::regex("uptime: .*\nRAM - available: [0-9]+ MB\n"
                                                    "Internal memory - available: -?[0-9]+ MB\nStream list: .*\n")))
        << r.body;
    EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("cam-pass"), std::string::npos) << r.body;

    // A live-view alias from the media server the program started.
    ASSERT_TRUE(qvtest::waitUntil([] {
        auto check = HttpManager::Get("http://127.0.0.1:8080/api/check", "", 2);
        return check && check->status == 200;
    }, 40s)) << program.Output();
    r = apitest::Get(kPort, "/getLiveViewAlias.cgi?rtsp_url=" + HttpManager::UrlEncode("rtsp://127.0.0.1:1/stream"));
    EXPECT_EQ(r.status, 200) << r.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex("\\{\"alias\": \"([0-9a-f]{64})\",.*"))) << r.body;
    auto aliases = HttpManager::Get("http://127.0.0.1:8080/api/alias/list", "", 5);
    EXPECT_NE(aliases->body.find(m[1].str()), std::string::npos) << aliases->body;
}

}  // namespace
