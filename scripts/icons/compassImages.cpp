// Draws the PTZ compass pictures as PNG files into the folder given as the
// only argument, three per colour scheme: <scheme>_bg.png (the dial),
// <scheme>_arrow.png (turned with the bearing about its centre) and
// <scheme>_N.png (the fixed north mark above the dial).
//
// Sizes follow the compass drawing: the dial is 230 x 230 and the compass
// centre lies at (115, 118); the bearing arc of radius 90 and width 10 is
// drawn over the dial's track; the arrow is 60 x 60 with its centre on the
// compass centre; the north mark is 44 wide, placed at the dial's top middle.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "drawnPicture.h"

namespace {

struct Rgba {
    double r, g, b, a;
};

struct Scheme {
    const char* name;
    Rgba dial;    // the dial's face
    Rgba marks;   // ticks, track, north mark
    Rgba arrow;   // the arrow's fill
    Rgba edge;    // outlines that keep arrow and mark visible on any scene
};

// The names the compass gives colours to ("black", "white"; any other name,
// such as "blue", gets the orange arc).
const Scheme kSchemes[] = {
    {"black", {0.149, 0.176, 0.216, 0.85}, {1, 1, 1, 0.9}, {1, 1, 1, 1}, {0.149, 0.176, 0.216, 1}},
    {"white", {1, 1, 1, 0.85}, {0.149, 0.176, 0.216, 0.9}, {0.149, 0.176, 0.216, 1}, {1, 1, 1, 1}},
    {"blue", {0.09, 0.27, 0.55, 0.85}, {1, 1, 1, 0.9}, {1, 1, 1, 1}, {0.05, 0.15, 0.33, 1}},
};

constexpr double kCentreX = 115, kCentreY = 118;

void Source(cairo_t* cr, Rgba c, double alphaFactor = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a * alphaFactor);
}

bool Write(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& draw) {
    return drawn_picture::Write("compass_images", path, w, h, draw);
}

void Dial(cairo_t* cr, const Scheme& s) {
    Source(cr, s.dial);
    cairo_arc(cr, kCentreX, kCentreY, 104, 0, 2 * M_PI);
    cairo_fill(cr);
    // The track under the bearing arc.
    Source(cr, s.marks, 0.25);
    cairo_set_line_width(cr, 10);
    cairo_arc(cr, kCentreX, kCentreY, 90, 0, 2 * M_PI);
    cairo_stroke(cr);
    // Ticks every 30 degrees, longer on the four main points.
    Source(cr, s.marks);
    for (int i = 0; i < 12; i++) {
        const double a = i * M_PI / 6;
        const double inner = i % 3 == 0 ? 62 : 70;
        cairo_set_line_width(cr, i % 3 == 0 ? 4 : 2);
        cairo_move_to(cr, kCentreX + std::sin(a) * inner, kCentreY - std::cos(a) * inner);
        cairo_line_to(cr, kCentreX + std::sin(a) * 78, kCentreY - std::cos(a) * 78);
        cairo_stroke(cr);
    }
    cairo_arc(cr, kCentreX, kCentreY, 4, 0, 2 * M_PI);
    cairo_fill(cr);
}

// Points up (bearing 0 of the turned frame); its centre is the picture's.
void Arrow(cairo_t* cr, const Scheme& s) {
    cairo_move_to(cr, 30, 3);
    cairo_line_to(cr, 45, 42);
    cairo_line_to(cr, 30, 33);
    cairo_line_to(cr, 15, 42);
    cairo_close_path(cr);
    Source(cr, s.arrow);
    cairo_fill_preserve(cr);
    Source(cr, s.edge);
    cairo_set_line_width(cr, 2);
    cairo_stroke(cr);
}

// The letter N as three strokes, so no font is needed to draw it.
void North(cairo_t* cr, const Scheme& s) {
    cairo_move_to(cr, 16, 19);
    cairo_line_to(cr, 16, 3);
    cairo_line_to(cr, 28, 19);
    cairo_line_to(cr, 28, 3);
    Source(cr, s.edge);
    cairo_set_line_width(cr, 6);
    cairo_stroke_preserve(cr);
    Source(cr, s.marks, 1 / s.marks.a);
    cairo_set_line_width(cr, 3);
    cairo_stroke(cr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: compass_images <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool ok = true;
    for (const Scheme& s : kSchemes) {
        const std::string base = dir + "/" + s.name;
        ok &= Write(base + "_bg.png", 230, 230, [&](cairo_t* cr) { Dial(cr, s); });
        ok &= Write(base + "_arrow.png", 60, 60, [&](cairo_t* cr) { Arrow(cr, s); });
        ok &= Write(base + "_N.png", 44, 22, [&](cairo_t* cr) { North(cr, s); });
    }
    return ok ? 0 : 1;
}
