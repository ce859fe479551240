// Picture-in-picture and screen sharing on the running program: "pip" and
// "screen-sharing" WebSocket clients send JPEG frames and commands, a second
// picture-in-picture pulls the MJPEG camera stand-in, and the pictures appear
// in (and leave) the simulated camera's picture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../api/wsTestClient.h"
#include "../pip/mjpegPeer.h"
#include "../pip/pipTestSupport.h"
#include "../support/cameraPicture.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "overlayProgram.h"
#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/stringUtils.h"

namespace {

using namespace std::chrono_literals;
using qvtest::Png;
using qvtest::waitUntil;

constexpr int kWebSocketPort = 22431;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) out += StringUtils::ByteToHex(byte);
    return out;
}

std::string newToken() {
    auto reply = HttpManager::Get(e2e::kApi + "/ws_authorization.cgi", "", 5);
    if (!reply || reply->status != 200) return {};
    rapidjson::Document body;
    body.Parse(reply->body.c_str());
    if (!body.IsObject() || !body.HasMember("message") || !body["message"].IsString()) return {};
    return body["message"].GetString();
}

class PictureInPicture : public e2e::CameraTest {};

TEST_F(PictureInPicture, WebSocketClientsAndACameraStreamShowOnTheCamera) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    char tmpl[] = "/tmp/qv-pip-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string frames = tmpl;
    piptest::MjpegPeer camera(frames, "root", "cam-secret");
    ASSERT_NE(camera.port, 0);

    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    // pip 4 (WebSocket) top left, screen sharing 12 top right, pip 6 (the
    // camera stand-in's 64 x 48 stream, four times the size) bottom left.
    const std::string services =
        R"({"services":[
        {"enabled":1,"id":4,"name":"pip","cameraList":[0],"zIndex":1,"width":1920,"height":1080,
         "coordSystem":"top_left","pos_x":100,"pos_y":100},
        {"enabled":1,"id":12,"name":"screenSharing","cameraList":[0],"zIndex":2,"width":1920,"height":1080,
         "coordSystem":"top_right","pos_x":100,"pos_y":100},
        {"enabled":1,"id":6,"name":"web_camera","cameraList":[0],"zIndex":3,"width":1920,"height":1080,
         "coordSystem":"bottom_left","pos_x":100,"pos_y":100,"scale":4,"source_type":"mjpeg_url",
         "mjpeg_url":")" +
        camera.Url("/video.cgi?fps=5", "root:cam-secret") + R"("}]})";
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt", services, false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Service start: 12\n")) << program.Output();
    const std::string png = standIn.Dir() + "/camera1.png";

    // The camera stream: red, green, blue, white frames in turn, 256 x 192 at (100, 788).
    ASSERT_TRUE(waitUntil([&] {
        Png p(png);
        return p.Count(120, 800, 340, 960, 255, 0, 0) > 20000 || p.Count(120, 800, 340, 960, 0, 0, 255) > 20000;
    }, 60s)) << program.Output();

    wstest::WsClient pip(kWebSocketPort, "pip");
    ASSERT_EQ(pip.Next(), "open");
    pip.Send(R"(text {"authorization":")" + newToken() + R"(","serviceID":4})");
    ASSERT_EQ(pip.Next(), R"(text {"type":"authorization","state":"OK"})") << program.Output();
    wstest::WsClient screen(kWebSocketPort, "screen-sharing");
    ASSERT_EQ(screen.Next(), "open");
    screen.Send(R"(text {"authorization":")" + newToken() + R"(","serviceID":12})");
    ASSERT_EQ(screen.Next(), R"(text {"type":"authorization","state":"OK"})") << program.Output();

    // A burst of frames: the last one stays.
    for (int i = 0; i < 5; ++i) {
        pip.Send("binary " + hex(piptest::SolidJpeg(200, 100, i == 4 ? piptest::kGreen : piptest::kRed)));
    }
    screen.Send("binary " + hex(piptest::SolidJpeg(300, 150, piptest::kBlue)));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(110, 110, 290, 190, 0, 255, 0) > 10000; }, 30s))
        << program.Output();
    // Top right: x from 1920 - 100 - 300 = 1520.
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(1530, 110, 1810, 240, 0, 0, 255) > 30000; }, 30s))
        << program.Output();

    // Fullscreen on the pip: the next frame sits at the corner.
    pip.Send(R"(text {"command":"ENABLE_FULLSCREEN"})");
    pip.Send("binary " + hex(piptest::SolidJpeg(80, 60, piptest::kWhite)));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(0, 0, 80, 60, 255, 255, 255) > 4000; }, 30s))
        << program.Output();

    // The clients leave: their pictures go; the camera stream stays.
    pip.Send("close");
    screen.Send("close");
    ASSERT_TRUE(waitUntil([&] {
        Png p(png);
        return p.Count(0, 0, 80, 60, 255, 255, 255) < 100 && p.Count(1530, 110, 1810, 240, 0, 0, 255) < 100;
    }, 30s)) << program.Output();
    EXPECT_EQ(program.Output().find("cam-secret"), std::string::npos);

    // The camera stand-in listens on this host's loopback: the snapshot route
    // takes it for this camera and refuses it (another host is served, as the
    // API tests show with a peer they name as foreign).
    auto reply = HttpManager::Get(e2e::kApi + "/fetch_mjpeg_image.cgi?mjpeg_url=" +
                                      HttpManager::UrlEncode(camera.Url("/video.cgi", "root:cam-secret")),
                                  "", 30);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
    EXPECT_EQ(program.Output().find("cam-secret"), std::string::npos);
    std::filesystem::remove_all(frames);
}

// Sixteen clients bound to one screen sharing close one after the other, the
// first removal of the picture having timed out (the overlay service removed
// it late): the next removal hears "no such overlay" and the rest ask
// nothing, so one error is logged for the overlay, not one per client.
TEST_F(PictureInPicture, ClientsLeavingOneServiceRemoveItsOverlayOnce) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "Enabled", "1");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":1,"id":12,"name":"screenSharing","cameraList":[0],"zIndex":2,)"
                         R"("width":1920,"height":1080,"coordSystem":"top_left","pos_x":0,"pos_y":0}]})",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();
    std::vector<std::unique_ptr<wstest::WsClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<wstest::WsClient>(kWebSocketPort, "screen-sharing"));
        ASSERT_EQ(clients.back()->Next(), "open");
        clients.back()->Send(R"(text {"authorization":")" + newToken() + R"(","serviceID":12})");
        ASSERT_EQ(clients.back()->Next(), R"(text {"type":"authorization","state":"OK"})") << program.Output();
    }
    clients[0]->Send("binary " + hex(piptest::SolidJpeg(64, 48, piptest::kBlue)));
    ASSERT_TRUE(standIn.WaitForCount("submitBuffer", 1, 30s)) << program.Output();

    // Answered after the program's one-second bound on removals.
    standIn.SetOption("delay.RemoveOverlay", "2500");
    clients[0]->Send("close");
    ASSERT_TRUE(program.WaitFor("OverlayManager - failed to remove overlay: ")) << program.Output();
    ASSERT_TRUE(standIn.WaitForCount("RemoveOverlay overlay=", 1, 30s));
    standIn.SetOption("delay.RemoveOverlay", "0");
    for (size_t i = 1; i < clients.size(); ++i) clients[i]->Send("close");
    // Every close is handled once the worker has taken a frame sent after them.
    wstest::WsClient last(kWebSocketPort, "screen-sharing");
    ASSERT_EQ(last.Next(), "open");
    last.Send(R"(text {"authorization":")" + newToken() + R"(","serviceID":12})");
    ASSERT_EQ(last.Next(), R"(text {"type":"authorization","state":"OK"})") << program.Output();
    last.Send("binary " + hex(piptest::SolidJpeg(64, 48, piptest::kRed)));
    ASSERT_TRUE(standIn.WaitForCount("submitBuffer", 2, 30s)) << program.Output();
    const std::string output = program.Output();
    size_t failures = 0;
    for (size_t at = output.find("failed to remove overlay"); at != std::string::npos;
         at = output.find("failed to remove overlay", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << output;
    EXPECT_EQ(standIn.Count("error RemoveOverlay"), 1);
}

}  // namespace
