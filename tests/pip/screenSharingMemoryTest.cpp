// Screen sharing with pictures of the largest size decoded here: the memory
// they take goes once shown. Resident memory is measured, so the suite stays
// out of the sanitizer run, whose quarantine keeps freed memory resident.

#include <gtest/gtest.h>

#include <atomic>

#include "../customGraphics/testHelpers.h"
#include "pipTestSupport.h"
#include "services/screenSharingOverlay.h"
#include "services/serviceOverlay.h"

namespace {

using namespace piptest;

class ScreenSharingMemoryTest : public cgtest::ServiceFixture {
protected:
    void TearDown() override {
        if (screen) screen->Stop(false);
        screen.reset();
        ServiceFixture::TearDown();
    }
    bool Configure(const std::string& text) {
        screen->SetConfiguration(Json(text));
        return screen->IsConfigured();
    }
    std::shared_ptr<ScreenSharingOverlay> screen;
};

// Counts what is shown without keeping it, as the camera's overlay service
// takes a copy of the pixels.
class CountingOutput : public OverlayOutput {
public:
    bool Display(const std::shared_ptr<Image>& image, unsigned, int, double, double, int, int, int,
                 unsigned) override {
        if (image) shown++;
        return true;
    }
    void Remove(int) override { removed++; }
    std::atomic<int> shown{0};
    std::atomic<int> removed{0};
};

// Frames of the largest size decoded here: what the picture takes goes once
// it has been shown, and nothing stays after the client has left.
TEST_F(ScreenSharingMemoryTest, ALargePictureLeavesNoMemoryBehind) {
    const std::string big = SolidJpeg(8192, 8192, kRed);
    auto counting = std::make_shared<CountingOutput>();
    ServiceOverlay::SetOutput(counting);
    screen = std::make_shared<ScreenSharingOverlay>(12, "screen", std::vector<int>{1}, 0);
    ASSERT_TRUE(Configure(R"({"width":1920,"height":1080,"coordSystem":"top_left","pos_x":0,"pos_y":0})"));
    screen->Start();
    const long before = qvtest::StatusKiB("VmRSS");
    for (int i = 1; i <= 3; ++i) {
        screen->OnBinaryMessage(big);
        ASSERT_TRUE(cgtest::waitUntil([&] { return counting->shown == i; }, 60000));
    }
    // The worker is done with an item once it has taken the next one.
    auto settled = [&] {
        screen->OnTextMessage(Json(R"({"command":"DISABLE_FULLSCREEN"})"));
        return cgtest::waitUntil([&] { return screen->QueueSize() == 0; }, 60000);
    };
    ASSERT_TRUE(settled());
    const long shown = qvtest::StatusKiB("VmRSS");
    screen->OnConnectionClosed();
    ASSERT_TRUE(settled());
    EXPECT_GT(counting->removed, 0);
    const long left = qvtest::StatusKiB("VmRSS");
    std::cout << "[ figures  ] 8192 x 8192 frames: RSS " << before / 1024 << " MiB before, " << shown / 1024
              << " MiB once shown, " << left / 1024 << " MiB after the client left" << std::endl;
    // A picture of this size is 256 MiB of pixels.
    EXPECT_LT((shown - before) / 1024, 64);
    EXPECT_LT((left - before) / 1024, 64);
}

}  // namespace
