/*
 * Checks how an Image holds a picture and how it gets one from a file, a file URL or memory. The
 * first tests hand it Cairo surfaces, a holder with several frames or a Skia image, and read back
 * type, size, frames, delays and converted flags. The later ones mostly write a solid-colour PNG
 * to a temporary folder, free the surface and load the file back, comparing the size with the
 * requested scale or box. Where a load must fail, they look for the reason in the captured log and
 * often check that the type is TypeNone afterwards.
 */
#include "utils/overlay/image.h"

#include <gtest/gtest.h>

#include "overlayTestUtil.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"

using namespace overlaytest;

namespace {

// An image with no picture still reports one frame, so the frame count can't be used to tell
// whether anything is loaded; the type or a null frame can.
TEST(ImageTest, NewImageIsEmpty) {
    Image image;
    EXPECT_EQ(image.GetType(), Image::TypeNone);
    EXPECT_EQ(image.GetWidth(), 0u);
    EXPECT_EQ(image.GetHeight(), 0u);
    EXPECT_EQ(image.GetFrameCount(), 1u);
    EXPECT_EQ(image.GetFrameDelay(0), 0u);
    EXPECT_EQ(image.GetCairoFrame(0), nullptr);
    EXPECT_TRUE(image.GetPremultiplied());
    EXPECT_FALSE(image.IsFrameConverted(0));
    EXPECT_EQ(image.GetPath(), "");
}

TEST(ImageTest, CairoSurfaceFrameAndConvertedFlags) {
    Image image;
    cairo_surface_t* s = SolidSurface(30, 20, {1, 2, 3, 255});
    ASSERT_TRUE(image.SetCairoSurface(s));
    EXPECT_EQ(image.GetType(), Image::TypeCairo);
    EXPECT_EQ(image.GetWidth(), 30u);
    EXPECT_EQ(image.GetHeight(), 20u);
    EXPECT_EQ(image.GetImageInfo()->scale, 1.0);
    EXPECT_EQ(image.GetFrameCount(), 1u);
    // The same pointer comes back, so the image holds the surface itself and not a copy. The test
    // leaves destroying it to the image and does not touch s after Clear.
    EXPECT_EQ(image.GetCairoFrame(0), s);
    EXPECT_EQ(image.GetCairoFrame(1), nullptr);
    EXPECT_FALSE(image.IsFrameConverted(0));
    image.SetFrameConverted(true, 0);
    EXPECT_TRUE(image.IsFrameConverted(0));
    image.SetFrameConverted(true, 5);  // out of range: nothing
    EXPECT_FALSE(image.IsFrameConverted(5));
    image.Clear();
    EXPECT_EQ(image.GetType(), Image::TypeNone);
    EXPECT_FALSE(image.IsFrameConverted(0));  // type 0 has no flags
    EXPECT_EQ(image.GetWidth(), 30u);         // the size record stays
}

// Frames, delays and converted flags are parallel lists that AddFrame has to grow together,
// because one index is used for all three. A delay asked for past the end gives 0.
TEST(ImageTest, HolderWithFramesAndDelays) {
    auto data = std::make_shared<ImageDataCairo>();
    data->AddFrame(SolidSurface(8, 4, {0, 0, 0, 255}), 100);
    data->AddFrame(SolidSurface(8, 4, {0, 0, 0, 255}), 250);
    Image image;
    image.SetImageDataCairo(data);
    EXPECT_EQ(image.GetFrameCount(), 2u);
    EXPECT_EQ(image.GetFrameDelay(0), 100u);
    EXPECT_EQ(image.GetFrameDelay(1), 250u);
    EXPECT_EQ(image.GetFrameDelay(2), 0u);
    EXPECT_EQ(image.GetWidth(), 8u);
    EXPECT_EQ(data->frames.size(), data->delays.size());
    EXPECT_EQ(data->frames.size(), data->converted.size());
}

// A holder without frames is still TypeCairo but counts 0 frames, unlike a new Image, which counts
// 1. Reading the size must not depend on a first frame being there.
TEST(ImageTest, EmptyHolderGivesZeroSize) {
    Image image;
    image.SetImageDataCairo(std::make_shared<ImageDataCairo>());
    EXPECT_EQ(image.GetType(), Image::TypeCairo);
    EXPECT_EQ(image.GetWidth(), 0u);
    EXPECT_EQ(image.GetHeight(), 0u);
    EXPECT_EQ(image.GetFrameCount(), 0u);
}

// A Skia image is a single frame with no delay, and index 1 gives an empty image instead of the
// first one again. The converted flag works here as it does for Cairo frames.
TEST(ImageTest, SkiaImageCountsOneFrame) {
    auto surface = SkSurfaces::Raster(SkImageInfo::MakeN32Premul(40, 10));
    ASSERT_TRUE(surface);
    Image image;
    image.SetSkiaImage(nullptr, surface->makeImageSnapshot());
    EXPECT_EQ(image.GetType(), Image::TypeSkia);
    EXPECT_EQ(image.GetWidth(), 40u);
    EXPECT_EQ(image.GetHeight(), 10u);
    EXPECT_EQ(image.GetFrameCount(), 1u);
    EXPECT_EQ(image.GetFrameDelay(0), 0u);
    EXPECT_TRUE(image.GetSkiaFrame(0).first);
    EXPECT_FALSE(image.GetSkiaFrame(1).first);
    image.SetFrameConverted(true, 0);
    EXPECT_TRUE(image.IsFrameConverted(0));
}

TEST(ImageTest, ScaleNearOneLeavesFramesButSizeRecordTruncates) {
    TempDir dir;
    cairo_surface_t* src = SolidSurface(200, 100, {0, 0, 255, 255});
    WritePngSurface(dir / "red.png", src);
    cairo_surface_destroy(src);

    Image image;
    ASSERT_TRUE(image.LoadFile(dir / "red.png", 1.000005));
    // 200 * 1.000005 is 200.001, which truncates to 200, so the size record and the surface still
    // agree.
    EXPECT_EQ(image.GetWidth(), 200u);  // truncate(200 * 1.000005)
    EXPECT_EQ(cairo_image_surface_get_width(image.GetCairoFrame(0)), 200);

    Image half;
    ASSERT_TRUE(half.LoadFile(dir / "red.png", 0.5));
    EXPECT_EQ(half.GetWidth(), 100u);
    EXPECT_EQ(half.GetHeight(), 50u);
    cairo_surface_t* f = half.GetCairoFrame(0);
    EXPECT_EQ(cairo_image_surface_get_width(f), 100);
    // Samples the middle of the 100 x 50 result, away from the edges, where scaling could blend in
    // transparency.
    ExpectPixel(f, 50, 25, {0, 0, 255, 255});
    EXPECT_EQ(half.GetPath(), dir / "red.png");
}

// The smaller of the two ratios decides, so that the whole picture fits: 400 / 100 = 4 and 400 /
// 50 = 8 give scale 4 and a size of 400 x 200. The box is a target and not just an upper limit,
// since a smaller picture is enlarged.
TEST(ImageTest, LoadSkiaFitEnlargesToTheBox) {
    TempDir dir;
    cairo_surface_t* src = SolidSurface(100, 50, {255, 0, 0, 255});
    WritePngSurface(dir / "blue.png", src);
    cairo_surface_destroy(src);

    Image image;
    ASSERT_TRUE(image.LoadSkiaFit("file://" + (dir / "blue.png"), 400, 400));
    EXPECT_EQ(image.GetType(), Image::TypeSkia);
    EXPECT_EQ(image.GetWidth(), 400u);
    EXPECT_EQ(image.GetHeight(), 200u);
    EXPECT_DOUBLE_EQ(image.GetImageInfo()->scale, 4.0);
    auto frame = image.GetSkiaFrame(0).first;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 400);
    EXPECT_EQ(frame->height(), 200);
}

TEST(ImageTest, ReadSkiaImageFailures) {
    // The level is shared by the whole process, so it is raised before the messages are captured
    // and set back to Info at the end for the tests that follow.
    Logger::SetLevel(Logger::Debug);
    TempDir dir;
    Image image;
    EXPECT_FALSE(image.ReadSkiaImage(""));
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.ReadSkiaImage("http://x/y.png")); });
    EXPECT_NE(log.find("Image - only image type file is supported"), std::string::npos);
    log = CaptureLog([&] { EXPECT_FALSE(image.ReadSkiaImage("file://" + (dir / "missing.png"))); });
    EXPECT_NE(log.find("Image - read file error: file not found"), std::string::npos);
    // The file begins with the eight-byte PNG signature, so it looks like a PNG but has nothing
    // after it that can be decoded.
    WriteAll(dir / "bad.png", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
    log = CaptureLog([&] { EXPECT_FALSE(image.LoadSkiaFit("file://" + (dir / "bad.png"), 10, 10)); });
    EXPECT_NE(log.find("Image - read file"), std::string::npos);
    EXPECT_EQ(image.GetType(), Image::TypeNone);
    Logger::SetLevel(Logger::Info);
}

TEST(ImageTest, LoadUsesTextAfterFileScheme) {
    TempDir dir;
    cairo_surface_t* src = SolidSurface(4, 4, {0, 255, 0, 255});
    WritePngSurface(dir / "g.png", src);
    cairo_surface_destroy(src);
    Image image;
    ASSERT_TRUE(image.Load("junk file://" + (dir / "g.png"), false, false, 1.0));
    EXPECT_EQ(image.GetType(), Image::TypeCairo);
    EXPECT_FALSE(image.Load("", false, false, 1.0));
    // The image still holds the picture from the first load, so this shows that a failed load also
    // drops what was there before.
    EXPECT_FALSE(image.Load("file://" + (dir / "none.png"), false, false, 1.0));
    EXPECT_EQ(image.GetType(), Image::TypeNone);
}

// The search for ".gif" covers the whole path, not just the extension. Caching is requested here,
// yet no .ovl may appear.
TEST(ImageTest, GifInFolderNameGoesThroughGiflibAndNoCache) {
    TempDir dir;
    std::filesystem::create_directory(dir / "anim.gif.d");
    std::string path = dir / "anim.gif.d/pic.png";
    cairo_surface_t* src = SolidSurface(4, 4, {0, 255, 0, 255});
    WritePngSurface(path, src);
    cairo_surface_destroy(src);
    Image image;
    // giflib cannot read a PNG: the ".gif" in the folder name picked it.
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.Load("file://" + path, false, true, 1.0)); });
    EXPECT_NE(log.find("Gif read error"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "anim.gif.d/pic.ovl"));
}

TEST(ImageTest, MemoryLoadOfPngAndGif) {
    TempDir dir;
    cairo_surface_t* src = SolidSurface(6, 3, {0, 0, 255, 255});
    WritePngSurface(dir / "r.png", src);
    cairo_surface_destroy(src);
    std::string png = ReadAll(dir / "r.png");
    Image image;
    // The scale applies to memory loads too: 6 * 2.0 = 12. With no file behind the picture, the
    // path stays empty.
    ASSERT_TRUE(image.LoadMemory(reinterpret_cast<const unsigned char*>(png.data()), static_cast<int>(png.size()),
                                 false, 2.0));
    EXPECT_EQ(image.GetWidth(), 12u);
    EXPECT_EQ(image.GetPath(), "");

    WriteGif(dir / "a.gif", 2, 2, {{255, 0, 0}, {0, 0, 255}}, 0,
             {{0, 0, 2, 2, {0, 1, 1, 0}, 5}, {0, 0, 2, 2, {1, 1, 1, 1}, 7}});
    std::string gif = ReadAll(dir / "a.gif");
    Image anim;
    ASSERT_TRUE(anim.LoadMemory(reinterpret_cast<const unsigned char*>(gif.data()), static_cast<int>(gif.size()), true,
                                1.0));
    EXPECT_EQ(anim.GetFrameCount(), 2u);
    // GIF delays are stored in hundredths of a second, and the image reports milliseconds, so 7
    // becomes 70.
    EXPECT_EQ(anim.GetFrameDelay(1), 70u);
}

// The file itself is valid, but a scale of 1000 would make it 100000 x 10000. The load has to fail
// with a logged reason and leave no picture behind.
TEST(ImageTest, OversizedScaleIsRefused) {
    TempDir dir;
    cairo_surface_t* src = SolidSurface(100, 10, {0, 0, 255, 255});
    WritePngSurface(dir / "w.png", src);
    cairo_surface_destroy(src);
    Image image;
    std::string log = CaptureLog([&] { EXPECT_FALSE(image.LoadFile(dir / "w.png", 1000.0)); });
    EXPECT_NE(log.find("Image - scaled size out of range"), std::string::npos);
    EXPECT_EQ(image.GetType(), Image::TypeNone);
}

}  // namespace
