#pragma once

// A package folder for the weather panels: solid-colour icons of the names
// the panels load (so a pixel tells which icon lies where), the test font
// under the panel font names, and the records read from the stand-in's
// fixtures.

#include <cairo.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../customGraphics/testHelpers.h"
#include "../support/testFiles.h"
#include "services/weather/weatherData.h"

namespace paneltest {

struct Rgb {
    int r, g, b;
};
// Icon colours, far apart from each other and from the texts' white and greys.
constexpr Rgb kWeatherIcon{255, 0, 0};
constexpr Rgb kPop{0, 255, 0};
constexpr Rgb kWind{255, 255, 0};
constexpr Rgb kWind2{0, 255, 255};
constexpr Rgb kRefresh{255, 0, 255};
constexpr Rgb kLogo{255, 128, 0};
constexpr Rgb kSunrise{128, 0, 255};
constexpr Rgb kSunset{0, 128, 255};
constexpr Rgb kSnow{128, 255, 0};
constexpr Rgb kDirection{255, 0, 128};
// Text colours.
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGrey{204, 204, 204};
constexpr Rgb kGrey7{179, 179, 179};
constexpr Rgb kGrey6{153, 153, 153};
constexpr Rgb kLightBlue{102, 217, 255};
// The panels' background in the tests: "0,0,100" at both gradient ends.
constexpr Rgb kBackground{0, 0, 100};

inline std::string IconDir(const std::string& root) {
    return root + "/usr/local/packages/quillvista/tools/accuweatherIcons/";
}

inline void WriteIcon(const std::string& path, int w, int h, Rgb c) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// Every icon the panels name, in the colours above; weather icons are 100 x 80.
inline void WriteIcons(const std::string& root) {
    const std::string dir = IconDir(root);
    std::filesystem::create_directories(dir + "wind");
    for (int n = 1; n <= 44; n++) WriteIcon(dir + std::to_string(n) + ".png", 100, 80, kWeatherIcon);
    WriteIcon(dir + "pop_icon.png", 40, 40, kPop);
    WriteIcon(dir + "wind_icon.png", 40, 40, kWind);
    WriteIcon(dir + "wind_icon_2.png", 40, 40, kWind2);
    WriteIcon(dir + "refresh.png", 20, 20, kRefresh);
    WriteIcon(dir + "logo.png", 100, 20, kLogo);
    WriteIcon(dir + "sunrise.png", 60, 60, kSunrise);
    WriteIcon(dir + "sunset.png", 60, 60, kSunset);
    WriteIcon(dir + "snow.png", 18, 18, kSnow);
    for (const char* d : {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE", "S", "SSW", "SW", "WSW", "W", "WNW", "NW",
                          "NNW"}) {
        WriteIcon(dir + "wind/" + d + ".png", 32, 32, kDirection);
    }
}

// The test font under the names of the "classic" pair.
inline bool LinkFonts(const std::string& root) {
    const std::string font = cgtest::TestFont();
    if (font.empty()) return false;
    const std::string dir = root + "/usr/local/packages/quillvista/tools/fonts/";
    std::filesystem::create_directories(dir);
    std::error_code ec;
    std::filesystem::create_symlink(font, dir + "OpenSans-Regular.ttf", ec);
    std::filesystem::create_symlink(font, dir + "OpenSans-Light.ttf", ec);
    return true;
}

inline std::string Fixture(const std::string& name) {
    return tvtest::readFile(std::string(QV_SOURCE_DIR) + "/tests/weather/fixtures/" + name);
}

// Opaque pixels of colour c (within `tolerance` per channel) in [x0, x1) x [y0, y1).
inline int Count(cairo_surface_t* s, int x0, int y0, int x1, int y1, Rgb c, int tolerance = 12) {
    int n = 0;
    const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    for (int y = std::max(0, y0); y < std::min(h, y1); y++)
        for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
            const cgtest::Pixel p = cgtest::PixelAt(s, x, y);
            if (p.a > 250 && std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance &&
                std::abs(p.b - c.b) <= tolerance)
                n++;
        }
    return n;
}

}  // namespace paneltest
