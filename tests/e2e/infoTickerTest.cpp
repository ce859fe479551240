// The info ticker on the simulated camera: a band whose weather placeholders
// are filled from the weather proxy stand-in named by "ServerURL", and a new
// text over "/infoticker.cgi" shown at a later redraw.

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
#include "../weather/weatherProxy.h"
#include "standInFixture.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;

const std::string kApi = "http://127.0.0.1:22430";

using qvtest::Png;
using qvtest::waitUntil;

TEST(InfoTickerEndToEnd, WeatherPlaceholdersAndTextOverHttp) {
    std::string reason;
    if (!testbus::EnsureBus(&reason)) FAIL() << "no private bus (dbus-daemon): " << reason;
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(font)) FAIL() << "no test font (fonts-dejavu-core)";
    HttpManager::Init();
    weathertest::WeatherProxy proxy;
    ASSERT_FALSE(proxy.url.empty());
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    std::filesystem::create_directories(root.path + "/tmp");  // the weather cache files
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    root.EditParam("quillvista", "ServerURL", proxy.url);

    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(waitUntil([] {
        auto r = HttpManager::Get(kApi + "/api_check.cgi", "", 2);
        return r && r->status == 200;
    })) << program.Output();

    // A blue band 66 pixels high (font size 40), 54 pixels above the bottom
    // of the 1920 x 1080 frame: rows 960 to 1026, columns 38 to 1882.
    const std::string document =
        R"({"services":[{"enabled":1,"id":1,"name":"infoticker","customName":"News","width":1920,"height":1080,)"
        R"("showClock":1,"clockType":"24h","textColor":"255,255,255","bgColor":"0,0,255",)"
        R"("weatherLocation":"178087","weatherLang":"en-us","weatherUnits":"metric","numberOfLines":1,)"
        R"("switchingTime":1,"fontSize":40,"sourceType":"text","source":"Now #temperature: #weathertext",)"
        R"("coordSystem":"bottom","pos_y":0.05,"font":")" + font + R"("}]})";
    auto saved = HttpManager::Post(kApi + "/services.cgi?action=set", document, "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    ASSERT_TRUE(waitUntil([&] { return proxy.Count("current") >= 1 && proxy.Count("forecast1") >= 1; }))
        << program.Output();
    EXPECT_EQ(proxy.Text("serial"), "QV0000000001");
    ASSERT_TRUE(program.WaitFor("AccuWeather request: " + proxy.url + "/index.php?p=Quillvista")) << program.Output();

    const std::string png = standIn.Dir() + "/camera1.png";
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Ok() && frame.Count(300, 960, 1880, 1026, 0, 0, 255) > 50000 &&
               frame.Count(300, 960, 1880, 1026, 255, 255, 255) > 500;
    })) << program.Output();
    {
        Png frame(png);
        EXPECT_EQ(frame.Count(300, 900, 1880, 955, 0, 0, 255), 0);  // nothing above the band
    }
    EXPECT_EQ(program.Output().find("InfoTicker: invalid"), std::string::npos) << program.Output();

    // A new text over HTTP shows at a later redraw; the weather answers come
    // from the cache, so the proxy sees no new request for them.
    std::string before;
    {
        standIn.Render();
        Png frame(png);
        before = frame.Bytes(300, 960, 1880, 1026);
    }
    auto reply = HttpManager::Get(kApi + "/infoticker.cgi?service_name=news&text=Short");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Ok() && frame.Bytes(300, 960, 1880, 1026) != before &&
               frame.Count(300, 960, 1880, 1026, 255, 255, 255) > 100;
    }, 10s));
    EXPECT_EQ(proxy.Count("total"), 2);
}

}  // namespace
