#pragma once
// The build's picture generators draw each picture with cairo into a PNG file.

#include <cairo.h>

#include <cstdio>
#include <functional>
#include <string>

namespace drawn_picture {

// A w x h transparent ARGB32 picture, round caps and joins, handed to draw,
// then written to path; false (and a line on stderr naming the program) when
// the file cannot be written.
inline bool Write(const char* program, const std::string& path, int w, int h,
                  const std::function<void(cairo_t*)>& draw) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    draw(cr);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "%s: cannot write %s\n", program, path.c_str());
    return ok;
}

}  // namespace drawn_picture
