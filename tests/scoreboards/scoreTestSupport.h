#pragma once

// Shared pieces of the score picture tests: the service fixture of the
// custom graphics tests, pixels of a Skia picture, pictures and fonts in a
// temporary package root.

#include <cairo.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../customGraphics/testHelpers.h"
#include "../support/cameraPicture.h"
#include <set>
#include "skia/skia.h"
#include "utils/overlay/image.h"

namespace scoretest {

using cgtest::Parse;

// Straight (un-premultiplied) colour of one pixel of a picture's Skia frame.
struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
};
inline Rgba PixelAt(const Image& image, int x, int y) {
    sk_sp<SkImage> frame = image.GetSkiaFrame(0).first;
    SkPixmap pixmap;
    if (!frame || !frame->peekPixels(&pixmap) || x < 0 || y < 0 || x >= frame->width() || y >= frame->height()) {
        ADD_FAILURE() << "no pixel at " << x << "," << y;
        return {};
    }
    const unsigned char* p = static_cast<const unsigned char*>(pixmap.addr()) + y * pixmap.rowBytes() + x * 4;
    const int a = p[3];
    auto un = [a](int c) { return a == 0 ? 0 : (c * 255 + a / 2) / a; };
    return {un(p[2]), un(p[1]), un(p[0]), a};
}

inline bool Near(const Rgba& p, int r, int g, int b, int a, int tolerance = 3) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance &&
           std::abs(p.a - a) <= tolerance;
}

// Pixels in [x0, x1) x [y0, y1) near the opaque colour (r, g, b).
inline int Count(const Image& image, int x0, int y0, int x1, int y1, int r, int g, int b) {
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            Rgba p = PixelAt(image, x, y);
            n += p.a > 240 && std::abs(p.r - r) < 40 && std::abs(p.g - g) < 40 && std::abs(p.b - b) < 40;
        }
    return n;
}

// Rows [top, bottom) that hold pixels near (r, g, b) within [x0, x1) x [y0, y1); {-1, -1} for none.
inline std::pair<int, int> InkRows(const Image& image, int x0, int y0, int x1, int y1, int r, int g, int b) {
    int top = -1, bottom = -1;
    for (int y = y0; y < y1; y++)
        if (Count(image, x0, y, x1, y + 1, r, g, b) > 0) {
            if (top < 0) top = y;
            bottom = y + 1;
        }
    return {top, bottom};
}

using qvtest::WriteSolidPng;

// Makes `dir` the package root (QUILLVISTA_ROOT) with the package fonts
// linked to the test font; `withFonts` false leaves tools/fonts/ empty.
inline void MakePackageRoot(const std::string& dir, bool withFonts = true) {
    const std::string fonts = dir + "/usr/local/packages/quillvista/tools/fonts/";
    std::filesystem::create_directories(fonts);
    if (withFonts) {
        for (const char* name : {"Roboto-Regular.ttf", "RobotoMono-Medium.ttf", "Play-Bold.ttf", "DS-DIGIB.ttf"}) {
            std::filesystem::copy_file(cgtest::TestFont(), fonts + name);
        }
    }
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
}

class ScoreFixture : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        if (cgtest::TestFont().empty()) FAIL() << "no test font (fonts-dejavu-core)";
        MakePackageRoot(dir);
    }
    void TearDown() override {
        unsetenv("QUILLVISTA_ROOT");
        ServiceFixture::TearDown();
    }
};

// One service of type T (constructed from id, name, cameras, z-index) in
// the score fixture, stopped again at the end.
template <class T>
class ServiceTest : public ScoreFixture {
protected:
    void SetUp() override {
        ScoreFixture::SetUp();
        service = std::make_shared<T>(1, "score", std::vector<int>{1}, 0);
    }
    void TearDown() override {
        if (service) service->Stop(false);
        service.reset();
        ScoreFixture::TearDown();
    }
    bool Configure(const std::string& text) {
        auto document = Parse(text);
        return service->ParseConfiguration(document);
    }
    // The document is refused with `prefix` + `error` in the log.
    void ExpectRejected(const std::string& text, const std::string& prefix, const std::string& error) {
        ClearLog();
        EXPECT_FALSE(Configure(text)) << text;
        EXPECT_TRUE(Logged("[ Error   ] " + prefix + error)) << Log();
    }
    // One pass of a resource-loading service's worker, without showing.
    std::shared_ptr<Image> DrawNow() {
        if (!service->HasSurface() && !service->LoadResources()) return nullptr;
        return service->Draw();
    }
    std::shared_ptr<T> service;
};

}  // namespace scoretest
