#pragma once

// Pictures for the picture-in-picture and screen-sharing tests: JPEG frames of
// known colours, and the pixels of what a service showed.

#include <cairo.h>
#include <rapidjson/document.h>
#include <turbojpeg.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../customGraphics/testHelpers.h"
#include "../support/peakMemory.h"

#include "skia/skia.h"
#include "utils/overlay/image.h"

namespace piptest {

struct Rgb {
    int r, g, b;
};

// A w x h JPEG (best quality, no chroma subsampling) split into four
// quadrants: top-left, top-right, bottom-right, bottom-left.
inline std::string QuadrantJpeg(int w, int h, Rgb tl, Rgb tr, Rgb br, Rgb bl) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            const Rgb c = bottom ? (right ? br : bl) : (right ? tr : tl);
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<unsigned char>(c.r), p[1] = static_cast<unsigned char>(c.g),
            p[2] = static_cast<unsigned char>(c.b);
        }
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 100, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

inline std::string SolidJpeg(int w, int h, Rgb c) { return QuadrantJpeg(w, h, c, c, c, c); }

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// The pixels of a shown picture, whether drawn with Skia or cairo.
inline cairo_surface_t* SurfaceOf(const std::shared_ptr<Image>& image) {
    if (!image) return nullptr;
    if (image->GetType() == Image::TypeSkia) {
        const auto frame = image->GetSkiaFrame(0);
        return frame.first ? frame.first->cairoSurface() : nullptr;
    }
    return image->GetCairoFrame(0);
}

// Colour of one pixel (straight, alpha ignored) near the expected one.
inline bool Near(cairo_surface_t* surface, int x, int y, Rgb c, int tolerance = 40) {
    if (!surface) return false;
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const uint32_t w = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    const int r = (w >> 16) & 0xff, g = (w >> 8) & 0xff, b = w & 0xff;
    return std::abs(r - c.r) < tolerance && std::abs(g - c.g) < tolerance && std::abs(b - c.b) < tolerance;
}

// The JPEG with the size its frame header declares replaced (the pixel data
// stays that of the real picture).
inline std::string DeclaringSize(std::string jpeg, int w, int h) {
    const size_t sof = jpeg.find("\xff\xc0");
    if (sof == std::string::npos || sof + 9 > jpeg.size()) return {};
    jpeg[sof + 5] = static_cast<char>(h >> 8), jpeg[sof + 6] = static_cast<char>(h & 0xff);
    jpeg[sof + 7] = static_cast<char>(w >> 8), jpeg[sof + 8] = static_cast<char>(w & 0xff);
    return jpeg;
}

// Keeps every picture shown, but holds the first show until released, as a
// worker that has fallen behind its source would be.
class GatedOutput : public cgtest::KeepingOutput {
public:
    bool Display(const std::shared_ptr<Image>& image, unsigned frame, int camera, double x, double y,
                 int frameWidth, int frameHeight, int overlayId, unsigned zIndex) override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!released) {
                held = true;
                condition.notify_all();
                condition.wait(lock, [&] { return released; });
            }
        }
        return KeepingOutput::Display(image, frame, camera, x, y, frameWidth, frameHeight, overlayId, zIndex);
    }
    bool Held() {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool held = false;
    bool released = false;
};

inline rapidjson::Document Json(const std::string& text) {
    rapidjson::Document d;
    d.Parse(text.c_str());
    return d;
}

}  // namespace piptest
