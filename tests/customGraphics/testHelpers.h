#pragma once

// Shared pieces of the custom graphics and images tests: an overlay output
// that keeps every picture shown, a log file to read back, and waits.

#include <cairo.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/serviceOverlay.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"

namespace cgtest {

// A service configuration document; a text that is no JSON fails the test.
inline rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    document.Parse(text.c_str());
    EXPECT_FALSE(document.HasParseError()) << text;
    return document;
}

struct Shown {
    std::shared_ptr<Image> image;  // null for a removal
    double x = 0, y = 0;
    int frameWidth = 0, frameHeight = 0;
    std::chrono::steady_clock::time_point at;
};

class KeepingOutput : public OverlayOutput {
public:
    bool Display(const std::shared_ptr<Image>& image, unsigned, int, double x, double y, int frameWidth,
                 int frameHeight, int, unsigned) override {
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back({image, x, y, frameWidth, frameHeight, std::chrono::steady_clock::now()});
        return true;
    }
    void Remove(int) override {
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back({nullptr, 0, 0, 0, 0, std::chrono::steady_clock::now()});
    }
    std::vector<Shown> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }
    size_t Displays() {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& s : shown) n += s.image != nullptr;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<Shown> shown;
};

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A temporary folder with a log file; the output keeps every shown picture.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-cg-XXXXXX";
        // Never a shared folder in its place: TearDown removes the whole tree.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        logPath = dir + "/log.txt";
        Logger::SetConsoleOutput(false);
        Logger::SetLevel(Logger::Debug);
        Logger::SetLogFile(logPath);
        output = std::make_shared<KeepingOutput>();
        ServiceOverlay::SetOutput(output);
    }
    void TearDown() override {
        ServiceOverlay::SetOutput(nullptr);
        Logger::SetLogFile("");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Log() {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    // How often the text occurs in the log.
    size_t LogLines(const std::string& text) {
        const std::string log = Log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    void ClearLog() { std::ofstream(logPath, std::ios::trunc); }

    std::string dir;
    std::string logPath;
    std::shared_ptr<KeepingOutput> output;
};

// Straight colour of one pixel of an ARGB32 surface.
struct Pixel {
    int r, g, b, a;
};
inline Pixel PixelAt(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    uint32_t word = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    int a = word >> 24;
    auto un = [a](uint32_t c) { return a == 0 ? 0 : static_cast<int>((c * 255 + a / 2) / a); };
    return {un((word >> 16) & 0xff), un((word >> 8) & 0xff), un(word & 0xff), a};
}

// Pixels in the rectangle whose colour is near (r, g, b) with full alpha.
inline int CountColor(cairo_surface_t* surface, int x0, int y0, int x1, int y1, int r, int g, int b) {
    int n = 0;
    const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    for (int y = std::max(0, y0); y < std::min(h, y1); y++)
        for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
            Pixel p = PixelAt(surface, x, y);
            if (p.a > 250 && std::abs(p.r - r) < 40 && std::abs(p.g - g) < 40 && std::abs(p.b - b) < 40) n++;
        }
    return n;
}

// A font every Debian host with the build dependencies has.
inline std::string TestFont() {
    for (const char* path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

}  // namespace cgtest
