// A services document written over the HTTP API becomes pixels in the
// simulated camera's picture: a custom graphics with a text zone and a clock,
// and a slideshow. Zone updates over "/customGraphics.cgi" show at the next
// redraw; a wrong key gives the service's configuration error.

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../support/cameraPicture.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;

const std::string kApi = "http://127.0.0.1:22430";

using qvtest::Png;
using qvtest::waitUntil;

std::string Zone(const std::string& name, const std::string& source, int y, const std::string& color,
                 const std::string& font) {
    return R"({"type":"plain","name":")" + name + R"(","text":[{"source":")" + source +
           R"(","active":true}],"pos_x":10,"pos_y":)" + std::to_string(y) +
           R"(,"wrapText":false,"textLines":1,"textWidth":380,"textAlign":"A_LEFT","textColor":")" + color +
           R"(","font":")" + font + R"(","fontSize":40,"switchingTime":0})";
}

class ServicesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!testbus::EnsureBus(&reason)) GTEST_SKIP() << reason;
        font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        if (!std::filesystem::exists(font)) GTEST_SKIP() << "no test font";
        HttpManager::Init();
    }
    std::string font;
};

TEST_F(ServicesEndToEnd, DocumentOverHttpBecomesPixelsAndUpdatesShow) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    const std::string slideA = root.path + "/slideA.png", slideB = root.path + "/slideB.png";
    qvtest::WriteSolidPng(slideA, 120, 60, 0, 1, 0);
    qvtest::WriteSolidPng(slideB, 120, 60, 1, 0, 1);

    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(waitUntil([] {
        auto r = HttpManager::Get(kApi + "/api_check.cgi", "", 2);
        return r && r->status == 200;
    })) << program.Output();

    // Custom graphics at (100, 100) of a 1920 x 1080 frame: blue 400 x 150,
    // a red title and a white clock; a slideshow at the bottom right; and a
    // custom graphics with a wrong key.
    const std::string document =
        R"({"services":[{"enabled":1,"id":1,"name":"customGraphics","customName":"cg","pos_x":100,"pos_y":100,)"
        R"("width":1920,"height":1080,"coordSystem":"top_left","clockFormat":"24h","background":"custom",)"
        R"("customAreaColor":"0,0,255","customAreaWidth":400,"customAreaHeight":150,"customAreaCorners":"sharp",)"
        R"("mappingZones":[)" + Zone("title", "HHHHHH", 10, "255,0,0", font) + "," +
        Zone("clock", "#timesec", 80, "255,255,255", font) + R"(]},)"
        R"({"enabled":1,"id":2,"name":"images","customName":"slides","width":1920,"height":1080,"zIndex":1,)"
        R"("overlayList":[{"imgPath":"file://)" + slideA + R"(","coordSystem":"bottom_right","pos_x":0,"pos_y":0,"duration":1},)"
        R"({"imgPath":"file://)" + slideB + R"(","coordSystem":"bottom_right","pos_x":0,"pos_y":0,"duration":1}]},)"
        R"({"enabled":1,"id":3,"name":"textAndBackground","pos_x":0,"pos_y":0,"width":1920,"height":1080,)"
        R"("coordSystem":"top","background":"custom","mappingZones":[]}]})";
    auto saved = HttpManager::Post(kApi + "/services.cgi?action=set", document, "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    ASSERT_TRUE(program.WaitFor(
        "[ Error   ] Invalid CustomGraphics service configuration: Member 'clockFormat' is not of type string"))
        << program.Output();

    // The stand-in writes the picture on its own once the overlays arrive.
    const std::string png = standIn.Dir() + "/camera1.png";
    ASSERT_TRUE(waitUntil([&] {
        Png frame(png);
        return frame.Ok() && frame.Count(100, 100, 500, 250, 0, 0, 255) > 20000 &&
               frame.Count(110, 110, 490, 160, 255, 0, 0) > 200;
    })) << program.Output();

    // The clock's region differs from one second to the next; the title's
    // does not.
    std::string clockBefore, titleBefore;
    {
        standIn.Render();
        Png frame(png);
        clockBefore = frame.Bytes(110, 180, 490, 230);
        titleBefore = frame.Bytes(110, 110, 490, 160);
    }
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Ok() && frame.Bytes(110, 180, 490, 230) != clockBefore;
    }, 15s));
    {
        Png frame(png);
        EXPECT_EQ(frame.Bytes(110, 110, 490, 160), titleBefore);
    }

    // Both slides show at the bottom-right corner, one after the other.
    bool sawA = false, sawB = false;
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        sawA |= frame.Count(1800, 1020, 1920, 1080, 0, 255, 0) > 5000;
        sawB |= frame.Count(1800, 1020, 1920, 1080, 255, 0, 255) > 5000;
        return sawA && sawB;
    }, 10s));

    // Zone colour over HTTP: green title at the next redraw.
    auto reply = HttpManager::Get(kApi + "/customGraphics.cgi?service_id=1&title_color=0,255,0&title=WWWWWW");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->body.find("\"OK\""), std::string::npos) << reply->body;
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Count(110, 110, 490, 160, 0, 255, 0) > 200 && frame.Count(110, 110, 490, 160, 255, 0, 0) == 0;
    }, 15s));

    struct Case {
        std::string query;
        int status;
        std::string message;
    } cases[] = {
        {"title=x", 400, "HttpServer: Parameter service_id or service_name has to be specified"},
        {"service_id=9&title=x", 400, "HttpServer: Service not found"},
        {"service_id=2&title=x", 400, "HttpServer: Service not found"},  // a service of another type
        {"service_name=CG&title_index=x", 400, "HttpServer: Error - Invalid index found: index have to be a number"},
        {"service_id=1&nozone=x", 400, "HttpServer: Error - Could not find all fields"},
        {"service_id=1&action=update_image&image=/etc/passwd", 400,
         "HttpServer: Error - Image not found in the image storage"},
    };
    for (const auto& c : cases) {
        auto r = HttpManager::Get(kApi + "/textAndBackground.cgi?" + c.query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.query;
        EXPECT_NE(r->body.find(c.message), std::string::npos) << c.query << ": " << r->body;
    }
}

}  // namespace
