// Draws the pictures of the weather panels as PNG files into the folder
// given as the only argument: the weather icons by condition number (1 to
// 44), the precipitation, wind, refresh, sunrise, sunset and snow symbols,
// the panel logo, and one arrow per compass word in wind/.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "drawnPicture.h"

namespace {

// Opaque colour with components in cairo's 0 to 1 range; alpha is not part of it and goes to
// Source separately.
struct Rgb {
    double r, g, b;
};
constexpr Rgb kSun{1.0, 0.78, 0.15};
constexpr Rgb kMoon{0.95, 0.93, 0.75};
constexpr Rgb kCloud{0.93, 0.95, 0.98};
constexpr Rgb kDarkCloud{0.62, 0.66, 0.72};
// Also the fill of the thermometer for condition 31 and the colour of wind_icon_2.png and
// pop_icon.png, so a change here shows in more than the rain icons.
constexpr Rgb kRain{0.35, 0.7, 1.0};
constexpr Rgb kSnow{1.0, 1.0, 1.0};
constexpr Rgb kIce{0.7, 0.9, 1.0};
constexpr Rgb kBolt{1.0, 0.9, 0.2};
constexpr Rgb kFog{0.8, 0.82, 0.85};

void Source(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

bool Write(const std::string& path, int w, int h, const std::function<void(cairo_t*)>& draw) {
    return drawn_picture::Write("weather_icons", path, w, h, draw);
}

// A disc with eight rays, one every 45 degrees. The rays run from 1.35 to 1.8 times r, so the
// whole sun needs nearly twice r around its centre: with r = 22 the ray tips lie 39.6 out and
// their round caps end at about 42, which fits the 48 above and below the centre of a 96 high
// icon.
void Sun(cairo_t* cr, double cx, double cy, double r) {
    Source(cr, kSun);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_line_width(cr, r * 0.22);
    for (int i = 0; i < 8; i++) {
        const double a = i * M_PI / 4;
        cairo_move_to(cr, cx + std::cos(a) * r * 1.35, cy + std::sin(a) * r * 1.35);
        cairo_line_to(cr, cx + std::cos(a) * r * 1.8, cy + std::sin(a) * r * 1.8);
    }
    // The rays are gathered as separate pieces of one path, so a single stroke draws them all.
    cairo_stroke(cr);
}

// A crescent: a full disc from which a second disc, 0.85 times as large and shifted right and up,
// is erased. The work happens in a group, a temporary layer, because erasing directly on the
// picture would also cut away what was drawn there before.
void Moon(cairo_t* cr, double cx, double cy, double r) {
    cairo_push_group(cr);
    Source(cr, kMoon);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_fill(cr);
    // CLEAR makes the covered pixels transparent whatever the source is, so no colour has to be
    // set for the second disc.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_arc(cr, cx + r * 0.55, cy - r * 0.35, r * 0.85, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    // The finished crescent becomes the source and is painted over the picture. The group stays
    // the source afterwards, so the next shape has to set its own colour, as the helpers here do.
    cairo_pop_group_to_source(cr);
    cairo_paint(cr);
}

// Three discs and a rectangle in units of a tenth of the width. The middle disc is the highest and
// ends 6.5 units above the bottom: with y = 78 and w = 100 the cloud reaches up to 13. The colour
// is opaque, so the overlaps of the four fills do not show.
void Cloud(cairo_t* cr, double x, double y, double w, Rgb colour) {
    // x, y: left end of the cloud's flat bottom; w: its width.
    const double u = w / 10;
    Source(cr, colour);
    cairo_new_path(cr);
    cairo_arc(cr, x + 2.5 * u, y - 2 * u, 2 * u, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, x + 5 * u, y - 3.5 * u, 3 * u, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, x + 7.7 * u, y - 2.2 * u, 2.2 * u, 0, 2 * M_PI);
    cairo_fill(cr);
    // Fills the gaps below and between the discs, from the centre of the left one to the centre of
    // the right one, which gives the flat bottom at y.
    cairo_rectangle(cr, x + 2.5 * u, y - 2.2 * u, 5.2 * u, 2.2 * u);
    cairo_fill(cr);
}

// Slanted strokes 18 apart, each falling 14 and leaning 5 to the left. Drops at x = 42 with n = 3
// start at 42, 60 and 78 and end at 37, 55 and 73.
void Drops(cairo_t* cr, double x, double y, int n, Rgb colour) {
    Source(cr, colour);
    cairo_set_line_width(cr, 4);
    for (int i = 0; i < n; i++) {
        cairo_move_to(cr, x + i * 18, y);
        cairo_line_to(cr, x + i * 18 - 5, y + 14);
    }
    cairo_stroke(cr);
}

// Flakes 20 apart, every second one 6 lower so that a row does not look ruled: x = 36, y = 74, n =
// 3 gives centres (36, 74), (56, 80) and (76, 74).
void Flakes(cairo_t* cr, double x, double y, int n) {
    Source(cr, kSnow);
    cairo_set_line_width(cr, 2.5);
    for (int i = 0; i < n; i++) {
        const double cx = x + i * 20, cy = y + (i % 2) * 6;
        for (int k = 0; k < 3; k++) {
            // Three full diameters 60 degrees apart make the six arms.
            const double a = k * M_PI / 3;
            cairo_move_to(cr, cx - 6 * std::cos(a), cy - 6 * std::sin(a));
            cairo_line_to(cr, cx + 6 * std::cos(a), cy + 6 * std::sin(a));
        }
    }
    cairo_stroke(cr);
}

// A closed zigzag from x - 4 to x + 14 that is 34 high. Called with y = 58 it ends at 92, just
// inside the 96 high icon.
void Bolt(cairo_t* cr, double x, double y) {
    Source(cr, kBolt);
    cairo_move_to(cr, x + 8, y);
    cairo_line_to(cr, x - 4, y + 18);
    cairo_line_to(cr, x + 4, y + 18);
    cairo_line_to(cr, x - 4, y + 34);
    cairo_line_to(cr, x + 14, y + 12);
    cairo_line_to(cr, x + 6, y + 12);
    cairo_line_to(cr, x + 14, y);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void FogLines(cairo_t* cr, double y) {
    Source(cr, kFog);
    cairo_set_line_width(cr, 5);
    for (int i = 0; i < 3; i++) {
        cairo_move_to(cr, 24 + (i % 2) * 10, y + i * 12);
        cairo_line_to(cr, 104 - (i % 2) * 10, y + i * 12);
    }
    cairo_stroke(cr);
}

// The fixed coordinates suit the 128 x 96 icon. Outline and bulb ring are the same for each
// caller; only the column and the inner disc take fill, which tells hot (30) from cold (31).
void Thermometer(cairo_t* cr, Rgb fill) {
    Source(cr, kCloud);
    cairo_set_line_width(cr, 4);
    cairo_move_to(cr, 58, 18);
    cairo_line_to(cr, 58, 58);
    cairo_arc(cr, 64, 68, 12, M_PI * 1.2, M_PI * 1.8 + 2 * M_PI);
    cairo_stroke(cr);
    Source(cr, fill);
    cairo_arc(cr, 64, 68, 8, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_rectangle(cr, 61, 34, 6, 30);
    cairo_fill(cr);
}

// Three lines at y, y + 0.25 w and y + 0.5 w, the outer two ending in a curl. Every length and the
// line width scale with w, so the same shape serves the large icon (w = 80) and the 40 x 40
// symbols (w = 32).
void WindLines(cairo_t* cr, double x, double y, double w, Rgb colour) {
    Source(cr, colour);
    cairo_set_line_width(cr, w / 10);
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + w * 0.7, y);
    // The centre lies one radius above the line and the arc starts at its lowest point, which is
    // exactly the line's end, so the half turn joins on without a gap.
    cairo_arc(cr, x + w * 0.7, y - w * 0.12, w * 0.12, M_PI / 2, -M_PI / 2 + 2 * M_PI);
    cairo_move_to(cr, x, y + w * 0.25);
    cairo_line_to(cr, x + w * 0.85, y + w * 0.25);
    cairo_move_to(cr, x + w * 0.1, y + w * 0.5);
    cairo_line_to(cr, x + w * 0.6, y + w * 0.5);
    // The mirrored curl: the centre lies one radius below the line, the arc starts at its top
    // point and runs the other way round.
    cairo_arc_negative(cr, x + w * 0.6, y + w * 0.62, w * 0.12, -M_PI / 2, M_PI / 2);
    cairo_stroke(cr);
}

// The weather icon of one condition number; 128 x 96.
void WeatherIcon(cairo_t* cr, int n) {
    // Condition numbers from 33 up are the night ones and get the moon instead of the sun.
    const bool night = n >= 33;
    auto sky = [&](double x, double y, double r) { night ? Moon(cr, x, y, r) : Sun(cr, x, y, r); };
    // Within a case the order of calls is the stacking order: the sky comes first so that the
    // cloud covers part of it, and rain, snow or bolt come last.
    switch (n) {
        case 1: case 2: case 33: case 34: sky(64, 48, 22); break;
        case 3: case 4: case 35: case 36: sky(50, 36, 18); Cloud(cr, 44, 82, 76, kCloud); break;
        case 5: case 37: sky(64, 36, 20); FogLines(cr, 66); break;
        case 6: case 38: sky(40, 30, 15); Cloud(cr, 26, 80, 92, kCloud); break;
        case 7: Cloud(cr, 14, 78, 100, kCloud); break;
        case 8: Cloud(cr, 14, 78, 100, kDarkCloud); break;
        case 11: FogLines(cr, 40); break;
        case 12: case 13: case 14: case 39: case 40:
            if (n != 12) sky(40, 26, 13);
            Cloud(cr, 20, 62, 90, n == 12 ? kDarkCloud : kCloud);
            Drops(cr, 42, 70, 3, kRain);
            break;
        case 15: case 16: case 17: case 41: case 42:
            // 15 shows no sky, 16 and 17 the sun, 41 and 42 the moon.
            if (n >= 16) sky(40, 26, 13);
            Cloud(cr, 20, 62, 90, kDarkCloud);
            Bolt(cr, 60, 58);
            break;
        case 18: Cloud(cr, 14, 60, 100, kDarkCloud); Drops(cr, 34, 68, 4, kRain); break;
        case 19: case 20: case 21: case 43:
            if (n != 19) sky(40, 26, 13);
            Cloud(cr, 20, 62, 90, kCloud);
            Flakes(cr, 48, 76, 2);
            break;
        case 22: case 23: case 44: Cloud(cr, 14, 60, 100, kCloud); Flakes(cr, 36, 74, 3); break;
        case 24: Cloud(cr, 14, 60, 100, kCloud); Drops(cr, 40, 68, 3, kIce); break;
        case 25: Cloud(cr, 14, 60, 100, kDarkCloud); Drops(cr, 36, 68, 2, kRain); Flakes(cr, 82, 76, 1); break;
        case 26: Cloud(cr, 14, 60, 100, kDarkCloud); Drops(cr, 36, 68, 3, kIce); break;
        case 29: Cloud(cr, 14, 60, 100, kDarkCloud); Drops(cr, 36, 68, 2, kRain); Flakes(cr, 82, 76, 1); break;
        case 30: Thermometer(cr, {1.0, 0.35, 0.2}); break;
        case 31: Thermometer(cr, kRain); break;
        case 32: WindLines(cr, 24, 30, 80, kCloud); break;
        // Reached by 9, 10, 27 and 28, for which main writes a picture all the same.
        default: Cloud(cr, 14, 78, 100, kCloud); break;  // numbers the service does not use
    }
}

// An arrow pointing where a wind from `degrees` blows to; 32 x 32.
void WindArrow(cairo_t* cr, double degrees) {
    // The origin moves to the centre before the turn, so the arrow turns about the middle of the
    // picture. Its farthest point lies 14 from there, so no angle pushes it past the edge.
    cairo_translate(cr, 16, 16);
    cairo_rotate(cr, degrees * M_PI / 180.0);  // 0: from the north, so pointing down
    Source(cr, kCloud);
    cairo_move_to(cr, 0, 14);
    cairo_line_to(cr, -8, 2);
    cairo_line_to(cr, -3, 2);
    cairo_line_to(cr, -3, -13);
    cairo_line_to(cr, 3, -13);
    cairo_line_to(cr, 3, 2);
    cairo_line_to(cr, 8, 2);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void SunEvent(cairo_t* cr, bool rise) {
    // 60 x 60: half a sun on the horizon with an arrow up or down.
    cairo_save(cr);
    // Cuts off everything below the horizon, leaving the upper half of a sun centred at y = 44. A
    // clip can only be narrowed, so the restore below is what lets the horizon line at 46 be
    // drawn.
    cairo_rectangle(cr, 0, 0, 60, 44);
    cairo_clip(cr);
    Sun(cr, 30, 44, 12);
    cairo_restore(cr);
    Source(cr, kCloud);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, 4, 46);
    cairo_line_to(cr, 56, 46);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 3);
    // The arrowhead's ends lie 5 behind the tip in either direction: tip 2 and wing 7 for up, tip
    // 18 and wing 13 for down. Both arrows stay above the sun's highest ray.
    const double tip = rise ? 2 : 18, tail = rise ? 14 : 2, wing = rise ? 7 : 13;
    cairo_move_to(cr, 30, tail);
    cairo_line_to(cr, 30, tip);
    cairo_move_to(cr, 25, wing);
    cairo_line_to(cr, 30, tip);
    cairo_line_to(cr, 35, wing);
    cairo_stroke(cr);
}

void Logo(cairo_t* cr) {
    // 110 x 22: a small cloud and the word "weather".
    Cloud(cr, 2, 18, 26, kCloud);
    Source(cr, kCloud);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    cairo_move_to(cr, 34, 17);
    cairo_show_text(cr, "weather");
}

}  // namespace

// A picture that cannot be written does not stop the others: &= still makes every call and only
// remembers the failure. The exit code is 0 when all were written, 1 when one failed and 2 for
// wrong arguments.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: weather_icons <folder>\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Creating the inner folder creates the output folder as well.
    std::filesystem::create_directories(dir + "/wind");
    bool ok = true;
    for (int n = 1; n <= 44; n++) {
        ok &= Write(dir + "/" + std::to_string(n) + ".png", 128, 96, [n](cairo_t* cr) { WeatherIcon(cr, n); });
    }
    ok &= Write(dir + "/pop_icon.png", 40, 40, [](cairo_t* cr) {
        Source(cr, kRain);
        cairo_move_to(cr, 20, 4);
        cairo_curve_to(cr, 26, 14, 32, 20, 32, 26);
        // The lower half circle from (32, 26) to (8, 26); the curves on both sides meet at the
        // drop's tip (20, 4).
        cairo_arc(cr, 20, 26, 12, 0, M_PI);
        cairo_curve_to(cr, 8, 20, 14, 14, 20, 4);
        cairo_fill(cr);
    });
    ok &= Write(dir + "/wind_icon.png", 40, 40, [](cairo_t* cr) { WindLines(cr, 4, 12, 32, kCloud); });
    ok &= Write(dir + "/wind_icon_2.png", 40, 40, [](cairo_t* cr) { WindLines(cr, 4, 12, 32, kRain); });
    ok &= Write(dir + "/refresh.png", 20, 20, [](cairo_t* cr) {
        Source(cr, kCloud);
        cairo_set_line_width(cr, 2.5);
        // A 330 degree arc that leaves a gap at the top right, where the arrowhead goes.
        cairo_arc(cr, 10, 10, 7, -M_PI / 3, 1.5 * M_PI);
        cairo_stroke(cr);
        cairo_move_to(cr, 14, 1);
        cairo_line_to(cr, 18, 5);
        cairo_line_to(cr, 12, 7);
        cairo_close_path(cr);
        cairo_fill(cr);
    });
    ok &= Write(dir + "/sunrise.png", 60, 60, [](cairo_t* cr) { SunEvent(cr, true); });
    ok &= Write(dir + "/sunset.png", 60, 60, [](cairo_t* cr) { SunEvent(cr, false); });
    ok &= Write(dir + "/snow.png", 18, 18, [](cairo_t* cr) { Flakes(cr, 9, 9, 1); });
    ok &= Write(dir + "/logo.png", 110, 22, Logo);
    static const char* const kCompass[] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                           "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
    // The words run clockwise from north in steps of 360 / 16 = 22.5 degrees, so the index gives
    // the angle: 4 is "E", 90 degrees, whose arrow points west. The order of the list must stay as
    // it is.
    for (int i = 0; i < 16; i++) {
        ok &= Write(dir + "/wind/" + kCompass[i] + ".png", 32, 32, [i](cairo_t* cr) { WindArrow(cr, i * 22.5); });
    }
    return ok ? 0 : 1;
}
