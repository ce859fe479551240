#include <gtest/gtest.h>

#include <cmath>

#include "testSupport.h"

namespace {

using testsupport::makeImage;
using testsupport::OutputFixture;
using testsupport::waitUntil;

class ServiceOverlayTest : public OutputFixture {};

TEST_F(ServiceOverlayTest, IdsAreConsecutivePerCameraAndNeverReused) {
    ServiceOverlay first({0, 2}, 1);
    ServiceOverlay second({0}, 1);
    const auto& a = first.GetOverlayIds();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1], a[0] + 1);
    ASSERT_EQ(second.GetOverlayIds().size(), 1u);
    EXPECT_GT(second.GetOverlayIds()[0], a[1]);
}

TEST_F(ServiceOverlayTest, StillPictureIsShownOnEveryCameraAtOnce) {
    ServiceOverlay slot({0, 2}, 7);
    auto image = makeImage(1, 0);
    slot.Show(image, 1920, 1080, -0.5, 0.25);
    auto calls = output->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].camera, 0);
    EXPECT_EQ(calls[1].camera, 2);
    EXPECT_EQ(calls[0].overlayId, slot.GetOverlayIds()[0]);
    EXPECT_EQ(calls[1].overlayId, slot.GetOverlayIds()[1]);
    EXPECT_EQ(calls[0].zIndex, 7u);
    EXPECT_DOUBLE_EQ(calls[0].x, -0.5);
    EXPECT_DOUBLE_EQ(calls[0].y, 0.25);
}

TEST_F(ServiceOverlayTest, NonFinitePositionsReachTheCameraAsEdges) {
    ServiceOverlay slot({0}, 0);
    slot.Show(makeImage(1, 0), 1, 1, NAN, INFINITY);
    auto calls = output->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_DOUBLE_EQ(calls[0].x, -1.0);
    EXPECT_DOUBLE_EQ(calls[0].y, 1.0);
}

TEST_F(ServiceOverlayTest, ThreeQuickAnimationsLeaveOnlyTheNewestPlaying) {
    ServiceOverlay slot({0}, 0);
    auto first = makeImage(3, 30);
    auto second = makeImage(3, 30);
    auto third = makeImage(3, 30);
    slot.Show(first, 100, 100, 0, 0);
    slot.Show(second, 100, 100, 0, 0);
    slot.Show(third, 100, 100, 0, 0);
    // The newest picture cycles through all of its frames ...
    ASSERT_TRUE(waitUntil([&] { return output->CountDisplays(third.get()) >= 4; }));
    auto calls = output->Calls();
    size_t firstOfThird = 0;
    while (calls[firstOfThird].image != third.get()) {
        ++firstOfThird;
    }
    // ... and nothing else is displayed once it plays.
    for (size_t i = firstOfThird; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].image, third.get());
    }
    EXPECT_EQ(calls.back().frame, (calls.size() - 1 - firstOfThird) % 3);
    slot.Hide();
}

TEST_F(ServiceOverlayTest, StillPictureStopsTheAnimationAndStays) {
    ServiceOverlay slot({0}, 0);
    auto animated = makeImage(2, 5);
    auto still = makeImage(1, 0);
    slot.Show(animated, 100, 100, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return output->CountDisplays(animated.get()) >= 2; }));
    slot.Show(still, 100, 100, 0, 0);
    EXPECT_EQ(output->LiveDrawingThreads(), 0);  // the animator is gone: nothing more can come
    auto calls = output->Calls();
    EXPECT_EQ(calls.back().image, still.get());
}

TEST_F(ServiceOverlayTest, HideStopsTheAnimationAndRemovesFromEveryCamera) {
    ServiceOverlay slot({1, 3}, 0);
    auto animated = makeImage(2, 5);
    slot.Show(animated, 100, 100, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return output->CountDisplays(animated.get()) >= 4; }));
    slot.Hide();
    auto calls = output->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_FALSE(calls[calls.size() - 2].display);
    EXPECT_FALSE(calls.back().display);
    EXPECT_EQ(calls[calls.size() - 2].overlayId, slot.GetOverlayIds()[0]);
    EXPECT_EQ(calls.back().overlayId, slot.GetOverlayIds()[1]);
    EXPECT_EQ(output->LiveDrawingThreads(), 0);  // nothing more can come
    output->Clear();
    slot.Show(makeImage(1, 0), 100, 100, 0, 0);  // same ids again
    calls = output->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].overlayId, slot.GetOverlayIds()[0]);
}

TEST_F(ServiceOverlayTest, ZeroDelayFramesPlayWithoutSleeping) {
    ServiceOverlay slot({0}, 0);
    auto animated = makeImage(4, 0);
    slot.Show(animated, 100, 100, 0, 0);
    ASSERT_TRUE(waitUntil([&] { return output->CountDisplays(animated.get()) >= 200; }));
    slot.Hide();
}

}  // namespace
