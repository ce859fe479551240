// A drawing client on the running program draws, uploads and shows pictures;
// they appear in (and leave) the simulated camera's picture.

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "../api/drawingCases.h"
#include "../api/wsTestClient.h"
#include "../support/cameraPicture.h"
#include "../utils/overlay/overlayTestUtil.h"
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
using overlaytest::GifFrame;
using overlaytest::MakeJpeg;
using overlaytest::WriteGif;

constexpr int kWebSocketPort = 22431;

std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char byte : bytes) out += StringUtils::ByteToHex(byte);
    return out;
}

std::string request(int id, const std::string& command, const std::string& params) {
    return R"({"call_id": )" + std::to_string(id) + R"(, "command": ")" + command + R"(", "params": )" + params + "}";
}

class Drawing : public e2e::CameraTest {};

TEST_F(Drawing, ClientDrawsUploadsAndShowsOnTheCamera) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":1,"id":9,"name":"scripter","cameraList":[0],"zIndex":1}]})",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Service start: 9\n")) << program.Output();
    const std::string png = standIn.Dir() + "/camera1.png";

    wstest::WsClient client(kWebSocketPort, "cairo-api");
    ASSERT_EQ(client.Next(), "open");
    ASSERT_EQ(client.Next().rfind("text {\"message\": \"Connected to Quillvista drawing API", 0), 0u);
    auto ask = [&](const std::string& text) {
        client.Send("text " + text);
        return client.Next();
    };
    auto askBinary = [&](const std::string& json, const std::string& payload) {
        client.Send("binary " + hex(binaryRequest(json, payload)));
        return client.Next();
    };

    // A red 200 x 100 drawing near the top-left corner (pixel 96, 54).
    EXPECT_EQ(ask(request(1, "cairo_image_surface_create", R"(["CAIRO_FORMAT_ARGB32", 200, 100])")),
              "text " + varReply(1, "surface1"));
    EXPECT_EQ(ask(request(2, "cairo_create", R"(["surface1"])")), "text " + varReply(2, "cairo2"));
    EXPECT_EQ(ask(request(3, "cairo_set_source_rgb", R"(["cairo2", 1, 0, 0])")), "text " + okReply(3));
    EXPECT_EQ(ask(request(4, "cairo_paint", R"(["cairo2"])")), "text " + okReply(4));
    EXPECT_EQ(ask(request(5, "show_cairo_image_v2", R"(["surface1", -0.9, -0.9, [0], 0])")), "text " + okReply(5));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(110, 70, 280, 140, 255, 0, 0) > 10000; })) << program.Output();
    // A picture the overlay service refuses, on the overlay made before and
    // on one made for it: the error reply, not "OK".
    standIn.SetOption("error.submitBuffer", "1");
    EXPECT_EQ(ask(request(51, "show_cairo_image_v2", R"(["surface1", -0.9, -0.9, [0], 0])")),
              "text " + errorReply(51, "Show image error: not shown on every camera of the list"));
    EXPECT_EQ(ask(request(52, "show_cairo_image", R"([9, "surface1", 0, 0])")),
              "text " + errorReply(52, "Show image error: not shown on every camera of the list"));
    standIn.SetOption("error.submitBuffer", "0");
    // A camera the device does not have (the stand-in has one): the error
    // reply, not "OK".
    EXPECT_EQ(ask(request(50, "show_cairo_image_v2", R"(["surface1", -0.9, -0.9, [0, 3], 0])")),
              "text " + errorReply(50, "Show image error: not shown on every camera of the list"));
    EXPECT_TRUE(program.WaitFor("no such camera")) << program.Output();

    // Uploads: a PNG as payload, a JPEG as base64, an animated GIF, a font.
    const std::string pngFile = pngBytes(120, 60);  // blue
    EXPECT_EQ(askBinary(request(6, "upload_image_data", "[]"), pngFile),
              R"(text {"var":"surface3","width":120,"height":60, "call_id":6})");
    const std::string jpeg = MakeJpeg(80, 40, 0, 255, 0);
    EXPECT_EQ(ask(request(7, "upload_image_data", "[\"" + StringUtils::Base64Encode(jpeg.data(), jpeg.size()) + "\"]")),
              R"(text {"var":"surface4","width":80,"height":40, "call_id":7})");
    const std::string gifPath = root.path + "/two.gif";
    WriteGif(gifPath, 60, 30, {{255, 255, 0}, {0, 255, 255}}, 0,
             {GifFrame(0, 0, 60, 30, std::vector<unsigned char>(1800, 0), 30),
              GifFrame(0, 0, 60, 30, std::vector<unsigned char>(1800, 1), 30)});
    EXPECT_EQ(askBinary(request(8, "upload_image_data", "[]"), FileUtils::ReadFile(gifPath)),
              R"(text {"var":"surface5","width":60,"height":30, "call_id":8})");
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (std::filesystem::exists(font)) {
        EXPECT_EQ(askBinary(request(9, "upload_font_data", "[]"), FileUtils::ReadFile(font)),
                  "text " + varReply(9, "font6"));
        EXPECT_EQ(ask(request(10, "cairo_set_font_face", R"(["cairo2", "font6"])")), "text " + okReply(10));
        EXPECT_EQ(ask(request(11, "write_text", R"(["cairo2", "Hi", 0, 0, 200, 100, "A_CENTER"])")),
                  "text " + okReply(11));
    }

    // The uploaded PNG on the scripter service of the document, at the centre.
    EXPECT_EQ(ask(request(12, "show_cairo_image", R"([9, "surface3", 0, 0])")), "text " + okReply(12));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(970, 550, 1070, 590, 0, 0, 255) > 3000; }))
        << program.Output();
    // The JPEG and then the animation through the connection's own overlay:
    // both frames of the GIF take their turns.
    EXPECT_EQ(ask(request(13, "show_cairo_image_v2", R"(["surface4", -0.9, -0.9, [0], 0])")), "text " + okReply(13));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(100, 60, 170, 90, 0, 255, 0) > 1500; })) << program.Output();
    EXPECT_EQ(ask(request(14, "show_cairo_image_v2", R"(["surface5", -0.9, -0.9, [0], 0])")), "text " + okReply(14));
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(100, 58, 150, 80, 255, 255, 0) > 800; })) << program.Output();
    ASSERT_TRUE(waitUntil([&] { return Png(png).Count(100, 58, 150, 80, 0, 255, 255) > 800; })) << program.Output();

    // Closing the connection takes its own picture away; the service's stays.
    client.Send("close");
    EXPECT_EQ(client.Next(), "closed 1000");
    ASSERT_TRUE(waitUntil([&] {
        Png frame(png);
        return frame.Count(100, 58, 150, 80, 255, 255, 0) + frame.Count(100, 58, 150, 80, 0, 255, 255) == 0;
    })) << program.Output();
    EXPECT_GT(Png(png).Count(970, 550, 1070, 590, 0, 0, 255), 3000);
}

}  // namespace
