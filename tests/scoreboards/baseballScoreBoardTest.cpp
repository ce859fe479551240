// The baseball scoreboard service: drawer input from the configuration, the
// play clock and its once-a-minute redraws.

#include "scoreTestSupport.h"
#include "services/baseballScoreBoard.h"

namespace {

using namespace scoretest;

// These tests drive the baseball scoreboard service from JSON text to the pictures it puts out.
// The helper builds one complete configuration, and tests vary it by appending members through
// `extra`, which has to start with a comma, or by cutting and replacing text. The first tests read
// back the drawer input and the error texts, the next ones check the clock arithmetic with plain
// numbers, and the last runs the worker against a clock variable it controls. Play time and waits
// are in milliseconds, counted from the base timestamp 1000000.
std::string Config(const std::string& extra = "") {
    return R"({"scale":1,"matchFinished":false,"teamHomeShortname":"HOM","teamGuestShortname":"GST",)"
           R"("teamHomeCurrentScore":3,"teamGuestCurrentScore":2,"teamHomeBackgroundColor":"0,0,255",)"
           R"("teamGuestBackgroundColor":"255,0,0","teamHomeTextColor":"255,255,255",)"
           R"("teamGuestTextColor":"255,255,255","homeInning":true,"inning":5,"outs":2,"balls":1,"strikes":2,)"
           R"("pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"bottom_right",)"
           R"("baseTimeTimestamp":1000000,"baseTimePlaytime":0,"timeIsRunning":true)" +
           extra + "}";
}

using BaseballScoreBoardTest = ServiceTest<BaseballScoreBoard>;

TEST_F(BaseballScoreBoardTest, DrawerInputFromTheConfiguration) {
    ASSERT_TRUE(Configure(Config(R"(,"footerText":"Sponsor","footerTextColor":"255,255,0")")));
    auto in = service->GetDrawerInput();
    // Stops the test here if there is no input, because the lines below dereference it.
    ASSERT_TRUE(in);
    EXPECT_EQ(in->homeName, "HOM");
    EXPECT_EQ(in->guestScore, 2);
    EXPECT_EQ(in->inning, 5);
    EXPECT_TRUE(in->homeInning);
    EXPECT_EQ(in->footerText, "Sponsor");
    EXPECT_EQ(in->footerTextColor.g, 1.0);
    // An absent footer colour is parseColor("") : opaque black.
    EXPECT_EQ(in->footerBackgroundColor.r, 0.0);
    EXPECT_EQ(in->footerBackgroundColor.a, 1.0);

    // The result has exactly three flags: missing entries become false, a fourth is dropped, and a
    // value that is not an array, or an element that is not a bool, counts as false.
    struct Case {
        std::string bases;
        std::vector<bool> expected;
    } cases[] = {
        {"", {false, false, false}},
        {R"(,"bases":[true])", {true, false, false}},
        {R"(,"bases":[false,true,true,true])", {false, true, true}},
        {R"(,"bases":"none")", {false, false, false}},
        {R"(,"bases":[])", {false, false, false}},
        {R"(,"bases":[1,"true",null])", {false, false, false}},
    };
    // The same service is configured again for each case, so bases set by one case must not
    // survive into the next: "none" follows {false, true, true} and still has to give three false
    // flags.
    for (const auto& c : cases) {
        ASSERT_TRUE(Configure(Config(c.bases))) << c.bases;
        EXPECT_EQ(service->GetDrawerInput()->bases, c.expected) << c.bases;
    }
}

TEST_F(BaseballScoreBoardTest, ConfigurationErrors) {
    std::string noHomeInning = Config();
    // The erase lengths are the exact member texts with their trailing comma, 18 characters here
    // and 10 for each of the two below, so the rest stays valid JSON.
    noHomeInning.erase(noHomeInning.find(R"("homeInning":true,)"), 18);
    std::string noScaleNoPos = Config();
    noScaleNoPos.erase(noScaleNoPos.find(R"("scale":1,)"), 10);
    noScaleNoPos.erase(noScaleNoPos.find(R"("pos_x":0,)"), 10);
    const std::string prefix = "Invalid BaseballScoreBoard service configuration: ";
    ExpectRejected(noHomeInning, prefix, "Member 'homeInning' is not of type bool");
    // Two members are missing but only one is reported, so `scale` has to be checked before
    // `pos_x`. An absent member gets the same message as one of the wrong type.
    ExpectRejected(noScaleNoPos, prefix, "Member 'scale' is not of type float");
    ExpectRejected(R"({"scale":1})", prefix, "Member 'matchFinished' is not of type bool");
    // Of duplicate keys the first counts.
    EXPECT_TRUE(Configure(Config(R"(,"inning":"5")")));
}

TEST(BaseballScoreBoardClock, WaitsEndAtTheNextWholeMinuteOfPlay) {
    // The wait is 60000 less the milliseconds already gone in the minute, but at least 1000:
    // 125000 is 5000 into its minute and gives 55000, while 59500 gives 1000 rather than 500.
    // Before the start the remainder must not be negative: -30000 waits 30000, where the plain C++
    // remainder would give 90000.
    struct Case {
        int64_t playTime;
        int wait;
    } cases[] = {{30500, 29500}, {59500, 1000}, {59000, 1000}, {58999, 1001}, {125000, 55000},
                 {0, 60000},     {60000, 60000}, {-30000, 30000}, {-60000, 60000}};
    for (const auto& c : cases) EXPECT_EQ(BaseballScoreBoard::NextRedrawWait(c.playTime), c.wait) << c.playTime;
}

TEST_F(BaseballScoreBoardTest, PlayTimeRunsFromTheBaseTimestamp) {
    ASSERT_TRUE(Configure(Config()));
    EXPECT_EQ(service->GetPlayTime(1000000 + 30500), 30500);
    // A time before the base timestamp gives a negative play time; it is not clamped to zero.
    EXPECT_EQ(service->GetPlayTime(1000000 - 30000), -30000);
    // Stopped: the base play time, whatever the time.
    std::string stopped = Config();
    // The members are replaced in place, since a second copy appended through `extra` would lose
    // to the first. Both search texts are 20 characters long.
    stopped.replace(stopped.find(R"("timeIsRunning":true)"), 20, R"("timeIsRunning":false)");
    stopped.replace(stopped.find(R"("baseTimePlaytime":0)"), 20, R"("baseTimePlaytime":125000)");
    ASSERT_TRUE(Configure(stopped));
    EXPECT_EQ(service->GetPlayTime(99999999), 125000);
    EXPECT_EQ(BaseballScoreBoard::NextRedrawWait(service->GetPlayTime(99999999)), 55000);
}

TEST_F(BaseballScoreBoardTest, WorkerShowsTheBoardAnchoredAndWaitsForTheMinute) {
    // Play time 30.5 s at the first pass: the board shows at once and the
    // next pass is not due for another 29.5 s.
    int64_t now = 1000000 + 30500;
    // The lambda captures `now` by reference, so the assignment further down moves the service's
    // clock without another SetClock.
    service->SetClock([&] { return now; });
    service->SetConfiguration(Parse(Config()));
    ASSERT_TRUE(service->IsConfigured());
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 1; }));
    service->Stop(true);
    auto shown = output->Get();
    // One picture exactly: the next pass is far off, and stopping with true must not add a
    // display.
    ASSERT_EQ(output->Displays(), 1u);
    ASSERT_TRUE(shown[0].image);
    EXPECT_EQ(shown[0].image->GetWidth(), 400u);
    EXPECT_EQ(shown[0].image->GetHeight(), 200u);
    // Pixel 0 maps to -1 and the last pixel, 1919, to 1. With the board flush right its left edge
    // is at 1920 - 400 = 1520, which gives about 0.584.
    EXPECT_DOUBLE_EQ(shown[0].x, 2.0 * (1920 - 400) / 1919 - 1);
    EXPECT_DOUBLE_EQ(shown[0].y, 2.0 * (1080 - 200) / 1079 - 1);
    EXPECT_TRUE(Near(PixelAt(*shown[0].image, 5, 72), 0, 0, 255, 255));

    // Play time 58.5 s (its clock standing still): the next pass comes once
    // the 1.5 s to the minute are over, never before.
    now = 1000000 + 58500;
    service->Start();
    // Three displays are the one from the first run plus two from this one, so entries 1 and 2 are
    // the pair whose distance is measured.
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 3; }, 20000));
    service->Stop(true);
    shown = output->Get();
    ASSERT_GE(shown.size(), 3u);
    ASSERT_TRUE(shown[1].image && shown[2].image);
    // (The wait counts whole milliseconds: up to one of them may be short.)
    EXPECT_GE(shown[2].at - shown[1].at, std::chrono::milliseconds(1499));

    // A footer picture that cannot be read: no picture, retried every 5 s.
    output = std::make_shared<cgtest::KeepingOutput>();
    // A fresh output starts its count at zero, so the check at the end sees nothing of the earlier
    // displays.
    ServiceOverlay::SetOutput(output);
    service = std::make_shared<BaseballScoreBoard>(11, "broken", std::vector<int>{1}, 0);
    service->SetConfiguration(Parse(Config(R"(,"footerImgPath":"file:///no/such.png")")));
    service->Start();
    // Waiting for the log line makes sure a pass has really tried to draw; otherwise zero displays
    // would prove nothing.
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("ScoreBoardDrawer - cannot read footer image"); }));
    service->Stop(false);
    EXPECT_EQ(output->Displays(), 0u);
}

}  // namespace
