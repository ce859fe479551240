#pragma once

#include <string>
#include <utility>

#include "skia/skia.h"

// Text and matrix helpers for the Skia-drawn services, and the in-place
// conversion of a Skia frame for the camera.
namespace SkiaUtils {

// The text with a leading blank replaced by the first non-blank byte and a
// trailing blank by the last one, so edge blanks count when measured.
std::string EdgeFilledCopy(const std::string& text);

// Lowers a copy of the font in steps of 1 until the text's ink fits maxWidth
// (at the latest at size 0); returns the last ink bounds and that font.
std::pair<SkRect, SkFont> FitFontToWidth(const std::string& text, SkTextEncoding encoding, const SkFont& font,
                                         float maxWidth);

// alignment: 1 right, 2 centre, anything else left; y is the baseline.
void DrawText(SkCanvas* canvas, const std::string& text, SkTextEncoding encoding, const SkFont& font,
              const SkPaint& paint, int alignment, float x, float y, float width);
// Fitted to the box width, ink centred vertically in the box.
void DrawTextInBox(SkCanvas* canvas, const std::string& text, SkTextEncoding encoding, const SkFont& font,
                   const SkPaint& paint, int alignment, const SkRect& box);

// Projective matrix taking (0,0), (w,0), (w,h), (0,h) to p0, p1, p2, p3.
SkMatrix QuadToRectMatrix(SkPoint p0, SkPoint p1, SkPoint p2, SkPoint p3, float width, float height);

// Converts the frame's pixels in place for the camera (see
// CairoUtils::UnpremultiplySurface); nothing when they are not addressable.
void Unpremultiply(const sk_sp<SkImage>& image, bool swap, bool premultiplied);

}  // namespace SkiaUtils
