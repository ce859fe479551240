/*
 * Fits text into a width by measuring with cairo and taking one small step after each failed
 * measurement. One function shrinks the font or cuts the text, depending on the mode; the other
 * only shrinks the font. Both repair the UTF-8 first and leave the last tried size set on the
 * cairo context.
 */
#pragma once

// The text fit as it was first built: one measurement per font size or per
// cut length, stepping down one at a time. The searching fit must give the
// same result; the benchmark runs this as its baseline.

#include <cairo.h>

#include <algorithm>
#include <string>

#include "utils/overlay/cairoUtils.h"
#include "utils/stringUtils.h"

namespace lineartextfit {

// Takes the length from the lead byte's high bits: 0xc3 gives 2. A stray continuation byte counts
// as 1, so the result is never 0.
inline size_t utf8CharLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 1;
}

inline CairoUtils::FittedText fit(cairo_t* cr, const std::string& rawText, int width, int height, int fitMode) {
    const std::string text = StringUtils::ValidUtf8(rawText);
    int size = height < 0 ? 0 : height;
    std::string measured = CairoUtils::EdgeBlanksAsUnderscore(text);
    // The first cut keeps at most size - 2 bytes: 6 bytes of text are tried as 4 plus the dots.
    long n = static_cast<long>(text.size()) - 2;
    bool cut = false;
    int tw = 0, xb = 0;
    for (;;) {
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr, measured.c_str(), &e);
        // Truncation makes a width of 100.9 fit into 100; fitFontSize compares the untruncated
        // value.
        tw = static_cast<int>(e.width);
        xb = static_cast<int>(e.x_bearing);
        if (tw <= width) break;
        if (fitMode == 0) {
            if (size <= 0) break;
            size--;
            continue;
        }
        if (fitMode == 1 && n > 0) {
            size_t keep = CairoUtils::Utf8PrefixLength(text, static_cast<size_t>(n));
            // When n falls inside the first character the prefix is empty, so that whole character
            // is kept.
            if (keep == 0) keep = std::min(text.size(), utf8CharLength(static_cast<unsigned char>(text[0])));
            measured = text.substr(0, keep) + "...";
            cut = true;
            n--;
            continue;
        }
        break;
    }
    // Uncut text is returned without the underscores, which serve only to measure edge blanks.
    return {cut ? measured : text, size, tw, xb};
}

inline int fitFontSize(cairo_t* cr, const std::string& rawText, int maxWidth, int startSize) {
    std::string measured = CairoUtils::EdgeBlanksAsUnderscore(StringUtils::ValidUtf8(rawText));
    int size = startSize < 0 ? 0 : startSize;
    cairo_set_font_size(cr, size);
    for (;;) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, measured.c_str(), &e);
        if (e.width <= maxWidth || size <= 0) break;
        size--;
        cairo_set_font_size(cr, size);
    }
    return size;
}

}  // namespace lineartextfit
