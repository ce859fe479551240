// The drawing stand-in: what the toolkit and the Skia-drawn services rely on.
#include <gtest/gtest.h>

#include "overlayTestUtil.h"
#include "skia/skia.h"

using namespace overlaytest;

namespace {

// Bounds are relative to the baseline with y growing downwards, so ink above it has a negative
// top. The measurements at size 40 serve as reference for the half-size check.
TEST(SkStandinTest, MeasureTextGivesInkBoundsWithNegativeTop) {
    SkFont font(SkTypeface::MakeFromFile(FontPath().c_str()), 40);
    ASSERT_TRUE(font.getTypeface());
    SkRect bounds;
    float advance = font.measureText("Hg", 2, SkTextEncoding::kUTF8, &bounds);
    EXPECT_GT(advance, 0);
    EXPECT_LT(bounds.fTop, -20);    // cap height above the baseline
    EXPECT_GT(bounds.fBottom, 0);   // the descender of g
    EXPECT_GT(bounds.width(), 30);
    // Ink width and advance are different measures; the margin of 2 lets glyph edges reach
    // slightly past the advance.
    EXPECT_LE(bounds.width(), advance + 2);

    SkRect half;
    font.setSize(20);
    font.measureText("Hg", 2, SkTextEncoding::kUTF8, &half);
    // Halving the font size should halve the width; 1.5 leaves room for rounding of glyph
    // outlines.
    EXPECT_NEAR(half.width(), bounds.width() / 2, 1.5);

    SkRect none;
    EXPECT_EQ(font.measureText("", 0, SkTextEncoding::kUTF8, &none), 0);
    EXPECT_TRUE(none.isEmpty());
    // Blanks move the pen but leave no ink, so the bounds must stay empty.
    font.measureText("   ", 3, SkTextEncoding::kUTF8, &none);
    EXPECT_TRUE(none.isEmpty());
    font.setSize(0);
    EXPECT_EQ(font.measureText("Hg", 2, SkTextEncoding::kUTF8, &none), 0);
    // Invalid UTF-8 is measured, not fatal.
    font.setSize(20);
    // 0xc3 opens a two-byte sequence that never gets its second byte.
    EXPECT_GT(font.measureText("a\xc3", 2, SkTextEncoding::kUTF8, &none), 0);
    // The default face needs no file.
    SkFont plain;
    EXPECT_GT(plain.measureText("abc", 3, SkTextEncoding::kUTF8), 0);
    // An unreadable font file yields a null typeface, which callers can test for.
    EXPECT_FALSE(SkTypeface::MakeFromFile("/nonexistent.ttf"));
}

TEST(SkStandinTest, ReadPixelsCopiesOnlyTheOverlapAtTheCallersStride) {
    auto surface = SkSurfaces::Raster(SkImageInfo::Make(3, 2, kBGRA_8888_SkColorType, kPremul_SkAlphaType));
    ASSERT_TRUE(surface);
    // The arguments are alpha, red, green, blue, so the BGRA bytes read back below are 10, 20, 30,
    // 255.
    surface->getCanvas()->clear(SkColorSetARGB(255, 30, 20, 10));
    auto image = surface->makeImageSnapshot();
    ASSERT_TRUE(image);

    // A 16 x 16 destination with 80-byte rows, pre-filled with 0xEE.
    const size_t rowBytes = 80;
    // 80 bytes hold 20 pixels while the destination is 16 wide. The loop runs to x = 20 so that
    // the four padding columns are checked as well.
    std::vector<unsigned char> dst(rowBytes * 16, 0xEE);
    ASSERT_TRUE(image->readPixels(nullptr, SkImageInfo::Make(16, 16, kBGRA_8888_SkColorType, kPremul_SkAlphaType),
                                  dst.data(), rowBytes, 0, 0, SkImage::kDisallow_CachingHint));
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 20; x++) {
            const unsigned char* p = &dst[y * rowBytes + x * 4];
            if (y < 2 && x < 3) {
                EXPECT_EQ(p[0], 10);
                EXPECT_EQ(p[1], 20);
                EXPECT_EQ(p[2], 30);
                EXPECT_EQ(p[3], 255);
            } else {
                EXPECT_EQ(p[0], 0xEE) << x << "," << y;  // untouched outside the picture
            }
        }
    }
    // An origin inside the picture, and one outside it.
    std::vector<unsigned char> small(8, 0);
    // Starting at 1,1 the two pixels are columns 1 and 2 of the last row, so the request lies just
    // inside the 3 x 2 picture.
    EXPECT_TRUE(image->readPixels(SkImageInfo::MakeN32Premul(2, 1), small.data(), 8, 1, 1));
    EXPECT_EQ(small[2], 30);
    // Column 3 is the first one past the right edge, so nothing overlaps and the call must report
    // false.
    EXPECT_FALSE(image->readPixels(SkImageInfo::MakeN32Premul(2, 1), small.data(), 8, 3, 0));
    EXPECT_FALSE(image->readPixels(SkImageInfo::MakeN32Premul(2, 1), small.data(), 4, 0, 0));  // rows too short
    // RGBA destination swaps red and blue.
    ASSERT_TRUE(image->readPixels(SkImageInfo::Make(1, 1, kRGBA_8888_SkColorType, kPremul_SkAlphaType),
                                  small.data(), 4, 0, 0));
    // Red (30) now comes first and blue (10) third, the reverse of the BGRA read above.
    EXPECT_EQ(small[0], 30);
    EXPECT_EQ(small[2], 10);
}

// Writes into an image's pixels through a pixmap, then draws that image elsewhere. The change must
// show up in the target, which proves that the pixmap addresses the image's own memory and not a
// copy.
TEST(SkStandinTest, PeekPixelsIsWritableAndSeenByLaterDraws) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(2, 2));
    auto image = surface->makeImageSnapshot();
    SkPixmap pixmap;
    ASSERT_TRUE(image->peekPixels(&pixmap));
    EXPECT_EQ(pixmap.width(), 2);
    // Two pixels of 4 bytes need at least 8; a surface may use longer rows.
    EXPECT_GE(pixmap.rowBytes(), 8u);
    unsigned char* p = static_cast<unsigned char*>(pixmap.writable_addr());
    p[0] = 255, p[3] = 255;  // top-left blue, opaque
    auto target = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(2, 2));
    target->getCanvas()->drawImage(image, 0, 0);
    std::vector<unsigned char> out(16);
    target->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(2, 2), out.data(), 8, 0, 0);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[3], 255);
    // Byte 7 is the alpha of the second pixel, which was never written and must still be
    // transparent.
    EXPECT_EQ(out[7], 0);
}

// Covers what Raster must refuse: a zero side, a side one above the limit, a 16-bit colour type,
// and rows too short for the width. Three pixels need 12 bytes per row, so 64 is accepted and
// kept, while 6 is refused.
TEST(SkStandinTest, RasterSurfaceLimits) {
    EXPECT_FALSE(SkSurfaces::Raster(SkImageInfo::MakeN32Premul(0, 10)));
    EXPECT_FALSE(SkSurfaces::Raster(SkImageInfo::MakeN32Premul(kSkMaxRasterSide + 1, 1)));
    EXPECT_FALSE(SkSurfaces::Raster(SkImageInfo::Make(4, 4, kRGB_565_SkColorType, kPremul_SkAlphaType)));
    auto padded = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(3, 3), 64);
    ASSERT_TRUE(padded);
    SkPixmap pm;
    ASSERT_TRUE(padded->peekPixels(&pm));
    EXPECT_EQ(pm.rowBytes(), 64u);
    EXPECT_FALSE(SkSurfaces::Raster(SkImageInfo::MakeN32Premul(3, 3), 6));
}

TEST(SkStandinTest, DecodesPngAndJpegAndRefusesOthers) {
    TempDir dir;
    // Two pixels with straight alpha: red at alpha 128, then opaque blue.
    const unsigned char rgba[8] = {255, 0, 0, 128, 0, 0, 255, 255};
    WritePng(dir / "a.png", 2, 1, PNG_FORMAT_RGBA, rgba);
    auto codec = SkCodec::MakeFromData(SkData::MakeFromFileName((dir / "a.png").c_str()));
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->getInfo().width(), 2);
    auto [image, result] = codec->getImage();
    ASSERT_EQ(result, SkCodec::kSuccess);
    std::vector<unsigned char> px(8);
    // Reading as premultiplied scales the red: 255 * 128 / 255 = 128.
    image->readPixels(SkImageInfo::MakeN32Premul(2, 1), px.data(), 8, 0, 0);
    EXPECT_EQ(px[2], 128);  // premultiplied red
    EXPECT_EQ(px[3], 128);
    EXPECT_EQ(px[4], 255);  // blue

    std::string jpeg = MakeJpeg(16, 8, 0, 0, 255);
    SkCodec::Result jr;
    // The empty release callback leaves ownership with the jpeg string, which therefore has to
    // stay alive while the data is in use.
    auto jcodec = SkJpegDecoder::Decode(SkData::MakeWithProc(jpeg.data(), jpeg.size(), [](const void*, void*) {}, nullptr), &jr);
    ASSERT_TRUE(jcodec);
    EXPECT_EQ(jr, SkCodec::kSuccess);
    auto [jimage, jresult] = jcodec->getImage();
    ASSERT_EQ(jresult, SkCodec::kSuccess);
    EXPECT_EQ(jimage->width(), 16);
    std::vector<unsigned char> jp(4);
    jimage->readPixels(SkImageInfo::MakeN32Premul(1, 1), jp.data(), 4, 3, 3);
    // JPEG is lossy, so blue gets a tolerance; alpha does not come from the file and must be
    // exactly opaque.
    EXPECT_NEAR(jp[0], 255, 3);
    EXPECT_EQ(jp[3], 255);

    EXPECT_FALSE(SkCodec::MakeFromData(SkData::MakeWithCopy("hello", 5)));
    EXPECT_FALSE(SkCodec::MakeFromData(SkData::MakeFromFileName((dir / "missing.png").c_str())));
    EXPECT_FALSE(SkCodec::MakeFromData(nullptr));
    std::string broken = jpeg.substr(0, 40);
    auto bcodec = SkCodec::MakeFromData(SkData::MakeWithCopy(broken.data(), broken.size()));
    // A cut stream may be refused when the codec is made or later when it decodes; both are
    // accepted, but success is not.
    if (bcodec) {
        EXPECT_NE(std::get<1>(bcodec->getImage()), SkCodec::kSuccess);
    }
    EXPECT_STREQ(SkCodec::ResultToString(SkCodec::kSuccess), "success");
    EXPECT_STREQ(SkCodec::ResultToString(SkCodec::kErrorInInput), "error in input");
}

// Draws shapes under changing matrices and probes pixels just inside and just outside their edges.
// The drawings share one surface and lie apart, so each probe concerns a single shape.
TEST(SkStandinTest, CanvasScaleTranslateRectAndCircle) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(100, 100));
    SkCanvas* canvas = surface->getCanvas();
    canvas->translate(10, 10);
    // Scaling after translating leaves the offset unscaled: a point p lands at 2p + 10, so the
    // corner 10,5 goes to 30,20.
    canvas->scale(2, 2);
    SkPaint paint(SkColorSetARGB(255, 255, 0, 0));
    canvas->drawRect(SkRect::MakeXYWH(0, 0, 10, 5), paint);  // device (10,10)-(30,20)
    // Without the reset the circle would be scaled and moved off its probes.
    canvas->resetMatrix();
    SkPaint half(SkColorSetARGB(128, 0, 0, 255));
    // Source mode stores the paint's premultiplied value as it is, so blue and alpha both read
    // 128.
    half.setBlendMode(SkBlendMode::kSrc);
    canvas->drawCircle(70, 70, 10, half);
    std::vector<unsigned char> px(100 * 100 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(100, 100), px.data(), 400, 0, 0);
    // Looks into px at the time of the call, so it sees the new pixels after the second readPixels
    // below.
    auto at = [&](int x, int y) { return &px[(y * 100 + x) * 4]; };
    EXPECT_EQ(at(15, 15)[2], 255);
    EXPECT_EQ(at(29, 19)[2], 255);
    EXPECT_EQ(at(31, 15)[3], 0);
    EXPECT_EQ(at(15, 21)[3], 0);
    EXPECT_EQ(at(70, 70)[3], 128);
    EXPECT_EQ(at(70, 70)[0], 128);
    // This pixel is about 21 from the centre, well outside the radius of 10 although near the
    // circle's bounding box.
    EXPECT_EQ(at(85, 85)[3], 0);

    // Stroked rectangle replaces a band along the edges (blend source).
    SkPaint stroke(SkColorSetARGB(255, 0, 255, 0));
    stroke.setStyle(SkPaint::kStroke_Style);
    stroke.setStrokeWidth(4);
    stroke.setBlendMode(SkBlendMode::kSrc);
    // A stroke of width 4 is centred on the edge at x = 2 and covers 0 to 4, so columns 1 and 3
    // are both green. The middle must stay empty because nothing is filled.
    canvas->drawRect(SkRect::MakeLTRB(2, 2, 98, 98), stroke);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(100, 100), px.data(), 400, 0, 0);
    EXPECT_EQ(at(1, 50)[1], 255);
    EXPECT_EQ(at(3, 50)[1], 255);
    EXPECT_EQ(at(50, 50)[3], 0);
}

TEST(SkStandinTest, DrawImageWithPerspective) {
    auto src = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(10, 10));
    src->getCanvas()->clear(SK_ColorWHITE);
    auto image = src->makeImageSnapshot();
    auto dst = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(50, 50));
    // The values are given row by row. The last row makes the divisor 0.01x + 1, so points further
    // right are pulled towards the origin.
    SkMatrix m = SkMatrix::MakeAll(1, 0, 5, 0, 1, 5, 0.01f, 0, 1);
    EXPECT_TRUE(m.hasPerspective());
    dst->getCanvas()->concat(m);
    dst->getCanvas()->drawImage(image, 0, 0);
    std::vector<unsigned char> px(50 * 50 * 4);
    dst->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(50, 50), px.data(), 200, 0, 0);
    SkPoint c = m.mapXY(5, 5);
    // The image's centre 5,5 maps to 10 / 1.05, about 9.52 on both axes, so pixel 9,9 is probed.
    EXPECT_EQ(px[(static_cast<int>(c.fY) * 50 + static_cast<int>(c.fX)) * 4 + 3], 255);
    // No corner of the mapped image goes beyond 15, so 40,40 must be untouched.
    EXPECT_EQ(px[(40 * 50 + 40) * 4 + 3], 0);
}

TEST(SkStandinTest, MatrixTypeAndInverse) {
    SkMatrix m = SkMatrix::MakeAll(2, 0, 3, 0, 4, 5, 0, 0, 1);
    EXPECT_EQ(m.getType(), SkMatrix::kTranslate_Mask | SkMatrix::kScale_Mask);
    SkMatrix inv;
    ASSERT_TRUE(m.invert(&inv));
    // The matrix sends x to 2x + 3 and y to 4y + 5, so 2,1 becomes 7,9 and the inverse must lead
    // back.
    SkPoint p = inv.mapXY(7, 9);
    EXPECT_FLOAT_EQ(p.fX, 2);
    EXPECT_FLOAT_EQ(p.fY, 1);
    // Zero scale collapses every point into one, so there is no inverse and the call must say so.
    EXPECT_FALSE(SkMatrix::MakeAll(0, 0, 0, 0, 0, 0, 0, 0, 1).invert(&inv));
    EXPECT_TRUE(SkMatrix().isIdentity());
    EXPECT_FLOAT_EQ(SkPoint::Length(3, 4), 5);
}

// Ties drawing to measuring: the ink found on the surface must lie where the measured bounds,
// shifted by the drawing origin, say it will.
TEST(SkStandinTest, DrawSimpleTextInksNearTheBaseline) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(200, 100));
    SkFont font(SkTypeface::MakeFromFile(FontPath().c_str()), 40);
    SkRect bounds;
    font.measureText("H", 1, SkTextEncoding::kUTF8, &bounds);
    surface->getCanvas()->drawSimpleText("H", 1, SkTextEncoding::kUTF8, 50, 70, font, SkPaint(SK_ColorBLACK));
    std::vector<unsigned char> px(200 * 100 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(200, 100), px.data(), 800, 0, 0);
    // Starts from the opposite ends so that the first inked pixel replaces all three; bottom is
    // exclusive.
    int top = 100, bottom = 0, left = 200;
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 200; x++)
            if (px[(y * 200 + x) * 4 + 3]) top = std::min(top, y), bottom = std::max(bottom, y + 1), left = std::min(left, x);
    // H has no descender, so its ink ends at the baseline y = 70. One pixel of tolerance covers
    // partly covered edge rows.
    EXPECT_NEAR(bottom, 70, 1);
    // fTop is negative, so adding it to the baseline moves upwards.
    EXPECT_NEAR(top, 70 + bounds.fTop, 1);
    EXPECT_NEAR(left, 50 + bounds.fLeft, 1);
}

TEST(SkStandinTest, PathArcs) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(100, 100));
    SkPath path;
    // Angles grow clockwise from the right because y points down: 90 is the bottom, and a sweep of
    // 180 passes the left side to the top.
    path.arcTo(SkRect::MakeLTRB(0, 0, 100, 100), 90, 180, true);  // left half disc
    path.close();
    surface->getCanvas()->drawPath(path, SkPaint(SK_ColorBLACK));
    std::vector<unsigned char> px(100 * 100 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(100, 100), px.data(), 400, 0, 0);
    // Both probes lie 30 from the centre at 50,50, inside the radius of 50, so only the side of
    // the disc tells them apart.
    EXPECT_EQ(px[(50 * 100 + 20) * 4 + 3], 255);
    EXPECT_EQ(px[(50 * 100 + 80) * 4 + 3], 0);
}

TEST(SkStandinTest, LightenKeepsTheLighterChannelAndRotationRestores) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(60, 60));
    SkCanvas* canvas = surface->getCanvas();
    canvas->clear(SkColorSetARGB(255, 200, 40, 120));
    // Against the background 200, 40, 120 the paint has less red, more green and equal blue, so
    // each outcome of the per-channel maximum occurs once.
    SkPaint lighten(SkColorSetARGB(255, 100, 150, 120));
    lighten.setBlendMode(SkBlendMode::kLighten);
    canvas->drawRect(SkRect::MakeLTRB(0, 0, 20, 20), lighten);

    // A square turned 45 degrees about its corner, then the matrix restored.
    canvas->save();
    // Moving first and rotating second puts the square's own corner 0,0 at 40,20 and makes it the
    // pivot.
    canvas->translate(40, 20);
    canvas->rotate(45);
    SkPaint both(SkColorSetARGB(255, 255, 255, 0));
    // Stroke and fill together also cover a band of 1 outside the square, half the stroke width.
    both.setStyle(SkPaint::kStrokeAndFill_Style);
    both.setStrokeWidth(2);
    canvas->drawRect(SkRect::MakeLTRB(0, 0, 10, 10), both);
    canvas->restore();
    // Restore must undo both the translation and the rotation made since save.
    EXPECT_TRUE(canvas->getTotalMatrix().isIdentity());

    std::vector<unsigned char> px(60 * 60 * 4);
    surface->makeImageSnapshot()->readPixels(SkImageInfo::MakeN32Premul(60, 60), px.data(), 240, 0, 0);
    auto at = [&](int x, int y) { return &px[(y * 60 + x) * 4]; };
    EXPECT_EQ(at(10, 10)[2], 200);  // red: the background's
    EXPECT_EQ(at(10, 10)[1], 150);  // green: the paint's
    EXPECT_EQ(at(10, 10)[0], 120);
    // The turned square's centre lies below its corner; beside the corner is background.
    EXPECT_EQ(at(40, 27)[1], 255);
    EXPECT_EQ(at(40, 27)[0], 0);
    // One row below the corner the turned square is only a few pixels wide, so 47,21 still shows
    // the background's green.
    EXPECT_EQ(at(47, 21)[1], 40);
}

}  // namespace
