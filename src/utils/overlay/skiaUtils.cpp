/*
 * Draws lines of text shrunk to a given width, builds the matrix that warps a rectangle onto four
 * points, and converts a frame's pixels in place. Both drawing functions go the same way: the text
 * is measured with its edge blanks filled, the font is lowered until that ink fits, and the
 * original text is drawn at an offset taken from the measured bounds. No state is kept between
 * calls.
 */
#include "utils/overlay/skiaUtils.h"

#include "utils/overlay/cairoUtils.h"

namespace SkiaUtils {

// Only the outermost byte on each side changes and the length stays the same: " ab " becomes
// "aabb", while text of blanks alone comes back as it was.
std::string EdgeFilledCopy(const std::string& text) {
    std::string out = text;
    if (out.empty()) return out;
    size_t firstNonBlank = out.find_first_not_of(' ');
    if (out.front() == ' ' && firstNonBlank != std::string::npos) out.front() = out[firstNonBlank];
    if (out.size() >= 2 && out.back() == ' ') {
        size_t lastNonBlank = out.find_last_not_of(' ', out.size() - 2);
        if (lastNonBlank != std::string::npos) out.back() = out[lastNonBlank];
    }
    return out;
}

std::pair<SkRect, SkFont> FitFontToWidth(const std::string& text, SkTextEncoding encoding, const SkFont& font,
                                         float maxWidth) {
    SkFont fitted = font;
    std::string measured = EdgeFilledCopy(text);
    SkRect bounds;
    fitted.measureText(measured.data(), measured.size(), encoding, &bounds);
    while (bounds.fRight - bounds.fLeft > maxWidth && fitted.getSize() > 0) {
        fitted.setSize(fitted.getSize() - 1);
        // Measured again after each step, so the returned bounds belong to the returned font; the
        // callers place the text by them.
        fitted.measureText(measured.data(), measured.size(), encoding, &bounds);
    }
    return {bounds, fitted};
}

namespace {

// With x 10, width 100 and text 40 wide, right gives 70, centre 40 and left 10.
float AlignedX(int alignment, float x, float width, float textWidth) {
    if (alignment == 1) return x + (width - textWidth);
    if (alignment == 2) return x + (width - textWidth) * 0.5f;
    return x;
}

}  // namespace

void DrawText(SkCanvas* canvas, const std::string& text, SkTextEncoding encoding, const SkFont& font,
              const SkPaint& paint, int alignment, float x, float y, float width) {
    if (!canvas) return;
    auto [bounds, fitted] = FitFontToWidth(text, encoding, font, width);
    float tw = bounds.fRight - bounds.fLeft;
    // Ink need not start at the pen position, so fLeft is taken off to align the ink's edge: with
    // fLeft 2 and x 10, left-aligned text has its pen at 8.
    float xs = AlignedX(alignment, x - bounds.fLeft, width, tw);
    canvas->drawSimpleText(text.data(), text.size(), encoding, xs, y, fitted, paint);
}

void DrawTextInBox(SkCanvas* canvas, const std::string& text, SkTextEncoding encoding, const SkFont& font,
                   const SkPaint& paint, int alignment, const SkRect& box) {
    if (!canvas) return;
    float boxWidth = box.fRight - box.fLeft;
    auto [bounds, fitted] = FitFontToWidth(text, encoding, font, boxWidth);
    float tw = bounds.fRight - bounds.fLeft;
    float th = bounds.fBottom - bounds.fTop;
    float xs = AlignedX(alignment, box.fLeft - bounds.fLeft, boxWidth, tw);
    // For a box from 0 to 100 and ink from -30 to 10 around the baseline, the baseline lands at
    // 100 - 30 - 10 = 60 and the ink covers 30 to 70.
    float ys = box.fBottom - (box.height() - th) * 0.5f - bounds.fBottom;
    canvas->drawSimpleText(text.data(), text.size(), encoding, xs, ys, fitted, paint);
}

SkMatrix QuadToRectMatrix(SkPoint p0, SkPoint p1, SkPoint p2, SkPoint p3, float width, float height) {
    // Unit square to quadrilateral (Heckbert), then the square stretched to w x h.
    float sx = p0.fX - p1.fX + p2.fX - p3.fX;
    float sy = p0.fY - p1.fY + p2.fY - p3.fY;
    float a, b, d, e, g, h;
    // Both sums are 0 for a parallelogram, which needs no perspective terms.
    if (sx == 0.0f && sy == 0.0f) {
        a = p1.fX - p0.fX, b = p2.fX - p1.fX;
        d = p1.fY - p0.fY, e = p2.fY - p1.fY;
        g = 0.0f, h = 0.0f;
    } else {
        float dx1 = p1.fX - p2.fX, dx2 = p3.fX - p2.fX;
        float dy1 = p1.fY - p2.fY, dy2 = p3.fY - p2.fY;
        float den = dx1 * dy2 - dx2 * dy1;
        if (den == 0.0f) den = 1e-12f;  // degenerate quad: a huge but finite matrix its caller cannot invert
        g = (sx * dy2 - dx2 * sy) / den;
        h = (dx1 * sy - sx * dy1) / den;
        a = p1.fX - p0.fX + g * p1.fX;
        b = p3.fX - p0.fX + h * p3.fX;
        d = p1.fY - p0.fY + g * p1.fY;
        e = p3.fY - p0.fY + h * p3.fY;
    }
    float w = width == 0.0f ? 1.0f : width;
    float hh = height == 0.0f ? 1.0f : height;
    // The corner (width, 0) gives x = (a + p0.fX) / (g + 1), which is p1.fX in either branch.
    return SkMatrix::MakeAll(a / w, b / hh, p0.fX, d / w, e / hh, p0.fY, g / w, h / hh, 1.0f);
}

void Unpremultiply(const sk_sp<SkImage>& image, bool swap, bool premultiplied) {
    SkPixmap pixmap;
    if (!image || !image->peekPixels(&pixmap) || !pixmap.writable_addr()) return;
    // Frames are consecutive 4-byte pixels, B, G, R, A.
    CairoUtils::UnpremultiplyPixels(static_cast<unsigned char*>(pixmap.writable_addr()), pixmap.width(),
                                    pixmap.height(), pixmap.rowBytes(), swap, premultiplied);
}

}  // namespace SkiaUtils
