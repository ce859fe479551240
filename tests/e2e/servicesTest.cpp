// A services document written over the HTTP API becomes pixels in the
// simulated camera's picture: a custom graphics with a text zone and a clock,
// and a slideshow. Zone updates over "/customGraphics.cgi" show at the next
// redraw; a wrong key gives the service's configuration error.

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "../support/cameraPicture.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "overlayProgram.h"
#include "standInFixture.h"
#include "utils/fileUtils.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;

using e2e::kApi;

using qvtest::Png;
using qvtest::waitUntil;

std::string Zone(const std::string& name, const std::string& source, int y, const std::string& color,
                 const std::string& font) {
    return R"({"type":"plain","name":")" + name + R"(","text":[{"source":")" + source +
           R"(","active":true}],"pos_x":10,"pos_y":)" + std::to_string(y) +
           R"(,"wrapText":false,"textLines":1,"textWidth":380,"textAlign":"A_LEFT","textColor":")" + color +
           R"(","font":")" + font + R"(","fontSize":40,"switchingTime":0})";
}

class ServicesEndToEnd : public e2e::CameraTest {
protected:
    void SetUp() override {
        e2e::CameraTest::SetUp();
        if (IsSkipped()) return;
        font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        if (!std::filesystem::exists(font)) FAIL() << "no test font (fonts-dejavu-core)";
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
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();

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
    auto saved = e2e::PostServices(document);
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

// A services.txt already on the camera is started with the program: a
// slideshow picture appears in the camera's picture without any API call.
TEST_F(ServicesEndToEnd, ServicesOfTheFileRunFromStartUp) {
    testbus::StandIn standIn({"--size", "1280x720"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "Enabled", "1");
    const std::string slide = root.path + "/slide.png";
    qvtest::WriteSolidPng(slide, 200, 100, 1, 1, 0);  // yellow
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":1,"id":4,"name":"images","customName":"boot","width":1280,)"
                         R"("height":720,"overlayList":[{"imgPath":"file://)" + slide +
                             R"(","coordSystem":"top_left","pos_x":40,"pos_y":30,"duration":60}]}]})",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    const std::string png = standIn.Dir() + "/camera1.png";
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Ok() && frame.Count(40, 30, 240, 130, 255, 255, 0) > 19000;
    }, 20s)) << program.Output();
    Png frame(png);
    EXPECT_EQ(frame.Count(250, 140, 450, 240, 255, 255, 0), 0) << "only where the slide was placed";
}

// A service on an input-port rule starts when the port becomes active and
// stops (its overlay removed) on the inverse event; an inverted rule does the
// opposite on the same events.
TEST_F(ServicesEndToEnd, InputPortEventsStartAndStopAService) {
    testbus::StandIn standIn({"--size", "1280x720"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "Enabled", "1");
    root.EditParam("quillvista", "LogLevel", "debug");
    const std::string red = root.path + "/red.png", blue = root.path + "/blue.png";
    qvtest::WriteSolidPng(red, 100, 80, 1, 0, 0);
    qvtest::WriteSolidPng(blue, 100, 80, 0, 0, 1);
    auto slideshow = [](int id, const std::string& picture, int x, const std::string& rule) {
        return R"({"enabled":1,"id":)" + std::to_string(id) + R"(,"name":"images","width":1280,"height":720,)" +
               rule + R"(,"overlayList":[{"imgPath":"file://)" + picture +
               R"(","coordSystem":"top_left","pos_x":)" + std::to_string(x) + R"(,"pos_y":50,"duration":60}]})";
    };
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[)" + slideshow(1, red, 50, R"("automationType":"input1")") + "," +
                             slideshow(2, blue, 300, R"("automationType":"input1","invertInput":true)") + "]}",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    const std::string png = standIn.Dir() + "/camera1.png";
    auto shows = [&](int redPixels, int bluePixels) {
        return waitUntil([&] {
            standIn.Render();
            Png frame(png);
            return frame.Ok() && (frame.Count(50, 50, 150, 130, 255, 0, 0) > 7000) == (redPixels > 0) &&
                   (frame.Count(300, 50, 400, 130, 0, 0, 255) > 7000) == (bluePixels > 0);
        }, 20s);
    };
    const std::string send = std::string(QV_BINARY_DIR) + "/bin/axevent_send";
    // The port's state is unknown until its first event: neither rule runs.
    ASSERT_TRUE(program.WaitFor("[ Debug   ] Start service(s)\n")) << program.Output();
    ASSERT_EQ(FileUtils::RunProgram({send, "1", "0"}), 0);
    ASSERT_TRUE(shows(0, 1)) << program.Output();
    ASSERT_EQ(FileUtils::RunProgram({send, "1", "1"}), 0);
    ASSERT_TRUE(shows(1, 0)) << program.Output();
    ASSERT_EQ(FileUtils::RunProgram({send, "1", "0"}), 0);
    ASSERT_TRUE(shows(0, 1)) << program.Output();
    EXPECT_GE(standIn.Count("RemoveOverlay"), 2);
}

// The camera's overlay service restarts under the running program: the
// picture shown comes back in the new service's picture without a new frame
// from the service (a slideshow picture shown for a minute).
TEST_F(ServicesEndToEnd, PicturesComeBackAfterTheOverlayServiceRestarts) {
    auto standIn = std::make_unique<testbus::StandIn>(std::vector<std::string>{"--size", "1280x720"});
    ASSERT_TRUE(standIn->Ready());
    TestRoot root;
    root.EditParam("quillvista", "Enabled", "1");
    const std::string slide = root.path + "/slide.png";
    qvtest::WriteSolidPng(slide, 160, 90, 0, 1, 1);  // cyan
    FileUtils::WriteFile(root.PackageDir() + "localdata/services.txt",
                         R"({"services":[{"enabled":1,"id":5,"name":"images","width":1280,"height":720,)"
                         R"("overlayList":[{"imgPath":"file://)" + slide +
                             R"(","coordSystem":"top_left","pos_x":500,"pos_y":300,"duration":60}]}]})",
                         false);
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    auto shown = [](testbus::StandIn& service) {
        return waitUntil([&] {
            service.Render();
            Png frame(service.Dir() + "/camera1.png");
            return frame.Ok() && frame.Count(500, 300, 660, 390, 0, 255, 255) > 14000;
        }, 20s);
    };
    ASSERT_TRUE(shown(*standIn)) << program.Output();
    standIn.reset();
    testbus::StandIn restarted({"--size", "1280x720"});
    ASSERT_TRUE(restarted.Ready());
    ASSERT_TRUE(shown(restarted)) << program.Output();
    EXPECT_TRUE(program.WaitFor("OverlayManager - overlay service restarted; showing 1 overlays again"))
        << program.Output();
}

}  // namespace
