// Canvas, paths and paints drawn with cairo.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "skText.h"
#include "skia/skia.h"

namespace {

// Draws shapes, paths, images and text onto a cairo surface under a transform that the canvas
// keeps itself. Transform calls change only fMatrix; a shape's draw call opens a cairo save, loads
// that matrix, lays out the geometry in untransformed coordinates and fills or strokes it before
// the matching restore, so cairo settings made for one draw do not leak into the next. Paths are
// recorded as a list of verbs and replayed into cairo when drawn. Images under perspective leave
// this route: their pixels are blended straight into the target's memory, between a flush and a
// mark-dirty.
constexpr double kDegToRad = M_PI / 180.0;

// Serves applyPaint and the affine branch of drawImage; the perspective branch tests the mode
// itself. A value outside the enum falls to the default and draws as source-over.
cairo_operator_t ToCairo(SkBlendMode mode) {
    switch (mode) {
        case SkBlendMode::kClear: return CAIRO_OPERATOR_CLEAR;
        case SkBlendMode::kSrc: return CAIRO_OPERATOR_SOURCE;
        case SkBlendMode::kDst: return CAIRO_OPERATOR_DEST;
        case SkBlendMode::kDstOver: return CAIRO_OPERATOR_DEST_OVER;
        case SkBlendMode::kSrcIn: return CAIRO_OPERATOR_IN;
        case SkBlendMode::kDstIn: return CAIRO_OPERATOR_DEST_IN;
        case SkBlendMode::kSrcOut: return CAIRO_OPERATOR_OUT;
        case SkBlendMode::kDstOut: return CAIRO_OPERATOR_DEST_OUT;
        case SkBlendMode::kSrcATop: return CAIRO_OPERATOR_ATOP;
        case SkBlendMode::kDstATop: return CAIRO_OPERATOR_DEST_ATOP;
        case SkBlendMode::kXor: return CAIRO_OPERATOR_XOR;
        case SkBlendMode::kPlus: return CAIRO_OPERATOR_ADD;
        case SkBlendMode::kScreen: return CAIRO_OPERATOR_SCREEN;
        case SkBlendMode::kOverlay: return CAIRO_OPERATOR_OVERLAY;
        case SkBlendMode::kDarken: return CAIRO_OPERATOR_DARKEN;
        case SkBlendMode::kLighten: return CAIRO_OPERATOR_LIGHTEN;
        case SkBlendMode::kColorDodge: return CAIRO_OPERATOR_COLOR_DODGE;
        case SkBlendMode::kColorBurn: return CAIRO_OPERATOR_COLOR_BURN;
        case SkBlendMode::kHardLight: return CAIRO_OPERATOR_HARD_LIGHT;
        case SkBlendMode::kSoftLight: return CAIRO_OPERATOR_SOFT_LIGHT;
        case SkBlendMode::kDifference: return CAIRO_OPERATOR_DIFFERENCE;
        case SkBlendMode::kExclusion: return CAIRO_OPERATOR_EXCLUSION;
        case SkBlendMode::kMultiply: return CAIRO_OPERATOR_MULTIPLY;
        case SkBlendMode::kHue: return CAIRO_OPERATOR_HSL_HUE;
        case SkBlendMode::kSaturation: return CAIRO_OPERATOR_HSL_SATURATION;
        case SkBlendMode::kColor: return CAIRO_OPERATOR_HSL_COLOR;
        case SkBlendMode::kLuminosity: return CAIRO_OPERATOR_HSL_LUMINOSITY;
        case SkBlendMode::kModulate:  // cairo's multiply differs only where alpha is below 1
            return CAIRO_OPERATOR_MULTIPLY;
        case SkBlendMode::kSrcOver:
        default: return CAIRO_OPERATOR_OVER;
    }
}

bool SetCairoMatrix(cairo_t* cr, const SkMatrix& m) {
    // Cairo is affine only; the perspective row is honoured by drawImage alone.
    cairo_matrix_t cm;
    // The matrix is stored by rows but cairo takes its values by columns, so skewY comes before
    // skewX here. Swapping the two would turn rotations the wrong way.
    cairo_matrix_init(&cm, m[SkMatrix::kMScaleX], m[SkMatrix::kMSkewY], m[SkMatrix::kMSkewX],
                      m[SkMatrix::kMScaleY], m[SkMatrix::kMTransX], m[SkMatrix::kMTransY]);
    cairo_status_t status = cairo_matrix_invert(&cm);
    if (status != CAIRO_STATUS_SUCCESS) return false;  // singular: draw nothing rather than poison the context
    // The inversion test replaced cm with its own inverse, so the forward matrix has to be built
    // again before it is set.
    cairo_matrix_init(&cm, m[SkMatrix::kMScaleX], m[SkMatrix::kMSkewY], m[SkMatrix::kMSkewX],
                      m[SkMatrix::kMScaleY], m[SkMatrix::kMTransX], m[SkMatrix::kMTransY]);
    cairo_set_matrix(cr, &cm);
    return true;
}

}  // namespace

// ---- SkPath ----

SkPath& SkPath::moveTo(SkScalar x, SkScalar y) {
    fVerbs.push_back({Verb::kMove, {x, y, 0, 0, 0, 0}});
    fHasCurrent = true;
    return *this;
}

SkPath& SkPath::lineTo(SkScalar x, SkScalar y) {
    // With no open contour, at the start or after close(), the point begins a new contour instead
    // of drawing a line.
    if (!fHasCurrent) return moveTo(x, y);
    fVerbs.push_back({Verb::kLine, {x, y, 0, 0, 0, 0}});
    return *this;
}

SkPath& SkPath::arcTo(const SkRect& oval, SkScalar startAngle, SkScalar sweepAngle, bool forceMoveTo) {
    SkScalar cx = oval.centerX(), cy = oval.centerY();
    SkScalar rx = oval.width() * 0.5f, ry = oval.height() * 0.5f;
    // Start point on the oval. With y growing downwards, oval (0, 0, 10, 10) and angle 270 give
    // (5, 0), the top, and larger angles move clockwise.
    SkScalar sx = cx + rx * std::cos(startAngle * kDegToRad);
    SkScalar sy = cy + ry * std::sin(startAngle * kDegToRad);
    if (forceMoveTo || !fHasCurrent) {
        moveTo(sx, sy);
    } else {
        lineTo(sx, sy);
    }
    fVerbs.push_back({Verb::kArc, {cx, cy, rx, ry, startAngle, sweepAngle}});
    return *this;
}

SkPath& SkPath::addRect(const SkRect& r) {
    moveTo(r.fLeft, r.fTop);
    lineTo(r.fRight, r.fTop);
    lineTo(r.fRight, r.fBottom);
    lineTo(r.fLeft, r.fBottom);
    return close();
}

SkPath& SkPath::addCircle(SkScalar x, SkScalar y, SkScalar radius) {
    arcTo(SkRect::MakeLTRB(x - radius, y - radius, x + radius, y + radius), 0, 360, true);
    return close();
}

SkPath& SkPath::close() {
    // A second close() in a row records nothing. Clearing fHasCurrent makes the next lineTo or
    // arcTo start a fresh contour.
    if (fHasCurrent) fVerbs.push_back({Verb::kClose, {0, 0, 0, 0, 0, 0}});
    fHasCurrent = false;
    return *this;
}

void SkPath::appendTo(cairo_t* cr) const {
    for (const Item& item : fVerbs) {
        switch (item.verb) {
            case Verb::kMove: cairo_move_to(cr, item.v[0], item.v[1]); break;
            case Verb::kLine: cairo_line_to(cr, item.v[0], item.v[1]); break;
            case Verb::kClose: cairo_close_path(cr); break;
            case Verb::kArc: {
                double rx = item.v[2], ry = item.v[3];
                // A flat oval has no arc to trace, and scaling by zero would put the cairo context
                // into an error state. The move or line to its start point, recorded by arcTo,
                // still stands.
                if (rx <= 0 || ry <= 0) break;
                double a0 = item.v[4] * kDegToRad, a1 = (item.v[4] + item.v[5]) * kDegToRad;
                // The arc is a unit circle stretched to the oval's radii. The path survives
                // cairo_restore while the stretch does not, so a later stroke keeps an even pen
                // width.
                cairo_save(cr);
                cairo_translate(cr, item.v[0], item.v[1]);
                cairo_scale(cr, rx, ry);
                // cairo_arc raises an end angle that lies below the start by full turns, so a
                // sweep of -90 from 0 would come out as 270 degrees the other way; negative sweeps
                // need the negative call.
                if (item.v[5] >= 0) {
                    cairo_arc(cr, 0, 0, 1, a0, a1);
                } else {
                    cairo_arc_negative(cr, 0, 0, 1, a0, a1);
                }
                cairo_restore(cr);
                break;
            }
        }
    }
}

// ---- SkCanvas ----

SkCanvas::SkCanvas(cairo_surface_t* target) : fTarget(target), fCr(cairo_create(target)) {}

// cairo_create took its own reference on the target, which keeps fTarget valid until the context
// is destroyed here.
SkCanvas::~SkCanvas() { cairo_destroy(fCr); }

// Saves the matrix only and returns the new stack depth, 1 for the first save. The cairo context's
// own save stack is separate and is balanced inside each draw call.
int SkCanvas::save() {
    fSaved.push_back(fMatrix);
    return static_cast<int>(fSaved.size());
}

void SkCanvas::restore() {
    if (fSaved.empty()) return;
    fMatrix = fSaved.back();
    fSaved.pop_back();
}

// New transforms are applied to points before the existing ones: after translate(10, 0) and
// scale(2, 2), the point (3, 0) is scaled to 6 and then moved to 16.
void SkCanvas::translate(SkScalar dx, SkScalar dy) { fMatrix.preConcat(SkMatrix::Translate(dx, dy)); }
void SkCanvas::scale(SkScalar sx, SkScalar sy) { fMatrix.preConcat(SkMatrix::Scale(sx, sy)); }

void SkCanvas::rotate(SkScalar degrees) {
    // Positive degrees turn clockwise on screen: at 90, c is 0 and s is 1, so (1, 0) maps to (0,
    // 1), which is downwards.
    float c = std::cos(degrees * kDegToRad), s = std::sin(degrees * kDegToRad);
    fMatrix.preConcat(SkMatrix::MakeAll(c, -s, 0, s, c, 0, 0, 0, 1));
}

void SkCanvas::concat(const SkMatrix& matrix) { fMatrix.preConcat(matrix); }
void SkCanvas::setMatrix(const SkMatrix& matrix) { fMatrix = matrix; }
void SkCanvas::resetMatrix() { fMatrix.reset(); }

bool SkCanvas::applyMatrix() const { return SetCairoMatrix(fCr, fMatrix); }

// Cairo takes unpremultiplied colour, as SkColor holds it, so the channels are only scaled from
// 0-255 to 0-1. The settings stay on the context, so callers wrap this in a cairo save and
// restore.
void SkCanvas::applyPaint(const SkPaint& paint) const {
    SkColor c = paint.getColor();
    cairo_set_source_rgba(fCr, SkColorGetR(c) / 255.0, SkColorGetG(c) / 255.0, SkColorGetB(c) / 255.0,
                          SkColorGetA(c) / 255.0);
    cairo_set_operator(fCr, ToCairo(paint.getBlendMode()));
    cairo_set_antialias(fCr, paint.isAntiAlias() ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

// Expects the matrix to be set and the path to be laid out already. The final fill or stroke
// consumes the path.
void SkCanvas::fillOrStroke(const SkPaint& paint) const {
    applyPaint(paint);
    double width = paint.getStrokeWidth();
    switch (paint.getStyle()) {
        case SkPaint::kFill_Style: cairo_fill(fCr); break;
        case SkPaint::kStroke_Style:
            if (width <= 0) {
                // Hairline: one device pixel whatever the matrix.
                double dx = 1, dy = 1;
                // Converts one device pixel to user units, in which cairo measures line width:
                // under a uniform scale of 4 this gives 0.25, which the matrix brings back to one
                // pixel.
                cairo_device_to_user_distance(fCr, &dx, &dy);
                width = std::max(std::fabs(dx), std::fabs(dy));
            }
            cairo_set_line_width(fCr, width);
            cairo_stroke(fCr);
            break;
        case SkPaint::kStrokeAndFill_Style:
            // A plain fill would discard the path and leave the stroke nothing to draw.
            cairo_fill_preserve(fCr);
            cairo_set_line_width(fCr, width > 0 ? width : 1);
            cairo_stroke(fCr);
            break;
    }
}

void SkCanvas::clear(SkColor color) {
    cairo_save(fCr);
    cairo_identity_matrix(fCr);
    cairo_reset_clip(fCr);
    SkPaint paint(color);
    // Source mode replaces the pixels, alpha included. With source-over, clearing to transparent
    // would change nothing.
    paint.setBlendMode(SkBlendMode::kSrc);
    applyPaint(paint);
    cairo_paint(fCr);
    cairo_restore(fCr);
}

// Unlike clear(), blends the colour with what is there according to the mode, and leaves any clip
// in force. The canvas matrix plays no part, since the whole surface is painted.
void SkCanvas::drawColor(SkColor color, SkBlendMode mode) {
    cairo_save(fCr);
    cairo_identity_matrix(fCr);
    SkPaint paint(color);
    paint.setBlendMode(mode);
    applyPaint(paint);
    cairo_paint(fCr);
    cairo_restore(fCr);
}

void SkCanvas::drawRect(const SkRect& rect, const SkPaint& paint) {
    cairo_save(fCr);
    if (!applyMatrix()) {
        // The early return must still pair the cairo_save above, or the context's state stack
        // would grow with each skipped draw.
        cairo_restore(fCr);
        return;
    }
    cairo_new_path(fCr);
    cairo_rectangle(fCr, rect.fLeft, rect.fTop, rect.width(), rect.height());
    fillOrStroke(paint);
    cairo_restore(fCr);
}

void SkCanvas::drawRoundRect(const SkRect& rect, SkScalar rx, SkScalar ry, const SkPaint& paint) {
    if (rx <= 0 || ry <= 0) {
        drawRect(rect, paint);
        return;
    }
    // Limits the radii so opposite corners cannot overlap: a 100 by 20 rectangle with radii of 15
    // keeps rx at 15 but takes ry down to 10.
    rx = std::min(rx, rect.width() / 2);
    ry = std::min(ry, rect.height() / 2);
    SkPath path;
    // Corners run clockwise from the top right. Only this arc starts a contour; each later arcTo
    // first draws the straight side to its own start, and close() adds the top edge. For (0, 0,
    // 100, 20) with radii 5, this arc ends at (100, 5) and the next begins at (100, 15).
    path.arcTo(SkRect::MakeLTRB(rect.fRight - 2 * rx, rect.fTop, rect.fRight, rect.fTop + 2 * ry), 270, 90, true);
    path.arcTo(SkRect::MakeLTRB(rect.fRight - 2 * rx, rect.fBottom - 2 * ry, rect.fRight, rect.fBottom), 0, 90,
               false);
    path.arcTo(SkRect::MakeLTRB(rect.fLeft, rect.fBottom - 2 * ry, rect.fLeft + 2 * rx, rect.fBottom), 90, 90,
               false);
    path.arcTo(SkRect::MakeLTRB(rect.fLeft, rect.fTop, rect.fLeft + 2 * rx, rect.fTop + 2 * ry), 180, 90, false);
    path.close();
    drawPath(path, paint);
}

void SkCanvas::drawCircle(SkScalar cx, SkScalar cy, SkScalar radius, const SkPaint& paint) {
    if (radius <= 0) return;
    cairo_save(fCr);
    if (!applyMatrix()) {
        cairo_restore(fCr);
        return;
    }
    // cairo_arc joins any current point to the start of the arc with a line, so a leftover path
    // would show as a spur.
    cairo_new_path(fCr);
    cairo_arc(fCr, cx, cy, radius, 0, 2 * M_PI);
    fillOrStroke(paint);
    cairo_restore(fCr);
}

void SkCanvas::drawLine(SkScalar x0, SkScalar y0, SkScalar x1, SkScalar y1, const SkPaint& paint) {
    // A two-point path encloses no area and would fill to nothing, so the style is forced to
    // stroke on a copy and the caller's paint stays as it was.
    SkPaint stroke = paint;
    stroke.setStyle(SkPaint::kStroke_Style);
    cairo_save(fCr);
    if (!applyMatrix()) {
        cairo_restore(fCr);
        return;
    }
    cairo_new_path(fCr);
    cairo_move_to(fCr, x0, y0);
    cairo_line_to(fCr, x1, y1);
    fillOrStroke(stroke);
    cairo_restore(fCr);
}

void SkCanvas::drawPath(const SkPath& path, const SkPaint& paint) {
    cairo_save(fCr);
    if (!applyMatrix()) {
        cairo_restore(fCr);
        return;
    }
    cairo_new_path(fCr);
    path.appendTo(fCr);
    fillOrStroke(paint);
    cairo_restore(fCr);
}

void SkCanvas::drawImage(const sk_sp<SkImage>& image, SkScalar x, SkScalar y, const SkSamplingOptions& sampling,
                         const SkPaint* paint) {
    if (!image || !image->cairoSurface()) return;
    cairo_surface_t* src = image->cairoSurface();
    cairo_surface_mark_dirty(src);  // callers may have changed the pixels through peekPixels
    SkBlendMode mode = paint ? paint->getBlendMode() : SkBlendMode::kSrcOver;
    // The offset is applied to the picture first and the canvas matrix after it, so x and y are in
    // canvas units, not device pixels.
    SkMatrix total = SkMatrix::Concat(fMatrix, SkMatrix::Translate(x, y));

    if (!total.hasPerspective()) {
        cairo_save(fCr);
        if (!SetCairoMatrix(fCr, total)) {
            cairo_restore(fCr);
            return;
        }
        // Cairo fixes a source pattern to the matrix in force at this call, so the matrix has to
        // be set first. The filter belongs to the new pattern and therefore comes after.
        cairo_set_source_surface(fCr, src, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(fCr),
                                 sampling.filter == SkFilterMode::kLinear ? CAIRO_FILTER_BILINEAR
                                                                          : CAIRO_FILTER_NEAREST);
        cairo_set_operator(fCr, ToCairo(mode));
        cairo_new_path(fCr);
        // Filling only the picture's own rectangle keeps source mode from erasing the rest of the
        // canvas.
        cairo_rectangle(fCr, 0, 0, image->width(), image->height());
        cairo_fill(fCr);
        cairo_restore(fCr);
        return;
    }

    // Perspective: map every destination pixel centre back into the picture
    // and take the nearest source pixel.
    SkMatrix inverse;
    if (!total.invert(&inverse)) return;
    // Pending cairo drawing must reach memory before the pixels are read or written directly.
    cairo_surface_flush(fTarget);
    cairo_surface_flush(src);
    unsigned char* dst = cairo_image_surface_get_data(fTarget);
    int dw = cairo_image_surface_get_width(fTarget), dh = cairo_image_surface_get_height(fTarget);
    size_t dstStride = static_cast<size_t>(cairo_image_surface_get_stride(fTarget));
    const unsigned char* s = cairo_image_surface_get_data(src);
    size_t srcStride = static_cast<size_t>(cairo_image_surface_get_stride(src));
    int sw = image->width(), sh = image->height();
    if (!dst || !s) return;

    // Destination bounds of the picture when every corner maps in front of the eye.
    int x0 = 0, y0 = 0, x1 = dw, y1 = dh;
    const float cx[4] = {0, static_cast<float>(sw), static_cast<float>(sw), 0};
    const float cy[4] = {0, 0, static_cast<float>(sh), static_cast<float>(sh)};
    bool allFront = true;
    float minX = 1e30f, minY = 1e30f, maxX = -1e30f, maxY = -1e30f;
    for (int i = 0; i < 4; i++) {
        // A corner with w at or below zero lies behind the eye, where its projected position is no
        // use as a bound. With persp0 -0.01, persp2 1 and a width of 200, the right corners get w
        // = -1, and the whole target is scanned instead.
        float w = total[6] * cx[i] + total[7] * cy[i] + total[8];
        if (w <= 0) allFront = false;
        SkPoint p = total.mapXY(cx[i], cy[i]);
        minX = std::min(minX, p.fX), maxX = std::max(maxX, p.fX);
        minY = std::min(minY, p.fY), maxY = std::max(maxY, p.fY);
    }
    if (allFront) {
        // Clamps the box to the target, with exclusive ends: a maxX of 10.2 gives 12, so column 11
        // is the last one tried. A picture wholly outside leaves an empty range.
        x0 = std::max(0, static_cast<int>(std::floor(minX)));
        y0 = std::max(0, static_cast<int>(std::floor(minY)));
        x1 = std::min(dw, static_cast<int>(std::ceil(maxX)) + 1);
        y1 = std::min(dh, static_cast<int>(std::ceil(maxY)) + 1);
    }
    for (int py = y0; py < y1; py++) {
        unsigned char* row = dst + py * dstStride;
        for (int px = x0; px < x1; px++) {
            float fx = px + 0.5f, fy = py + 0.5f;
            float w = inverse[6] * fx + inverse[7] * fy + inverse[8];
            if (w <= 0) continue;
            float u = (inverse[0] * fx + inverse[1] * fy + inverse[2]) / w;
            float v = (inverse[3] * fx + inverse[4] * fy + inverse[5]) / w;
            // Written as a negated test so that NaN coordinates are skipped too. It has to precede
            // the casts below, which truncate to a pixel index and are valid only inside the
            // picture.
            if (!(u >= 0 && v >= 0 && u < sw && v < sh)) continue;
            const unsigned char* sp = s + static_cast<size_t>(v) * srcStride + static_cast<size_t>(u) * 4;
            unsigned char* dp = row + static_cast<size_t>(px) * 4;
            if (mode == SkBlendMode::kSrc) {
                memcpy(dp, sp, 4);
            } else if (mode == SkBlendMode::kSrcOver) {
                // Both sides are premultiplied, so each byte is source plus destination times (255
                // - alpha) / 255, rounded. Source 64 with alpha 128 over 200 gives 64 + (200 * 127
                // + 127) / 255 = 164. A premultiplied channel never exceeds its alpha, so the sum
                // stays within 255.
                unsigned inv = 255 - sp[3];
                for (int k = 0; k < 4; k++) dp[k] = static_cast<unsigned char>(sp[k] + (dp[k] * inv + 127) / 255);
            } else if (mode == SkBlendMode::kClear) {
                memset(dp, 0, 4);
            }
        }
    }
    // Tells cairo that the pixels changed behind its back, so it does not go on using cached
    // content.
    cairo_surface_mark_dirty(fTarget);
}

void SkCanvas::drawImageRect(const sk_sp<SkImage>& image, const SkRect& dst, const SkSamplingOptions& sampling,
                             const SkPaint* paint) {
    // The size check also guards the divisions below against zero.
    if (!image || image->width() <= 0 || image->height() <= 0) return;
    save();
    translate(dst.fLeft, dst.fTop);
    // Stretches the picture to dst: 50 by 20 pixels into a 100 by 10 box at (8, 4) scale by 2 and
    // 0.5, so the far corner lands on (108, 14). A dst with no width or height makes the matrix
    // singular, and drawImage then draws nothing.
    scale(dst.width() / image->width(), dst.height() / image->height());
    drawImage(image, 0, 0, sampling, paint);
    restore();
}

void SkCanvas::drawSimpleText(const void* text, size_t byteLength, SkTextEncoding encoding, SkScalar x, SkScalar y,
                              const SkFont& font, const SkPaint& paint) {
    if (!text || byteLength == 0 || encoding != SkTextEncoding::kUTF8 || font.getSize() <= 0) return;
    // cairo_show_text needs terminated, valid UTF-8; a malformed string would put the context into
    // an error state that silences all later drawing.
    std::string utf8 = SkStandinValidUtf8(static_cast<const char*>(text), byteLength);
    cairo_save(fCr);
    if (!applyMatrix()) {
        cairo_restore(fCr);
        return;
    }
    font.applyTo(fCr);
    applyPaint(paint);
    cairo_set_antialias(fCr, CAIRO_ANTIALIAS_GRAY);  // text is always smoothed
    cairo_new_path(fCr);
    cairo_move_to(fCr, x, y);
    cairo_show_text(fCr, utf8.c_str());
    // Showing text leaves a current point at the end of the line, which cairo_restore does not
    // remove.
    cairo_new_path(fCr);
    cairo_restore(fCr);
}
