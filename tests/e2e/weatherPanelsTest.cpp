// Weather panels on the simulated camera: fourteen services, one per layout,
// fed by the weather proxy stand-in named by "ServerURL", drawn with the
// package's icons and shown side by side in the camera's picture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/cameraPicture.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "../weather/weatherProxy.h"
#include "overlayProgram.h"
#include "standInFixture.h"

namespace {

namespace fs = std::filesystem;
using qvtest::Png;
using qvtest::waitUntil;

class WeatherPanelsEndToEnd : public e2e::CameraTest {};

// Design sizes of the layouts, halved below.
const std::pair<int, int> kSizes[] = {
    {348, 278}, {348, 375}, {348, 430}, {785, 213}, {210, 102}, {240, 77}, {258, 135},
    {258, 135}, {348, 330}, {348, 440}, {348, 480}, {348, 430}, {785, 213}, {348, 240}};

TEST_F(WeatherPanelsEndToEnd, EveryLayoutShowsOnTheCamera) {
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(font)) FAIL() << "no test font (fonts-dejavu-core)";
    const std::string icons = std::string(QV_BINARY_DIR) + "/package/tools/accuweatherIcons";
    ASSERT_TRUE(fs::exists(icons + "/1.png")) << "the weather icons are drawn by the build";
    weathertest::WeatherProxy proxy;
    ASSERT_FALSE(proxy.url.empty());
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    fs::create_directories(root.path + "/tmp");  // the weather cache files
    fs::copy(icons, root.PackageDir() + "tools/accuweatherIcons", fs::copy_options::recursive);
    fs::copy(std::string(QV_SOURCE_DIR) + "/package/tools/dict", root.PackageDir() + "tools/dict",
             fs::copy_options::recursive);
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    root.EditParam("quillvista", "ServerURL", proxy.url);

    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();

    // Layout n at half size in a grid of 460 x 260 cells, on a green background.
    auto cellX = [](int n) { return 16 + (n % 4) * 460; };
    auto cellY = [](int n) { return 16 + (n / 4) * 260; };
    std::string services;
    for (int n = 0; n < 14; n++) {
        if (n) services += ",";
        services += R"({"enabled":1,"id":)" + std::to_string(n + 1) + R"(,"name":"accuweather","customName":"W)" +
                    std::to_string(n) + R"(","location":"178087","locationName":"Springfield","title":"",)"
                    R"("clockType":"24h","lang":"de-de","units":"metric","bgStartColor":"0,160,0",)"
                    R"("bgEndColor":"0,160,0","pos_x":)" + std::to_string(cellX(n)) + R"(,"pos_y":)" +
                    std::to_string(cellY(n)) + R"(,"width":1920,"height":1080,"coordSystem":"top_left",)"
                    R"("layout":")" + std::to_string(n) + R"(","scale":0.5,"font":")" + font + "\"}";
    }
    auto saved = e2e::PostServices(R"({"services":[)" + services + "]}");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    const std::string png = standIn.Dir() + "/camera1.png";
    auto allShown = [&](std::string* missing) {
        standIn.Render();
        Png frame(png);
        if (!frame.Ok()) return false;
        bool ok = true;
        for (int n = 0; n < 14; n++) {
            const int w = kSizes[n].first / 2, h = kSizes[n].second / 2;
            const int x = cellX(n), y = cellY(n);
            const int green = frame.Count(x, y, x + w, y + h, 0, 160, 0);
            const int white = frame.Count(x, y, x + w, y + h, 255, 255, 255);
            // Nothing of the panel beyond its size.
            const int outside = frame.Count(x + w + 2, y, x + w + 40, y + h, 0, 160, 0);
            if (green < w * h / 3 || white < 10 || outside != 0) {
                ok = false;
                if (missing) *missing += " layout " + std::to_string(n);
            }
        }
        return ok;
    };
    ASSERT_TRUE(waitUntil([&] { return allShown(nullptr); }, std::chrono::seconds(60))) << [&] {
        std::string missing;
        allShown(&missing);
        return missing + "\n" + program.Output();
    }();
    // Each service asked for what its layout draws, once: the current
    // conditions for all but layouts 6 and 7, the one-day forecast for layouts 0, 6, 7
    // and 8, the five-day forecast for 1, 2, 3, 9, 10, 11 and 12.
    EXPECT_EQ(proxy.Count("current"), 12);
    EXPECT_EQ(proxy.Count("forecast1"), 4);
    EXPECT_EQ(proxy.Count("forecast5"), 7);
    EXPECT_EQ(proxy.Text("serial"), "QV0000000001");
    EXPECT_EQ(program.Output().find("AccuWeather invalid"), std::string::npos) << program.Output();
    EXPECT_TRUE(program.WaitFor("Installing ")) << program.Output();
}

}  // namespace
