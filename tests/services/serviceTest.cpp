#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "testSupport.h"

namespace {

using testsupport::makeImage;
using testsupport::OutputFixture;
using testsupport::TestService;
using testsupport::waitUntil;

rapidjson::Document json(const char* text) {
    rapidjson::Document d;
    d.Parse(text);
    return d;
}

long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(ServiceTables, TypeWords) {
    struct Case {
        const char* word;
        int code;
    } cases[] = {
        {"accuweather", 0}, {"ptz", 1}, {"custom", 2}, {"images", 2}, {"scripter", 3}, {"pip", 4},
        {"web_camera", 4}, {"infoticker", 5}, {"ptzCompass", 6}, {"textAndBackground", 7},
        {"customGraphics", 7}, {"scoreBoard", 8}, {"scoreOverview", 9}, {"baseballScoreBoard", 10},
        {"dugoroBaseballWidgets", 11}, {"screenSharing", 12}, {"Images", 13}, {"", 13}, {"ptzcompass", 13},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serviceTypeFromName(c.word), c.code) << c.word;
    }
}

TEST(ServiceTables, AnchorWords) {
    const char* words[] = {"top_left", "top_right", "bottom_left", "bottom_right", "left",
                           "right", "top", "bottom", "center"};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(anchorFromName(words[i]), i) << words[i];
    }
    EXPECT_EQ(anchorFromName(""), 0);
    EXPECT_EQ(anchorFromName("Center"), 0);
}

TEST(ServiceTables, AnchorPositions) {
    struct Case {
        int anchor, x, y, w, h, W, H, left, top;
    } cases[] = {
        {8, 0, 0, 101, 51, 1920, 1080, 910, 515},
        {3, 10, 20, 101, 51, 1920, 1080, 1809, 1009},
        {9, 10, 20, 101, 51, 1920, 1080, 0, 0},
        {0, 10, 20, 101, 51, 1920, 1080, 10, 20},
        {1, 10, 20, 100, 50, 1920, 1080, 1810, 20},
        {2, 10, 20, 100, 50, 1920, 1080, 10, 1010},
        {4, 10, 20, 100, 51, 1920, 1080, 10, 535},
        {5, 10, 20, 100, 50, 1920, 1080, 1810, 535},
        {6, 10, 20, 101, 50, 1920, 1080, 920, 20},
        {7, 10, 20, 101, 50, 1920, 1080, 920, 1010},
        {8, 0, 0, 101, 51, 1919, 1079, 909, 514},  // each half truncated on its own
    };
    for (const Case& c : cases) {
        auto [left, top] = computeAnchorPosition(c.anchor, c.x, c.y, c.w, c.h, c.W, c.H);
        EXPECT_EQ(left, c.left) << c.anchor;
        EXPECT_EQ(top, c.top) << c.anchor;
    }
}

TEST(ServiceTables, NormalizedPositionsNeverNaN) {
    struct Case {
        double pixel;
        int size;
        bool minusOne;
        double expected;
    } cases[] = {
        {960, 1920, false, 0.0},
        {0, 1920, true, -1.0},
        {1919, 1920, true, 1.0},
        {1590, 1920, true, 2.0 * 1590 / 1919 - 1},
        {5000, 1920, false, 1.0},  // clamped
        {-10, 1920, false, -1.0},
        {0, 1, true, -1.0},        // degenerate frames
        {5, 1, true, -1.0},
        {0, 0, false, -1.0},
        {0, 0, true, -1.0},
        {3, -4, false, -1.0},
        {NAN, 1080, false, -1.0},
    };
    for (const Case& c : cases) {
        const double v = normalizePosition(c.pixel, c.size, c.minusOne);
        EXPECT_FALSE(std::isnan(v));
        EXPECT_DOUBLE_EQ(v, c.expected) << c.pixel << " / " << c.size;
    }
}

class ServiceTest : public OutputFixture {};

TEST_F(ServiceTest, SameConfigurationTwiceChangesNothing) {
    TestService s(1, "a", {0}, 0);
    auto config = json(R"({"text":"x","automationType":"schedule"})");
    s.SetConfiguration(config);
    s.SetConfiguration(config);
    EXPECT_EQ(s.parses.load(), 1);
    EXPECT_TRUE(s.IsConfigured());
    EXPECT_EQ(s.GetLastConfiguration(), R"({"text":"x","automationType":"schedule"})");
    EXPECT_FALSE(s.IsRunning());  // the scheduler starts it, not the configuration
}

TEST_F(ServiceTest, ChangedConfigurationRestartsTheWorkerAndKeepsOverlays) {
    TestService s(1, "a", {0, 1}, 3);
    s.imageToShow = makeImage(1, 0);
    s.SetConfiguration(json(R"({"v":1})"));
    s.Start();
    ASSERT_TRUE(waitUntil([&] { return output->Calls().size() == 2; }));
    s.SetConfiguration(json(R"({"v":2})"));
    EXPECT_TRUE(s.IsRunning());
    ASSERT_TRUE(waitUntil([&] { return s.runs.load() == 2; }));
    for (const auto& call : output->Calls()) {
        EXPECT_TRUE(call.display) << "overlay removed during a restart";
    }
    s.Stop(false);
}

TEST_F(ServiceTest, RejectedConfigurationStopsAndRemovesOverlays) {
    TestService s(1, "a", {0}, 0);
    s.imageToShow = makeImage(1, 0);
    s.SetConfiguration(json(R"({"v":1})"));
    s.Start();
    ASSERT_TRUE(waitUntil([&] { return output->Calls().size() == 1; }));
    s.SetConfiguration(json(R"({"reject":true})"));
    EXPECT_FALSE(s.IsRunning());
    EXPECT_FALSE(s.IsConfigured());
    auto calls = output->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].display);
    s.Start();
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(s.runs.load(), 1);
}

TEST_F(ServiceTest, WorkerStopsWithinItsWaitSlices) {
    TestService s(1, "a", {0}, 0);
    s.SetConfiguration(json("{}"));
    s.Start();
    ASSERT_TRUE(waitUntil([&] { return s.runs.load() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    s.Stop(true);
    // The worker is in a wait of 60 s: the stop cuts it at the next 20 ms
    // slice, far inside this bound however loaded the machine.
    EXPECT_LT(elapsedMs(start), 20000);
    EXPECT_FALSE(s.IsRunning());
}

TEST_F(ServiceTest, WakeCutsTheWaitShort) {
    TestService s(1, "a", {0}, 0);
    s.SetConfiguration(json("{}"));
    s.Start();
    ASSERT_TRUE(waitUntil([&] { return s.runs.load() == 1; }));
    s.SetWake();
    ASSERT_TRUE(waitUntil([&] { return s.wakes.load() == 1; }, 20000));  // the worker waits 60 s unwoken
    s.Stop(false);
}

TEST_F(ServiceTest, WaitForReturnValues) {
    TestService s(1, "a", {0}, 0);
    EXPECT_EQ(s.WaitFor(0), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.WaitFor(150), 1);
    EXPECT_GE(elapsedMs(start), 149);
    int calls = 0;
    EXPECT_EQ(s.WaitFor(10000, [&](double limit) { return ++calls >= limit; }, 3.0), 0);
    EXPECT_EQ(calls, 3);
    s.SetWake();
    EXPECT_EQ(s.WaitFor(10000), 0);
    EXPECT_EQ(s.WaitFor(0), 0);
    s.ClearWake();
    s.RequestStop();
    EXPECT_EQ(s.WaitFor(10000), 0);
}

TEST_F(ServiceTest, RemoveImageOfAnUnusedSlotDoesNothing) {
    TestService s(1, "a", {0}, 0);
    s.RemoveImage(0);
    s.RemoveImage(5);
    EXPECT_TRUE(output->Calls().empty());
}

TEST_F(ServiceTest, SlotsGrowAndKeepTheirIds) {
    TestService s(1, "a", {0}, 4);
    auto image = makeImage(1, 0);
    s.ShowImageInSlot(2, image, 100, 100, 0.5, 0.5);
    s.ShowImage(image, 100, 100, 0.0, 0.0);
    auto calls = output->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].zIndex, 4u);
    EXPECT_NE(calls[0].overlayId, calls[1].overlayId);
    s.RemoveImage(2);
    s.ShowImageInSlot(2, image, 100, 100, 0.5, 0.5);
    calls = output->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[2].display);
    EXPECT_EQ(calls[2].overlayId, calls[0].overlayId);
    EXPECT_EQ(calls[3].overlayId, calls[0].overlayId);
}

// The drawing API shows on a passive service from its own thread while the
// main loop stops it: afterwards no overlay of the service may stay shown.
TEST_F(ServiceTest, ShowsRacingStopLeaveNoOverlayBehind) {
    output->displayDelayMs = 1;
    auto still = makeImage(1, 0);
    auto animated = makeImage(3, 1);
    for (int round = 0; round < 20; ++round) {
        TestService s(1, "a", {0, 1}, 0);
        s.SetConfiguration(json("{}"));
        s.Start();
        std::atomic<bool> done{false};
        std::thread shower([&] {
            for (int i = 0; !done.load(); ++i) {
                s.ShowImageInSlot(i % 2, i % 3 == 0 ? animated : still, 100, 100, 0, 0);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        s.Stop(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // late shows after the stop
        done.store(true);
        shower.join();
        std::map<int, bool> shown;
        for (const auto& call : output->Calls()) {
            shown[call.overlayId] = call.display;
        }
        for (const auto& [id, isShown] : shown) {
            EXPECT_FALSE(isShown) << "round " << round << ": overlay " << id << " left on the camera";
        }
        output->Clear();
    }
}

}  // namespace
