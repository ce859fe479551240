#pragma once

// Pictures in end-to-end and drawing tests: a PNG read back (the simulated
// camera's composite), solid pictures written as fixtures, and a polling wait.

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace qvtest {

struct Png {
    explicit Png(const std::string& path) : surface(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(surface); }
    Png(const Png&) = delete;
    Png& operator=(const Png&) = delete;
    bool Ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
    // Pixels in [x0, x1) x [y0, y1) near the colour (r, g, b); 0 for an unreadable file.
    int Count(int x0, int y0, int x1, int y1, int r, int g, int b) const {
        if (!Ok()) return 0;
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        int n = 0;
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                uint32_t w = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
                int pr = (w >> 16) & 0xff, pg = (w >> 8) & 0xff, pb = w & 0xff;
                n += std::abs(pr - r) < 30 && std::abs(pg - g) < 30 && std::abs(pb - b) < 30;
            }
        return n;
    }
    // The raw bytes of the rectangle, row after row.
    std::string Bytes(int x0, int y0, int x1, int y1) const {
        if (!Ok()) return {};
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        std::string bytes;
        for (int y = y0; y < y1; y++)
            bytes.append(reinterpret_cast<const char*>(data + y * stride + x0 * 4), (x1 - x0) * 4);
        return bytes;
    }
    cairo_surface_t* surface;
};

// A w x h PNG of one opaque colour (components 0..1).
inline void WriteSolidPng(const std::string& path, int w, int h, double r, double g, double b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// Polls every 50 ms until the condition holds or the limit is over.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

}  // namespace qvtest
