/*
 * Checks Skia text, matrix and pixel helpers by comparing their results with small tables or with
 * measurements taken through the same font. The drawing tests measure a string with SkFont, draw
 * it on a raster surface in memory and scan the alpha bytes for ink, so their expected positions
 * follow whatever font file is loaded. The matrix test maps rectangle corners onto a quad, and the
 * last test writes raw bytes into a surface before taking images of it. Each test builds its own
 * objects, so their order does not matter.
 */
#include "utils/overlay/skiaUtils.h"

#include <gtest/gtest.h>

#include "overlayTestUtil.h"

using namespace overlaytest;

namespace {

SkFont TestFont(float size) { return SkFont(SkTypeface::MakeFromFile(FontPath().c_str()), size); }

TEST(SkiaUtilsTest, EdgeFilledCopy) {
    // Only the outermost blank at either end is replaced, by the nearest non-blank character: "
    // abc" becomes "a abc" and keeps its second blank. A text of blanks alone has nothing to copy
    // and stays as it is.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""}, {"  abc", "a abc"}, {"abc  ", "abc c"}, {" a ", "aaa"}, {"   ", "   "}, {"a", "a"}, {" ", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(SkiaUtils::EdgeFilledCopy(c.in), c.out) << '"' << c.in << '"';
}

TEST(SkiaUtilsTest, FitFontToWidth) {
    SkFont font = TestFont(40);
    SkRect full;
    font.measureText("Hello", 5, SkTextEncoding::kUTF8, &full);
    auto [bounds, fitted] = SkiaUtils::FitFontToWidth("Hello", SkTextEncoding::kUTF8, font, full.width() + 1);
    EXPECT_EQ(fitted.getSize(), 40);
    EXPECT_FLOAT_EQ(bounds.width(), full.width());

    auto [half, smaller] = SkiaUtils::FitFontToWidth("Hello", SkTextEncoding::kUTF8, font, full.width() / 2);
    EXPECT_LE(half.width(), full.width() / 2);
    // Half the width calls for about half of 40, so 20; the range leaves room for glyph widths
    // that do not scale exactly.
    EXPECT_GE(smaller.getSize(), 17);
    EXPECT_LE(smaller.getSize(), 21);
    EXPECT_EQ(font.getSize(), 40);  // the caller's font keeps its size

    // No size can satisfy a width of -1. Whole steps down from 10.5 would go from 0.5 to -0.5, so
    // the result has to be held at 0.
    SkFont fractional = TestFont(10.5f);
    auto [none, zero] = SkiaUtils::FitFontToWidth("Hello", SkTextEncoding::kUTF8, fractional, -1);
    EXPECT_EQ(zero.getSize(), 0);
}

// Draws and returns the left edge of the ink.
int InkLeft(const std::function<void(SkCanvas*)>& draw) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(600, 200));
    draw(surface->getCanvas());
    std::vector<unsigned char> px(600 * 200 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(600, 200), px.data(), 2400, 0, 0);
    // Starts one past the last column, so a drawing without ink returns 600.
    int left = 600;
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 600; x++)
            if (px[(y * 600 + x) * 4 + 3]) left = std::min(left, x);
    return left;
}

TEST(SkiaUtilsTest, DrawTextAlignment) {
    SkFont font = TestFont(30);
    SkRect b;
    font.measureText("HHH", 3, SkTextEncoding::kUTF8, &b);
    float tw = b.width();
    SkPaint paint(SK_ColorBLACK);
    // With tw = 60, align 1 puts the left edge at 20 + 300 - 60 = 260 and align 2 at 20 + 240 / 2
    // = 140. The unknown value 5 behaves like 0.
    struct Case {
        int align;
        float expected;
    } cases[] = {{0, 20}, {5, 20}, {1, 20 + 300 - tw}, {2, 20 + (300 - tw) / 2}};
    for (const auto& c : cases) {
        int left = InkLeft([&](SkCanvas* cv) {
            SkiaUtils::DrawText(cv, "HHH", SkTextEncoding::kUTF8, font, paint, c.align, 20, 100, 300);
        });
        EXPECT_NEAR(left, c.expected, 1.5) << "align " << c.align;
    }
}

TEST(SkiaUtilsTest, DrawTextInBoxCentresInk) {
    SkFont font = TestFont(30);
    SkRect b;
    font.measureText("H", 1, SkTextEncoding::kUTF8, &b);
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(200, 100));
    SkiaUtils::DrawTextInBox(surface->getCanvas(), "H", SkTextEncoding::kUTF8, font, SkPaint(SK_ColorBLACK), 2,
                             SkRect::MakeLTRB(0, 0, 200, 100));
    std::vector<unsigned char> px(200 * 100 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(200, 100), px.data(), 800, 0, 0);
    int top = 100, bottom = 0;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 200; x++)
            if (px[(y * 200 + x) * 4 + 3]) top = std::min(top, y), bottom = std::max(bottom, y + 1);
    // Ink (height th) centred: baseline = 100 - (100 - th) / 2 - bounds.bottom.
    EXPECT_NEAR(top, (100 - b.height()) / 2, 1.5);
    EXPECT_NEAR(bottom, 100 - (100 - b.height()) / 2, 1.5);
}

TEST(SkiaUtilsTest, QuadToRectMatrix) {
    SkMatrix id = SkiaUtils::QuadToRectMatrix({0, 0}, {640, 0}, {640, 480}, {0, 480}, 640, 480);
    EXPECT_TRUE(id.isIdentity());
    SkPoint q[4] = {{10, 20}, {300, 40}, {280, 260}, {30, 200}};
    SkMatrix m = SkiaUtils::QuadToRectMatrix(q[0], q[1], q[2], q[3], 400, 300);
    const SkPoint corners[4] = {{0, 0}, {400, 0}, {400, 300}, {0, 300}};
    for (int i = 0; i < 4; i++) {
        // The matrix takes points of the rectangle to the quad, so corner i must land on q[i].
        SkPoint p = m.mapXY(corners[i].fX, corners[i].fY);
        EXPECT_NEAR(p.fX, q[i].fX, 0.05) << i;
        EXPECT_NEAR(p.fY, q[i].fY, 0.05) << i;
    }
    EXPECT_TRUE(m.hasPerspective());
    // This quad is a plain 100 x 50 rectangle at (5, 5), so the matrix only doubles and shifts: x
    // = 50 goes to 2 * 50 + 5 = 105.
    SkMatrix affine = SkiaUtils::QuadToRectMatrix({5, 5}, {105, 5}, {105, 55}, {5, 55}, 50, 25);
    EXPECT_FALSE(affine.hasPerspective());
    EXPECT_FLOAT_EQ(affine.mapXY(50, 25).fX, 105);
}

TEST(SkiaUtilsTest, UnpremultiplyInPlace) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(2, 1));
    SkPixmap pm;
    ASSERT_TRUE(surface->peekPixels(&pm));
    unsigned char* p = static_cast<unsigned char*>(pm.writable_addr());
    const unsigned char in[8] = {128, 64, 0, 128, 10, 20, 30, 255};
    memcpy(p, in, 8);
    struct Case {
        bool swap, premul;
        unsigned char out[8];
    } cases[] = {
        {false, true, {254, 127, 0, 128, 10, 20, 30, 255}},
        {true, false, {128, 0, 127, 254, 255, 30, 20, 10}},
        {false, false, {128, 64, 0, 128, 10, 20, 30, 255}},
    };
    // The last row expects the original bytes after two converting calls, so a conversion must not
    // reach the surface's own pixels.
    for (const auto& c : cases) {
        auto image = surface->makeImageSnapshot();
        SkiaUtils::Unpremultiply(image, c.swap, c.premul);
        SkPixmap out;
        ASSERT_TRUE(image->peekPixels(&out));
        EXPECT_EQ(0, memcmp(out.addr(), c.out, 8)) << c.swap << c.premul;
    }
    SkiaUtils::Unpremultiply(nullptr, true, true);  // nothing to do
}

}  // namespace
