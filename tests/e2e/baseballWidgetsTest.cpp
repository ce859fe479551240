// A scripted game plays through the baseball widgets on the simulated camera:
// the pregame logos before the start, scoreboard, player detail and player
// stats at the first pitch, the innings detail after a change of sides and
// at the end, and the error widget while the data service is down. Each
// widget is recognised by the size of its camera overlay (rounded up to 16).

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../support/cameraPicture.h"
#include "../support/peerProcess.h"
#include "../utils/programUnderTest.h"
#include "../utils/testRoot.h"
#include "overlayProgram.h"
#include "standInFixture.h"
#include "utils/httpManager.h"

namespace {

using namespace std::chrono_literals;
using qvtest::waitUntil;


using BaseballWidgetsEndToEnd = e2e::CameraTest;

TEST_F(BaseballWidgetsEndToEnd, AScriptedGamePlaysThroughTheWidgets) {
    testbus::StandIn standIn({"--size", "1920x1080"});
    ASSERT_TRUE(standIn.Ready());
    // The game starts in 4 seconds; a script second is a wall-clock second.
    tvtest::Process data({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/platform/baseballData/baseballDataService.py",
                          "--port", "0", "--elapsed", "-4", "--exit-on-eof"});
    const std::string port = data.waitLine("listening on ", 10s);
    ASSERT_FALSE(port.empty());
    const std::string service = "http://127.0.0.1:" + port;
    auto control = [&](const std::string& query) { HttpManager::Get(service + "/control?" + query, "", 5); };

    TestRoot root;
    root.EditParam("quillvista", "LogLevel", "debug");
    root.EditParam("quillvista", "Enabled", "1");
    ProgramUnderTest program;
    ASSERT_GT(program.pid, 0);
    ASSERT_TRUE(e2e::WaitForHttpApi()) << program.Output();

    const std::string document =
        R"({"services":[{"enabled":1,"id":1,"name":"dugoroBaseballWidgets","customName":"game",)"
        R"("matchDetailLink":")" + service + R"(/ott?gameId=4711","matchListLink":")" + service + R"(/matches",)"
        R"("width":1920,"height":1080,"scale":1,"mirrored":false,"homeLogoPath":"","guestLogoPath":"",)"
        R"("teamHomeBackgroundColor":"0,0,255","teamHomeTextColor":"255,255,255",)"
        R"("teamGuestBackgroundColor":"255,0,0","teamGuestTextColor":"255,255,255","pregameWidgetText":"Tonight"}]})";
    auto saved = e2e::PostServices(document);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    auto created = [&](const std::string& size) {
        for (const auto& line : standIn.Lines())
            if (line.rfind("CreateOverlay", 0) == 0 && line.find("size=" + size + " ") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return created("672x320"); }, 20s)) << "pregame logos\n" << program.Output();
    // First pitch, first batter: scoreboard, player detail, player stats.
    EXPECT_TRUE(waitUntil([&] { return created("400x208") && created("400x112") && created("864x208"); }, 20s))
        << program.Output();
    // The bottom of the first inning: the sides change, the innings detail shows.
    control("elapsed=58");
    EXPECT_TRUE(waitUntil([&] { return created("1008x208"); }, 20s)) << program.Output();
    // The data service goes down: the error widget.
    control("mode=down&target=list");
    EXPECT_TRUE(waitUntil([&] { return created("304x64"); }, 20s)) << program.Output();
    EXPECT_TRUE(program.WaitFor("Baseball widgets: Failed to fetch match list data (Invalid data fetched.)"));
}

}  // namespace
