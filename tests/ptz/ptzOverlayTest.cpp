// The PTZ preset pictures service: configuration, and sequences driven by
// preset events injected through the event library stand-in, timed on an
// injected clock.

#include <axsdk/axevent_standin.h>
#include <gtest/gtest.h>

#include <atomic>

#include "../customGraphics/testHelpers.h"
#include "../services/testSupport.h"
#include "services/ptzOverlay.h"

namespace {

using cgtest::Parse;

// Nothing is drawn, so the picture is fully transparent; the tests tell pictures apart by their
// width alone.
void WritePng(const std::string& path, int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// Every show (picture width) and removal (0), with the injected clock's time.
class TimedOutput : public OverlayOutput {
public:
    // The clock is borrowed and read at each call, so it has to outlive every call the output can
    // receive.
    explicit TimedOutput(std::atomic<int64_t>* clock) : clock(clock) {}
    struct Call {
        int width;  // 0: removed
        int64_t at;
    };
    // Expects a picture, as the width is read from it directly. The lock lets the service report
    // from its own thread while a test reads the list.
    bool Display(const std::shared_ptr<Image>& image, unsigned, int, double, double, int, int, int,
                 unsigned) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({static_cast<int>(image->GetWidth()), clock->load()});
        return true;
    }
    // Recorded as width 0, which none of the test pictures has.
    void Remove(int) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({0, clock->load()});
    }
    // Returns a copy, so a test can walk the calls while new ones are still being added.
    std::vector<Call> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

private:
    std::atomic<int64_t>* clock;
    std::mutex mutex;
    std::vector<Call> calls;
};

class PtzOverlayTest : public cgtest::ServiceFixture {
protected:
    static void SetUpTestSuite() { testsupport::makeTestRoot(); }
    void SetUp() override {
        ServiceFixture::SetUp();
        // Each file is named after its width, the same name Img() builds, so a recorded width
        // identifies the picture shown.
        for (int w : {10, 20, 30, 40}) WritePng(dir + "/" + std::to_string(w) + ".png", w, w);
        timed = std::make_shared<TimedOutput>(&virtualMs);
        ServiceOverlay::SetOutput(timed);
    }
    // The service goes first, then the default main context is run without blocking until nothing
    // is ready, so that events still pending do not reach the next test.
    void TearDown() override {
        if (service) service->Stop(false);
        service.reset();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        ServiceFixture::TearDown();
    }
    // With the injected clock a sleep only adds its length to virtualMs and pauses for 300
    // microseconds, so seconds of showing pass quickly while the test thread still gets its turn.
    // Without it the service waits in real time and virtualMs stays 0. The sleep captures the
    // fixture, so the service must not outlive it.
    void Make(int camera, bool injectedClock) {
        service = std::make_shared<PtzOverlay>(3, "ptz", std::vector<int>{camera}, 0);
        if (injectedClock) {
            service->SetSleep([this](int ms) {
                virtualMs += ms;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            });
        }
    }
    bool Configure(const std::string& text) {
        auto document = Parse(text);
        service->SetConfiguration(document);
        return service->IsConfigured();
    }
    // One overlayList entry. The duration is in seconds: 2 keeps the picture up for 2000 ms. No
    // scale is given, which leaves it at 1.0.
    std::string Img(int width, int duration) {
        return R"({"imgPath":"file://)" + dir + "/" + std::to_string(width) +
               R"(.png","coordSystem":"top_left","pos_x":0,"pos_y":0,"duration":)" + std::to_string(duration) + "}";
    }
    // A failed assertion here leaves only this helper, not the calling test. The event reaches the
    // service when the main loop next runs, so a pumping wait has to follow.
    void Send(int channel, int token, bool on, const std::string& name) {
        GError* error = nullptr;
        ASSERT_TRUE(axevent_standin_send_preset(channel, token, on, name.c_str(), &error))
            << (error ? error->message : "");
    }
    // Runs the main loop (where events arrive) until the output saw n calls.
    bool WaitCalls(size_t n, int timeoutMs = 10000) {
        // At least n, not exactly n: a fast clock may have produced more calls by the time of the
        // check. Tests that need an exact count compare it themselves.
        return testsupport::pumpUntil([&] { return timed->Get().size() >= n; }, timeoutMs);
    }
    // Call after Configure() and before the first Send().
    void Started() {
        service->Start();
        ASSERT_TRUE(testsupport::pumpUntil([&] { return Logged("PTZOverlay - subscribe PTZ events"); }));
        // The line comes before the subscription itself; a preset sent in
        // between would reach nobody.
        ASSERT_TRUE(testsupport::pumpUntil([] { return axevent_standin_subscription_count() > 0; }));
    }

    // Atomic because the service's sleep advances it while the output and the tests read it.
    // Declared before the output that points to it, so it is destroyed after it.
    std::atomic<int64_t> virtualMs{0};
    std::shared_ptr<TimedOutput> timed;
    std::shared_ptr<PtzOverlay> service;
};

TEST_F(PtzOverlayTest, ConfigurationKeepsUsablePresetsAndEntries) {
    Make(0, false);
    EXPECT_FALSE(Configure(R"({"height":10,"ptz_positions":{}})"));
    EXPECT_TRUE(Logged("Invalid PTZ service configuration: Member 'width' is not of type int"));
    EXPECT_FALSE(Configure(R"({"width":10,"height":10,"ptz_positions":[]})"));
    EXPECT_TRUE(Logged("Invalid PTZ service configuration: Member 'ptz_positions' is not of type object"));

    // The four "bad" presets fail in turn on a number for an object, a missing loop, an integer
    // loop and an object for the list. The name "a" comes twice: its first list keeps two of four
    // entries, its second adds one, making three images. The path "x" is accepted, so files are
    // not checked at this point.
    ASSERT_TRUE(Configure(R"({"width":100,"height":50,"ptz_positions":{
        "bad1":1, "bad2":{}, "bad3":{"loop":1,"overlayList":[]}, "bad4":{"loop":true,"overlayList":{}},
        "a":{"loop":true,"overlayList":[)" + Img(10, 1) + R"(,{"imgPath":5},7,{"imgPath":"x","coordSystem":"c",
              "pos_x":1,"pos_y":2,"duration":3,"scale":0.5}],"destroyAfterPtzExit":"no"},
        "b":{"loop":false,"overlayList":[],"destroyAfterPtzExit":false},
        "a":{"loop":false,"overlayList":[)" + Img(20, 0) + R"(]}}})"));
    const auto& presets = service->GetPresets();
    ASSERT_EQ(presets.size(), 2u);
    const auto& a = presets.at("a");
    EXPECT_FALSE(a.loop);  // the last occurrence's flags, both lists
    // Neither "a" gives a usable flag, "no" being a string and the second leaving it out, so this
    // is the default.
    EXPECT_TRUE(a.destroyAfterPtzExit);
    ASSERT_EQ(a.images.size(), 3u);
    EXPECT_EQ(a.images[1].scale, 0.5);
    EXPECT_EQ(a.images[1].duration, 3);
    EXPECT_EQ(a.images[0].scale, 1.0);
    EXPECT_FALSE(presets.at("b").destroyAfterPtzExit);
    const std::string log = Log();
    size_t invalid = 0;
    // Steps one character past each hit to find the next. Only the four bad presets count;
    // rejected images inside "a" are logged with a different message.
    for (size_t p = 0; (p = log.find("PTZOverlay - invalid PTZ position", p)) != std::string::npos; ++p) ++invalid;
    EXPECT_EQ(invalid, 4u);
    EXPECT_NE(log.find("Invalid PTZ image configuration: Member 'imgPath' is not of type string"), std::string::npos);

    // A failing configuration later keeps the table but leaves the service unconfigured.
    EXPECT_FALSE(Configure(R"({"width":"1","height":10,"ptz_positions":{}})"));
    EXPECT_EQ(service->GetPresets().size(), 2u);
}

TEST_F(PtzOverlayTest, ASequenceThatEndsIsRemovedAfterItsLastDuration) {
    Make(0, true);
    ASSERT_TRUE(Configure(R"({"width":100,"height":50,"ptz_positions":{
        "door":{"loop":false,"overlayList":[)" + Img(10, 2) + "," + Img(20, 3) + R"(]}}})"));
    Started();
    // Camera 0 listens to PTZ channel 1.
    Send(1, 4, true, "door");
    ASSERT_TRUE(WaitCalls(3));
    const auto calls = timed->Get();
    EXPECT_EQ(calls[0].width, 10);
    EXPECT_EQ(calls[1].width, 20);
    // Exact equality holds because the injected clock moves only by the lengths the service asks
    // to sleep: shown at t, replaced at t + 2000, removed at t + 5000.
    EXPECT_EQ(calls[1].at - calls[0].at, 2000);
    EXPECT_EQ(calls[2].width, 0);
    EXPECT_EQ(calls[2].at - calls[1].at, 3000);
    EXPECT_TRUE(Logged("PTZOverlay - PTZ, preset: 4, name: door, onPosition: 1"));
    EXPECT_TRUE(Logged("PTZOverlay - last image for door"));
    // The sequence has ended but no exit event was sent, so the preset is still the current one.
    EXPECT_EQ(service->GetCurrentPreset(), "door");
}

// A duration past 2^31 milliseconds is still a wait of that length, not one
// that overflows and returns at once.
TEST_F(PtzOverlayTest, ADurationOfWeeksIsWaitedOut) {
    Make(0, true);
    // 3000000 s are 3000000000 ms, above the int limit of 2147483647; wrapped to 32 bits that
    // would be -1294967296. The sleep takes an int, so such a wait has to be made in several
    // pieces.
    ASSERT_TRUE(Configure(R"({"width":100,"height":50,"ptz_positions":{
        "gate":{"loop":true,"overlayList":[)" + Img(10, 3000000) + "," + Img(20, 1) + R"(]}}})"));
    Started();
    Send(1, 4, true, "gate");
    ASSERT_TRUE(WaitCalls(1));
    const int64_t shownAt = timed->Get()[0].at;
    // A minute on the injected clock passes with the first picture still up.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return virtualMs.load() >= shownAt + 60000; }, 30000));
    const auto calls = timed->Get();
    ASSERT_EQ(calls.size(), 1u) << "next picture after " << calls.back().at - shownAt << " ms";
    EXPECT_EQ(calls[0].width, 10);
}

TEST_F(PtzOverlayTest, ALoopRepeatsUntilThePresetIsLeft) {
    Make(0, true);
    ASSERT_TRUE(Configure(R"({"width":100,"height":50,"ptz_positions":{
        "yard":{"loop":true,"destroyAfterPtzExit":true,"overlayList":[)" + Img(10, 1) + "," + Img(20, 1) +
                          R"(]}}})"));
    Started();
    Send(1, 2, true, "yard");
    ASSERT_TRUE(WaitCalls(5));
    auto calls = timed->Get();
    // The step from 20 back to 10 also takes 1000 ms, so a new round starts without a gap or a
    // removal in between.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[i].width, i % 2 == 0 ? 10 : 20) << i;
        if (i > 0) {
            EXPECT_EQ(calls[i].at - calls[i - 1].at, 1000) << i;
        }
    }
    Send(1, 2, false, "yard");
    // The loop may show further pictures before the exit event arrives, so the wait looks for a
    // final removal instead of a number of calls.
    ASSERT_TRUE(testsupport::pumpUntil([&] {
        auto now = timed->Get();
        return now.back().width == 0;
    }));
    EXPECT_EQ(service->GetCurrentPreset(), "");
    const size_t after = timed->Get().size();
    // Nothing follows a removal: give the clock time to run.
    const int64_t until = virtualMs.load() + 5000;
    // Five seconds would fit five more pictures of a running loop. The result is ignored on
    // purpose: with nobody sleeping the clock stands still, and the wait then ends by its 3 s
    // timeout.
    testsupport::pumpUntil([&] { return virtualMs.load() > until; }, 3000);
    EXPECT_EQ(timed->Get().size(), after);
}

TEST_F(PtzOverlayTest, APresetChangeEndsThePreviousSequence) {
    Make(1, false);  // camera 1 follows PTZ channel 2
    // The 30 s durations run in real time and exceed the 10 s limit of WaitCalls(), so the calls
    // seen come from events, not from a picture running out.
    ASSERT_TRUE(Configure(R"({"width":100,"height":50,"ptz_positions":{
        "a":{"loop":true,"destroyAfterPtzExit":false,"overlayList":[)" + Img(10, 30) + "," + Img(20, 30) + R"(]},
        "b":{"loop":false,"overlayList":[)" + Img(30, 30) + "," + Img(40, 30) + R"(]}}})"));
    Started();
    Send(1, 1, true, "b");  // another channel: ignored
    Send(2, -1, true, "b");  // no preset
    Send(2, 5, true, "");
    Send(2, 1, true, "a");
    ASSERT_TRUE(WaitCalls(1));
    Send(2, 2, true, "b");
    ASSERT_TRUE(WaitCalls(2));
    Send(2, 1, false, "a");  // not the current preset: nothing
    Send(2, 2, false, "b");
    ASSERT_TRUE(WaitCalls(3));
    const auto calls = timed->Get();
    // The change from "a" to "b" goes straight from picture 10 to 30 with no removal between. The
    // one removal belongs to leaving "b", which does not set destroyAfterPtzExit and so gets the
    // default.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].width, 10);
    EXPECT_EQ(calls[1].width, 30);
    EXPECT_EQ(calls[2].width, 0);
    EXPECT_TRUE(Logged("PTZOverlay - preset name not found"));
    EXPECT_FALSE(Logged("preset: -1"));
    // Leaving a preset that keeps its picture removes nothing.
    Send(2, 1, true, "a");
    ASSERT_TRUE(WaitCalls(4));
    Send(2, 1, false, "a");
    // A removal that must not happen cannot be waited for, so the exit's log line marks when to
    // check that the count is still four.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return Logged("destroy image action. Preset: a"); }));
    EXPECT_EQ(timed->Get().size(), 4u);
}

}  // namespace
