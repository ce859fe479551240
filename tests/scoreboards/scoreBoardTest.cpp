// The scoreboard service: configuration, clock and overtime, the picture's
// regions, and the worker's whole-second cadence with an injected clock.

#include "scoreTestSupport.h"
#include "services/scoreBoard.h"

namespace {

using namespace scoretest;

std::string Config(const std::string& extra = "", const std::string& scale = "1") {
    return R"({"pos_x":10,"pos_y":20,"width":1920,"height":1080,"coordSystem":"top_left","scale":)" + scale +
           R"(,"teamHomeShortname":"HOM","teamGuestShortname":"GST",)"
           R"("teamHomeBackgroundColor":"0,0,255","teamGuestBackgroundColor":"255,0,0",)"
           R"("teamHomeTextColor":"255,255,255","teamGuestTextColor":"255,255,255",)"
           R"("teamHomeImgPath":"","teamGuestImgPath":"","teamHomeCurrentScore":2,"teamGuestCurrentScore":1,)"
           R"("baseTimeTimestamp":1000000,"baseTimePlaytime":2700000,"timeIsRunning":false,)"
           R"("currentPeriod":2,"currentPeriodLength":2700000,"currentPeriodPlaytime":0)" +
           extra + "}";
}

// The text with one key's value replaced (or the key removed when value is empty).
std::string With(std::string text, const std::string& key, const std::string& value) {
    const size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return text;
    size_t end = at + key.size() + 3;
    if (text[end] == '"') end = text.find('"', end + 1) + 1;
    else end = text.find_first_of(",}", end);
    if (value.empty()) {
        const size_t from = text[at - 1] == ',' ? at - 1 : at;
        const size_t to = text[at - 1] == ',' ? end : end + 1;
        return text.erase(from, to - from);
    }
    return text.replace(at, end - at, "\"" + key + "\":" + value);
}

using ScoreBoardTest = ServiceTest<ScoreBoard>;

TEST_F(ScoreBoardTest, ConfigurationErrors) {
    ASSERT_TRUE(Configure(Config()));
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {With(Config(), "currentPeriod", ""), "Member 'currentPeriod' is not of type int"},
        {With(Config(), "timeIsRunning", "1"), "Member 'timeIsRunning' is not of type bool"},
        {With(Config(), "baseTimeTimestamp", "1.5"), "Member 'baseTimeTimestamp' is not of type int64"},
        {With(Config(), "teamHomeImgPath", ""), "Member 'teamHomeImgPath' is not of type string"},
        {With(Config(), "scale", "\"1\""), "Member 'scale' is not of type float"},
    };
    for (const auto& c : cases) ExpectRejected(c.text, "Invalid Scoreboard service configuration: ", c.error);
    // A font given as a number is the default font: no font message.
    ClearLog();
    ASSERT_TRUE(Configure(Config(R"(,"font":5)")));
    ASSERT_TRUE(DrawNow());
    EXPECT_FALSE(Logged("ScoreBoard - cannot read specified font file"));
}

TEST(ScoreBoardClock, ClockTimesAndTexts) {
    // The same board moved through time: stopped, then running into overtime.
    struct Step {
        int64_t now;
        int64_t shown, overtime;
    };
    rapidjson::Document d = Parse(With(With(Config(), "timeIsRunning", "true"), "baseTimeTimestamp", "1000000"));
    ScoreBoard board(1, "", {1}, 0);
    ASSERT_TRUE(board.ParseConfiguration(d));
    const Step steps[] = {
        {1000000, 2700000, 0},
        {1000000 + 47 * 60000, 5400000, 120000},
        {1000000 + 45 * 60000, 5400000, 0},
        {1000000 - 5000, 2695000, 0},
    };
    for (const auto& s : steps) {
        auto [shown, overtime] = board.GetClockTimes(s.now);
        EXPECT_EQ(shown, s.shown) << s.now;
        EXPECT_EQ(overtime, s.overtime) << s.now;
    }

    struct Text {
        int64_t ms;
        bool pad;
        const char* text;
    } texts[] = {{0, true, " 0:00"},       {65000, true, " 1:05"}, {754000, true, "12:34"},
                 {6000000, true, "100:00"}, {7000, false, "0:07"},  {2700000, true, "45:00"},
                 {120000, false, "2:00"},      {300000, true, " 5:00"}};
    for (const auto& t : texts) EXPECT_EQ(ScoreBoard::FormatClock(t.ms, t.pad), t.text) << t.ms;
}

TEST(ScoreBoardClock, WaitsEndOnWholeSeconds) {
    struct Case {
        int64_t now;
        int wait;
    } cases[] = {{1000000, 1000}, {1000001, 999}, {1000999, 1}, {1765432100250, 750}, {-250, 250}};
    for (const auto& c : cases) EXPECT_EQ(ScoreBoard::NextRedrawWait(c.now), c.wait) << c.now;
}

TEST_F(ScoreBoardTest, PictureRegionsAndOvertime) {
    ASSERT_TRUE(Configure(With(Config(), "timeIsRunning", "true")));
    int64_t now = 1000000;
    service->SetClock([&] { return now; });
    auto image = DrawNow();
    ASSERT_TRUE(image);
    ASSERT_EQ(image->GetWidth(), 450u);
    ASSERT_EQ(image->GetHeight(), 83u);
    EXPECT_TRUE(Near(PixelAt(*image, 2, 2), 0, 0, 0, 255));        // the dark strip
    EXPECT_TRUE(Near(PixelAt(*image, 2, 35), 0, 0, 255, 255));     // home block, left
    EXPECT_TRUE(Near(PixelAt(*image, 447, 80), 255, 0, 0, 255));   // guest block, right
    EXPECT_GT(Count(*image, 175, 0, 275, 30, 0xd2, 0xd2, 0xd2), 20);  // the grey clock
    EXPECT_EQ(Count(*image, 290, 0, 440, 30, 255, 255, 255), 0);      // no overtime yet
    EXPECT_GT(Count(*image, 30, 35, 200, 80, 255, 255, 255), 40);     // home name and score

    // 47 minutes later the clock stands at 90:00 and "+2:00" shows in white.
    now += 47 * 60000;
    image = service->Draw();
    EXPECT_GT(Count(*image, 290, 0, 440, 30, 255, 255, 255), 20);
}

TEST_F(ScoreBoardTest, ScaleAndLogos) {
    const std::string logo = dir + "/logo.png";
    WriteSolidPng(logo, 100, 100, 0, 1, 0);
    ASSERT_TRUE(Configure(With(Config("", "2"), "teamHomeImgPath", "\"file://" + logo + "\"")));
    auto image = DrawNow();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 900u);
    EXPECT_EQ(image->GetHeight(), 166u);
    // Fitted into 90 x 86: an 86 x 86 square at left 12, top 60 + (106 - 86) / 2.
    EXPECT_TRUE(Near(PixelAt(*image, 13, 71), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 97, 155), 0, 255, 0, 255));
    EXPECT_TRUE(Near(PixelAt(*image, 100, 64), 0, 0, 255, 255));

    // A logo path without "file://" fails the load and is retried later.
    ASSERT_TRUE(Configure(With(Config(), "teamGuestImgPath", "\"" + logo + "\"")));
    EXPECT_FALSE(service->LoadResources());
    EXPECT_TRUE(Logged("[ Warning ] ScoreBoard - cannot read guest team logo"));

    // Scale 0: no surface.
    ASSERT_TRUE(Configure(Config("", "0")));
    EXPECT_FALSE(service->LoadResources());
    EXPECT_TRUE(Logged("[ Error   ] ScoreBoard - cannot allocate memory for the output image"));
}

TEST_F(ScoreBoardTest, SemiTransparentColoursStayPremultipliedForTheCamera) {
    ASSERT_TRUE(Configure(With(Config(), "teamHomeBackgroundColor", "\"0,0,255,0.5\"")));
    auto image = DrawNow();
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->GetPremultiplied());
    EXPECT_TRUE(Near(PixelAt(*image, 2, 35), 0, 0, 255, 127));
}

TEST_F(ScoreBoardTest, WorkerRedrawsOnWholeSecondsOfItsClock) {
    ASSERT_TRUE(Configure(With(Config(), "timeIsRunning", "true")));
    // The service's clock runs half a second out of phase with the steady
    // clock, so redraws on its whole seconds are not the steady clock's.
    const auto origin = std::chrono::steady_clock::now();
    const int64_t base = 1700000000000LL + 500;
    auto toClock = [&](std::chrono::steady_clock::time_point t) {
        return base + std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
    };
    service->SetClock([&] { return toClock(std::chrono::steady_clock::now()); });
    service->SetConfiguration(Parse(With(Config(), "timeIsRunning", "true")));
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 4; }, 8000));
    service->Stop(false);
    const auto shown = output->Get();
    int onTheSecond = 0;
    for (size_t i = 1; i < shown.size(); i++) {
        if (!shown[i].image) continue;
        EXPECT_EQ(shown[i].image->GetWidth(), 450u);
        // Late by less than half a second: a redraw on the steady clock's
        // seconds lands half a second after the service's, later still when
        // the machine is loaded, so only lateness can move one across.
        onTheSecond += toClock(shown[i].at) % 1000 < 450;
    }
    // Scheduling may delay one redraw on a loaded machine, not all.
    EXPECT_GE(onTheSecond, 2);
    // Placed at (10, 20) of 1920 x 1080, normalised by the size minus one.
    EXPECT_DOUBLE_EQ(shown[0].x, 2.0 * 10 / 1919 - 1);
    EXPECT_DOUBLE_EQ(shown[0].y, 2.0 * 20 / 1079 - 1);
}

}  // namespace
