// The screen-sharing service: its queue keeps commands in order and only the
// newest waiting frame; the worker shows frames anchored or in fullscreen.

#include <gtest/gtest.h>

#include "../customGraphics/testHelpers.h"
#include "pipTestSupport.h"
#include "services/screenSharingOverlay.h"

namespace {

using namespace piptest;
// The queue's item kinds as QueueKinds() reports them, shortened so that the tables below read as
// sequences.
constexpr int M = ScreenSharingOverlay::kMessage, F = ScreenSharingOverlay::kFrame, C = ScreenSharingOverlay::kClosed;

class ScreenSharingTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        screen = std::make_shared<ScreenSharingOverlay>(12, "screen", std::vector<int>{1}, 0);
    }
    // The overlay is stopped and the fixture's reference dropped before the base fixture tears
    // down, so the order here matters.
    void TearDown() override {
        screen->Stop(false);
        screen.reset();
        ServiceFixture::TearDown();
    }
    // The outcome is read back through IsConfigured(). A refused text does not spoil the overlay:
    // a later valid one still configures it.
    bool Configure(const std::string& text) {
        screen->SetConfiguration(Json(text));
        return screen->IsConfigured();
    }
    // Needs at least one recorded entry, since back() on an empty vector is undefined; call it
    // only after a wait for a display.
    cgtest::Shown Last() { return output->Get().back(); }
    std::shared_ptr<ScreenSharingOverlay> screen;
};

TEST_F(ScreenSharingTest, ConfigurationNeedsEveryPlacementKey) {
    EXPECT_FALSE(Configure(R"({"width":1920,"height":1080,"coordSystem":"top_left","pos_x":0})"));
    EXPECT_TRUE(Logged("Invalid screen sharing service configuration: Member 'pos_y' is not of type int"));
    EXPECT_FALSE(Configure(R"({"width":1920,"height":"1080","coordSystem":"top_left","pos_x":0,"pos_y":0})"));
    EXPECT_TRUE(Logged("Invalid screen sharing service configuration: Member 'height' is not of type int"));
    EXPECT_TRUE(Configure(R"({"width":1920,"height":1080,"coordSystem":"top_left","pos_x":0,"pos_y":0})"));
}

// A frame replaces a waiting one only if no command or closing notice lies between them. With F,
// M, F, F the second frame queues behind the command, and the third takes the second's place,
// leaving F, M, F.
TEST_F(ScreenSharingTest, OnlyTheNewestWaitingFrameIsKeptBehindCommands) {
    struct Case {
        const char* name;
        std::vector<int> sent;
        std::vector<int> queued;
    };
    const std::vector<Case> cases = {
        {"two frames", {F, F}, {F}},
        {"command then frame", {M, F}, {M, F}},
        {"frame, command, frame", {F, M, F}, {F, M, F}},
        {"a third frame replaces the second", {F, M, F, F}, {F, M, F}},
        {"closing notice stays", {F, C, F, F}, {F, C, F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Never started, so the queue can be inspected just as the calls left it. The frames can
        // therefore be plain numbers instead of pictures.
        ScreenSharingOverlay s(12, "", {}, 0);
        int n = 0;
        for (int kind : c.sent) {
            if (kind == M) s.OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
            if (kind == F) s.OnBinaryMessage(std::to_string(n++));
            if (kind == C) s.OnConnectionClosed();
        }
        EXPECT_EQ(s.QueueKinds(), c.queued);
    }
}

TEST_F(ScreenSharingTest, ShowsFramesAnchoredOrFullscreenAndLeavesWithTheClient) {
    ASSERT_TRUE(Configure(R"({"width":1920,"height":1080,"coordSystem":"bottom_right","pos_x":10,"pos_y":10})"));
    screen->Start();
    screen->OnBinaryMessage(SolidJpeg(320, 240, kRed));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 1; }));
    // Bottom right with a margin of 10: the left edge is 1920 - 320 - 10 = 1590 and the top edge
    // 1080 - 240 - 10 = 830. Pixels 0 to 1919 map onto -1 to 1, which gives x of about 0.657.
    EXPECT_NEAR(Last().x, 2.0 * 1590 / 1919 - 1, 1e-9);
    EXPECT_NEAR(Last().y, 2.0 * 830 / 1079 - 1, 1e-9);
    EXPECT_TRUE(Near(SurfaceOf(Last().image), 100, 100, kRed));
    EXPECT_EQ(Last().image->GetWidth(), 320u);

    // A command followed at once by a frame: both handled, the command first.
    screen->OnTextMessage(Json(R"({"command":"ENABLE_FULLSCREEN"})"));
    screen->OnBinaryMessage(SolidJpeg(640, 360, kGreen));
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 2; }));
    // The corner position shows that the command took effect before the frame. Still anchored, a
    // picture 640 wide would start at 1920 - 640 - 10 = 1270, an x of about 0.32.
    EXPECT_EQ(Last().x, -1.0);
    EXPECT_EQ(Last().y, -1.0);
    EXPECT_EQ(Last().frameWidth, 1920);
    EXPECT_EQ(Last().image->GetWidth(), 640u);  // not scaled
    EXPECT_TRUE(Near(SurfaceOf(Last().image), 5, 5, kGreen));

    screen->OnTextMessage(Json(R"({"command":"DISABLE_FULLSCREEN"})"));
    screen->OnTextMessage(Json(R"({"command":"DANCE"})"));
    screen->OnTextMessage(Json(R"(["command"])"));
    screen->OnBinaryMessage("garbage");
    screen->OnBinaryMessage(SolidJpeg(320, 240, kBlue));
    // Once the blue frame is up, the commands queued ahead of it have been handled, so the log can
    // be checked without another wait.
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 3; }));
    EXPECT_NEAR(Last().x, 2.0 * 1590 / 1919 - 1, 1e-9);
    EXPECT_TRUE(Logged("ScreenSharing - unknown command received: DANCE"));
    // A client's line break cannot forge a log line.
    screen->OnTextMessage(Json(R"({"command":"JIG\nScreenSharing - forged"})"));
    // In the raw string above, \n is a JSON escape that parses to a real line break. The log must
    // hold a backslash and an n instead; the next check searches for the real break.
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("ScreenSharing - unknown command received: JIG\\nScreenSharing - forged"); }));
    EXPECT_FALSE(Logged("JIG\nScreenSharing - forged"));
    EXPECT_TRUE(Logged("unknown message received: Member 'command' is not of type string"));
    // "garbage" was replaced by the blue frame before the worker saw it, or failed alone.
    screen->OnBinaryMessage("garbage");
    ASSERT_TRUE(cgtest::waitUntil([&] { return Logged("ScreenSharing - decode image error"); }));
    EXPECT_EQ(output->Displays(), 3u);

    screen->OnConnectionClosed();
    // A removal shows up as a last entry without an image.
    ASSERT_TRUE(cgtest::waitUntil([&] { return !output->Get().back().image; }));
}

}  // namespace
