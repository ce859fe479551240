#pragma once

#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/service.h"
#include "services/serviceOverlay.h"
#include "utils/overlay/image.h"

namespace testsupport {

// Every call the overlay slots make, in order.
class RecordingOutput : public OverlayOutput {
public:
    struct Call {
        bool display = false;  // false: remove
        const Image* image = nullptr;
        unsigned frame = 0;
        int camera = 0;
        double x = 0;
        double y = 0;
        int overlayId = 0;
        unsigned zIndex = 0;
    };

    bool Display(const std::shared_ptr<Image>& image, unsigned frameIndex, int camera, double x, double y, int,
                 int, int overlayId, unsigned zIndex) override {
        if (displayDelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(displayDelayMs));
        }
        countDrawingThread();
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Call{true, image.get(), frameIndex, camera, x, y, overlayId, zIndex});
        return true;
    }
    void Remove(int overlayId) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Call{false, nullptr, 0, 0, 0, 0, overlayId, 0});
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    size_t CountDisplays(const Image* image) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Call& c : calls) {
            n += c.display && c.image == image;
        }
        return n;
    }

    // Threads other than the test's that have drawn and not yet ended. A
    // slot's animator counts until its thread is gone: 0 right after a call
    // means no frame of it can come any more, however slow the host.
    int LiveDrawingThreads() const { return liveThreads->load(); }

    std::atomic<int> displayDelayMs{0};

private:
    void countDrawingThread() {
        // Released when the drawing thread ends, before a join of it returns.
        struct Token {
            std::shared_ptr<std::atomic<int>> live;
            ~Token() {
                if (live) --*live;
            }
        };
        thread_local Token token;
        if (std::this_thread::get_id() == testThread || token.live) return;
        token.live = liveThreads;
        ++*liveThreads;
    }

    const std::thread::id testThread = std::this_thread::get_id();
    const std::shared_ptr<std::atomic<int>> liveThreads = std::make_shared<std::atomic<int>>(0);
    std::mutex mutex;
    std::vector<Call> calls;
};

// Installs a recorder as the output of every slot made during the test.
class OutputFixture : public ::testing::Test {
protected:
    void SetUp() override {
        output = std::make_shared<RecordingOutput>();
        ServiceOverlay::SetOutput(output);
    }
    void TearDown() override { ServiceOverlay::SetOutput(nullptr); }
    std::shared_ptr<RecordingOutput> output;
};

// An image of `frames` small cairo frames, each shown `delayMs`.
inline std::shared_ptr<Image> makeImage(int frames, uint32_t delayMs) {
    auto data = std::make_shared<ImageDataCairo>();
    for (int i = 0; i < frames; ++i) {
        data->AddFrame(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4), delayMs);
    }
    auto image = std::make_shared<Image>();
    image->SetImageDataCairo(data);
    return image;
}

// Polls until the condition holds; generous limits for a loaded machine.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Runs the default main context until the condition holds.
inline bool pumpUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A service whose configuration reader and worker tests can steer.
class TestService : public Service {
public:
    TestService(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex,
                int type = kServiceImages)
        : Service(id, customName, type, cameras, zIndex) {}
    ~TestService() override { Stop(false); }

    bool ParseConfiguration(const rapidjson::Value& config) override {
        parses.fetch_add(1);
        auto it = config.FindMember("reject");
        return !(it != config.MemberEnd() && it->value.IsTrue());
    }
    void Run() override {
        runs.fetch_add(1);
        if (imageToShow) {
            ShowImage(imageToShow, 1920, 1080, 0.0, 0.0);
        }
        while (!IsStopRequested()) {
            WaitFor(60000);
            if (IsWakeSet()) {
                ClearWake();
                wakes.fetch_add(1);
            }
        }
    }

    std::atomic<int> parses{0};
    std::atomic<int> runs{0};
    std::atomic<int> wakes{0};
    std::shared_ptr<Image> imageToShow;
};

// A root folder of its own for the test process (the event socket lives
// there), removed when the process ends.
inline std::string makeTestRoot() {
    struct MadeRoots {
        std::vector<std::string> paths;
        ~MadeRoots() {
            std::error_code ec;
            for (const auto& path : paths) std::filesystem::remove_all(path, ec);
        }
    };
    static MadeRoots made;
    char pattern[] = "/tmp/qv-services-XXXXXX";
    const char* dir = mkdtemp(pattern);
    std::string root = dir != nullptr ? dir : "/tmp";
    if (dir != nullptr) made.paths.push_back(root);
    setenv("QUILLVISTA_ROOT", root.c_str(), 1);
    return root;
}

}  // namespace testsupport
