// The scoreboard, the score overview and the baseball scoreboard written as
// one services document over the HTTP API show on the simulated camera, each
// at its anchor; a half-transparent team colour reaches the camera's buffer
// with its full colour and half alpha.

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "../support/cameraPicture.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "overlayProgram.h"
#include "standInFixture.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;


using qvtest::Png;
using qvtest::waitUntil;

std::string Team(const std::string& homeColor, const std::string& guestColor) {
    return R"("teamHomeBackgroundColor":")" + homeColor + R"(","teamGuestBackgroundColor":")" + guestColor +
           R"(","teamHomeTextColor":"255,255,255","teamGuestTextColor":"255,255,255",)"
           R"("teamHomeCurrentScore":2,"teamGuestCurrentScore":1,)";
}

using ScoreboardsEndToEnd = e2e::CameraTest;

TEST_F(ScoreboardsEndToEnd, ThreeScoreServicesShowOnTheCamera) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    // No package fonts here: every service falls back and still draws.

    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();

    const std::string nowMs = std::to_string(static_cast<long long>(std::time(nullptr)) * 1000);
    const std::string document =
        R"({"services":[)"
        // Top left, 450 x 83: half-transparent blue home block, red guest block.
        R"({"enabled":1,"id":1,"name":"scoreBoard","customName":"board","pos_x":0,"pos_y":0,"width":1920,)"
        R"("height":1080,"coordSystem":"top_left","scale":1,"teamHomeShortname":"HOM","teamGuestShortname":"GST",)" +
        Team("0,0,255,0.5", "255,0,0") +
        R"("teamHomeImgPath":"","teamGuestImgPath":"","baseTimeTimestamp":)" + nowMs +
        R"(,"baseTimePlaytime":0,"timeIsRunning":true,"currentPeriod":1,"currentPeriodLength":2700000,)"
        R"("currentPeriodPlaytime":0},)"
        // Bottom centre, 770 x 122: orange and purple bars, "VS".
        R"({"enabled":1,"id":2,"name":"scoreOverview","customName":"card","pos_x":0,"pos_y":0,"width":1920,)"
        R"("height":1080,"coordSystem":"bottom","scale":0.5,"teamHomeName":"Home","teamGuestName":"Guest",)" +
        Team("255,128,0", "128,0,255") +
        R"("teamHomeImgPath":"","teamGuestImgPath":"","scoreVisible":false,"description":"Match"},)"
        // Top right, 400 x 200: green guest row over a cyan home row.
        R"({"enabled":1,"id":3,"name":"baseballScoreBoard","customName":"baseball","pos_x":0,"pos_y":0,)"
        R"("width":1920,"height":1080,"coordSystem":"top_right","scale":1,"matchFinished":false,)"
        R"("teamHomeShortname":"HOM","teamGuestShortname":"GST",)" +
        Team("0,255,255", "0,255,0") +
        R"("bases":[true,false,false],"homeInning":false,"inning":3,"outs":1,"balls":2,"strikes":1,)"
        R"("baseTimeTimestamp":)" + nowMs + R"(,"baseTimePlaytime":0,"timeIsRunning":true}]})";
    auto saved = e2e::PostServices(document);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    const std::string png = standIn.Dir() + "/camera1.png";
    ASSERT_TRUE(waitUntil([&] {
        standIn.Render();
        Png frame(png);
        return frame.Count(230, 35, 445, 80, 255, 0, 0) > 5000 &&        // scoreboard guest block
               frame.Count(1525, 5, 1745, 60, 0, 255, 0) > 6000 &&       // baseball guest row
               frame.Count(1525, 72, 1745, 130, 0, 255, 255) > 6000 &&   // baseball home row
               frame.Count(700, 1010, 900, 1020, 255, 128, 0) > 1000 &&  // overview home bar
               frame.Count(1020, 1010, 1220, 1020, 128, 0, 255) > 1000;  // overview guest bar
    })) << program.Output();
    EXPECT_EQ(program.Output().find("Invalid Scoreboard"), std::string::npos);

    // The scoreboard's buffer (450 x 83 padded to 464 x 96): the home block's
    // half-transparent blue arrives as full blue at alpha 127.
    std::string raw;
    for (const auto& entry : std::filesystem::directory_iterator(standIn.DumpDir())) {
        std::string bytes = testbus::ReadFileBytes(entry.path());
        if (bytes.size() == 464u * 96 * 4) raw = bytes;
    }
    ASSERT_FALSE(raw.empty());
    const size_t at = (35 * 464 + 5) * 4;
    const auto byte = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(raw[at + i])); };
    EXPECT_GE(byte(0), 250);  // blue
    EXPECT_EQ(byte(1), 0);
    EXPECT_EQ(byte(2), 0);
    EXPECT_EQ(byte(3), 127);
}

}  // namespace
