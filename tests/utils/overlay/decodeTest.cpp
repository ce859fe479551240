// Decoders and the camera pixel conversion, checked on golden pixels.
#include <IL/il.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include "pictureHeaderCases.h"

#include "overlayTestUtil.h"
#include "utils/overlay/cairoUtils.h"

using namespace overlaytest;

namespace {

struct ConvertCase {
    const char* what;
    Bgra in;
    bool swap, premultiplied;
    unsigned char out[4];  // memory bytes after the conversion
};

TEST(UnpremultiplyTest, GoldenPixels) {
    const ConvertCase cases[] = {
        {"opaque unchanged", {10, 200, 255, 255}, false, true, {10, 200, 255, 255}},
        {"half alpha doubles", {128, 64, 0, 128}, false, true, {254, 127, 0, 128}},
        {"alpha zero", {0, 0, 0, 0}, false, true, {0, 0, 0, 0}},
        {"alpha zero with stray colour", {9, 9, 9, 0}, false, true, {0, 0, 0, 0}},
        {"swap reverses", {10, 20, 30, 255}, true, true, {255, 30, 20, 10}},
        {"swap divides even when not premultiplied", {64, 0, 32, 128}, true, false, {128, 63, 0, 127}},
        {"swap alpha zero", {5, 6, 7, 0}, true, true, {0, 0, 0, 0}},
        {"nothing to do", {64, 0, 32, 128}, false, false, {64, 0, 32, 128}},
        {"colour above alpha clamps", {200, 100, 50, 100}, true, false, {100, 127, 254, 255}},
        {"one", {1, 1, 1, 1}, false, true, {254, 254, 254, 1}},
    };
    for (const auto& c : cases) {
        cairo_surface_t* s = SolidSurface(3, 2, c.in);
        CairoUtils::UnpremultiplySurface(s, c.swap, c.premultiplied);
        cairo_surface_flush(s);
        const unsigned char* p = cairo_image_surface_get_data(s) + cairo_image_surface_get_stride(s) + 8;
        for (int k = 0; k < 4; k++) EXPECT_EQ(p[k], c.out[k]) << c.what << " byte " << k;
        cairo_surface_destroy(s);
    }
}

TEST(UnpremultiplyTest, RowIntoBufferLeavesSource) {
    const unsigned char src[8] = {128, 64, 0, 128, 1, 2, 3, 255};
    unsigned char dst[8];
    CairoUtils::UnpremultiplyRow(dst, src, 2, true, true);
    const unsigned char want[8] = {128, 0, 127, 254, 255, 3, 2, 1};
    EXPECT_EQ(0, memcmp(dst, want, 8));
    EXPECT_EQ(src[0], 128);
}

TEST(DevilTest, GreyAndGreyAlphaPng) {
    TempDir dir;
    const unsigned char grey[4] = {0, 100, 200, 255};
    WritePng(dir / "g.png", 2, 2, PNG_FORMAT_GRAY, grey);
    auto data = CairoUtils::LoadImageFile(dir / "g.png");
    ASSERT_TRUE(data);
    ASSERT_EQ(data->frames.size(), 1u);
    ExpectPixel(data->frames[0], 1, 0, {100, 100, 100, 255});
    ExpectPixel(data->frames[0], 0, 1, {200, 200, 200, 255});

    const unsigned char ga[4] = {200, 128, 255, 0};  // (200, alpha 128), (255, alpha 0)
    WritePng(dir / "ga.png", 2, 1, PNG_FORMAT_GA, ga);
    data = CairoUtils::LoadImageFile(dir / "ga.png");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {100, 100, 100, 128}, 1);
    ExpectPixel(data->frames[0], 1, 0, {0, 0, 0, 0});
}

TEST(DevilTest, RgbaPngIsPremultiplied) {
    TempDir dir;
    const unsigned char rgba[8] = {255, 128, 0, 128, 10, 20, 30, 255};
    WritePng(dir / "c.png", 2, 1, PNG_FORMAT_RGBA, rgba);
    auto data = CairoUtils::LoadImageFile(dir / "c.png");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {0, 64, 128, 128}, 1);
    ExpectPixel(data->frames[0], 1, 0, {30, 20, 10, 255});
}

TEST(DevilTest, SixteenBitPngFallsBackToRgbaConversion) {
    TempDir dir;
    const uint16_t px[8] = {65535, 0, 0, 65535, 0, 0, 65535, 65535};
    WritePng(dir / "d.png", 2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, px);
    auto data = CairoUtils::LoadImageFile(dir / "d.png");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {0, 0, 255, 255}, 1);
    ExpectPixel(data->frames[0], 1, 0, {255, 0, 0, 255}, 1);
}

TEST(DevilTest, PalettedPng) {
    TempDir dir;
    const unsigned char map[6] = {255, 0, 0, 0, 0, 255};  // red, blue
    const unsigned char idx[4] = {0, 1, 1, 0};
    WritePng(dir / "p.png", 2, 2, PNG_FORMAT_RGB_COLORMAP, idx, map, 2);
    auto data = CairoUtils::LoadImageFile(dir / "p.png");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {0, 0, 255, 255});
    ExpectPixel(data->frames[0], 1, 0, {255, 0, 0, 255});
}

TEST(DevilTest, BottomUpBmpComesOutUpright) {
    TempDir dir;
    std::vector<unsigned char> rgb = {255, 0, 0, 255, 0, 0,  // top row red
                                      0, 0, 255, 0, 0, 255};  // bottom row blue
    WriteAll(dir / "b.bmp", MakeBmp(2, 2, rgb));
    auto data = CairoUtils::LoadImageFile(dir / "b.bmp");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {0, 0, 255, 255});
    ExpectPixel(data->frames[0], 0, 1, {255, 0, 0, 255});
}

TEST(DevilTest, MemoryAndFailures) {
    TempDir dir;
    const unsigned char grey[1] = {77};
    WritePng(dir / "g.png", 1, 1, PNG_FORMAT_GRAY, grey);
    std::string bytes = ReadAll(dir / "g.png");
    auto data = CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, {77, 77, 77, 255});

    std::string log = CaptureLog([&] {
        EXPECT_FALSE(CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>("nonsense"), 8));
        EXPECT_FALSE(CairoUtils::LoadImageFile(dir / "missing.png"));
    });
    EXPECT_NE(log.find("Load image error: "), std::string::npos);
    // The DevIL error stack was drained: a good load afterwards succeeds.
    EXPECT_TRUE(CairoUtils::LoadImageFile(dir / "g.png"));
}

// Peak resident size of this process so far, in MiB.
long PeakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// A valid grey PNG of w x h black pixels, built row by row so the test itself
// never holds the raster: zeros deflate to a few hundred KB.
std::string BlackGreyPng(uint32_t w, uint32_t h) {
    using picture_header_cases::Be32;
    auto chunk = [](const std::string& type, const std::string& data) {
        std::string body = type + data;
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return Be32(static_cast<uint32_t>(data.size())) + body + Be32(static_cast<uint32_t>(crc));
    };
    std::string idat;
    z_stream z{};
    deflateInit(&z, 1);
    std::vector<unsigned char> row(w + 1, 0), out(1 << 16);
    auto drain = [&](int flush) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&z, flush);
        idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        return rc;
    };
    for (uint32_t y = 0; y < h; y++) {
        z.next_in = row.data();
        z.avail_in = static_cast<uInt>(row.size());
        while (z.avail_in > 0) drain(Z_NO_FLUSH);
    }
    while (drain(Z_FINISH) != Z_STREAM_END) {
    }
    deflateEnd(&z);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += chunk("IHDR", Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5));
    png += chunk("IDAT", idat);
    png += chunk("IEND", "");
    return png;
}

// Pictures that declare more pixels than a surface here may hold are refused
// from their header, before the decoder allocates for them.
TEST(DevilTest, DeclaredSizeIsRefusedBeforeDecoding) {
    TempDir dir;
    const std::string hugePng = BlackGreyPng(20000, 20000);
    ASSERT_LT(hugePng.size(), 2u << 20);
    std::string jpeg = MakeJpeg(16, 16, 10, 20, 30);
    size_t sof = jpeg.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    auto withSides = [&](uint16_t w, uint16_t h) {
        std::string j = jpeg;
        j[sof + 5] = static_cast<char>(h >> 8), j[sof + 6] = static_cast<char>(h & 0xff);
        j[sof + 7] = static_cast<char>(w >> 8), j[sof + 8] = static_cast<char>(w & 0xff);
        return j;
    };
    struct Case {
        const char* file;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"huge.png", hugePng, "Load image error: picture too large (20000x20000)"},
        {"huge.jpg", withSides(20000, 20000), "Load image error: picture too large (20000x20000)"},
        {"wide.jpg", withSides(9000, 10), "Load image error: picture too large (9000x10)"},
        {"wide.bmp", picture_header_cases::Bmp(9000, -2), "Load image error: picture too large (9000x2)"},
        // TGA has no magic: the extension names it.
        {"wide.tga", picture_header_cases::Tga(40000, 2), "Load image error: picture too large (40000x2)"},
        // Read as what DevIL will decode it as: a PNG named .tga is a TGA to it.
        {"png.tga", picture_header_cases::Png(1, 1) + std::string(64, '\0'),
         "Load image error: picture too large (18505x21060)"},
    };
    const long before = PeakRssMiB();
    for (const auto& c : cases) {
        WriteAll(dir / c.file, c.bytes);
        std::shared_ptr<ImageDataCairo> fromFile, fromMemory;
        std::string log = CaptureLog([&] { fromFile = CairoUtils::LoadImageFile(dir / c.file); });
        EXPECT_FALSE(fromFile) << c.file;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.file << ": " << log;
        if (std::string(c.file).find(".tga") != std::string::npos) continue;  // memory has no extension
        log = CaptureLog([&] {
            fromMemory = CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                     static_cast<int>(c.bytes.size()));
        });
        EXPECT_FALSE(fromMemory) << c.file;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.file << ": " << log;
    }
    EXPECT_LT(PeakRssMiB() - before, 64) << "the decoder allocated for a refused picture";
    // The real picture of the same kind still loads.
    WriteAll(dir / "fine.jpg", jpeg);
    EXPECT_TRUE(CairoUtils::LoadImageFile(dir / "fine.jpg"));
}

TEST(DevilTest, FilesLargerThanAnyPictureAreNotRead) {
    TempDir dir;
    {
        std::ofstream big(dir / "big.png", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(CairoUtils::kMaxPictureBytes));
        big.put('\0');
    }
    std::shared_ptr<ImageDataCairo> data;
    std::string log = CaptureLog([&] { data = CairoUtils::LoadImageFile(dir / "big.png"); });
    EXPECT_FALSE(data);
    EXPECT_NE(log.find("Load image error: file too large"), std::string::npos) << log;
}

// The PNG reader under DevIL is never told that the bytes ended: a chunk
// running past the end used to keep it reading stale data for ever.
TEST(DevilTest, PngWhoseChunksRunPastTheEndIsRefused) {
    TempDir dir;
    const std::string good = BlackGreyPng(7, 5);
    std::string longChunk = good;
    longChunk[33] = '\x01';  // the chunk after IHDR claims 16 MiB more
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"chunk past the end", longChunk},
        {"no end chunk", good.substr(0, good.size() - 12)},
        {"cut in the data", good.substr(0, 45)},
    };
    for (const auto& c : cases) {
        WriteAll(dir / "cut.png", c.bytes);
        std::shared_ptr<ImageDataCairo> fromFile, fromMemory;
        std::string log = CaptureLog([&] {
            fromFile = CairoUtils::LoadImageFile(dir / "cut.png");
            fromMemory = CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                     static_cast<int>(c.bytes.size()));
        });
        EXPECT_FALSE(fromFile) << c.what;
        EXPECT_FALSE(fromMemory) << c.what;
        EXPECT_NE(log.find("Load image error: PNG chunks run past the end of the picture"), std::string::npos)
            << c.what << ": " << log;
    }
    WriteAll(dir / "good.png", good + "trailing bytes");
    auto data = CairoUtils::LoadImageFile(dir / "good.png");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 6, 4, {0, 0, 0, 255});
}

TEST(PaletteTest, NamesAndConversions) {
    EXPECT_EQ(CairoUtils::ImageFormatName(IL_RGBA), "RGBA");
    EXPECT_EQ(CairoUtils::ImageFormatName(IL_BGR), "Unknown");
    EXPECT_EQ(CairoUtils::ImageFormatName(IL_COLOUR_INDEX), "COLOR_INDEX");
    EXPECT_EQ(CairoUtils::PaletteTypeName(IL_PAL_BGRA32), "IL_PAL_BGRA32");
    EXPECT_EQ(CairoUtils::PaletteTypeName(0x9999), "Unknown");

    const unsigned char pal[8] = {10, 20, 30, 128, 40, 50, 60, 255};
    const unsigned char idx[3] = {0, 1, 7};  // 7 is past the two-entry palette
    unsigned char out[12];
    ASSERT_TRUE(CairoUtils::ConvertPalette(out, 3, idx, IL_PAL_RGBA32, pal, 2));
    const unsigned char want[12] = {15, 10, 5, 128, 60, 50, 40, 255, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(out, want, 12));
    ASSERT_TRUE(CairoUtils::ConvertPalette(out, 2, idx, IL_PAL_BGR32, pal, 2));
    const unsigned char wantBgr[8] = {10, 20, 30, 255, 40, 50, 60, 255};
    EXPECT_EQ(0, memcmp(out, wantBgr, 8));

    std::string log = CaptureLog([&] {
        EXPECT_EQ(CairoUtils::SurfaceFromIlData(IL_COLOUR_INDEX, 1, 3, idx, IL_PAL_NONE, pal, 2), nullptr);
    });
    EXPECT_NE(log.find("Unsupported palette format: IL_PAL_NONE"), std::string::npos);
    EXPECT_EQ(CairoUtils::SurfaceFromIlData(IL_ALPHA, 1, 1, idx, 0, nullptr), nullptr);
    EXPECT_EQ(CairoUtils::SurfaceFromIlDataChecked(IL_LUMINANCE, 1, 1, idx, 0, nullptr, 2), nullptr);
    cairo_surface_t* s = CairoUtils::SurfaceFromIlDataChecked(IL_LUMINANCE, 1, 1, idx + 1, 0, nullptr, 1);
    ASSERT_NE(s, nullptr);
    ExpectPixel(s, 0, 0, {1, 1, 1, 255});
    cairo_surface_destroy(s);
}

// ---- GIF ----

const std::vector<GifColorType> kMap = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
const Bgra kRed{0, 0, 255, 255}, kGreen{0, 255, 0, 255}, kBlue{255, 0, 0, 255}, kClear{0, 0, 0, 0};

TEST(GifTest, DelaysAndFrames) {
    TempDir dir;
    WriteGif(dir / "d.gif", 2, 2, kMap, 0,
             {{0, 0, 2, 2, {1, 1, 1, 1}, 10}, {0, 0, 2, 2, {2, 2, 2, 2}, 20}, {0, 0, 2, 2, {3, 3, 3, 3}, 0}});
    auto data = CairoUtils::LoadGifFile(dir / "d.gif");
    ASSERT_TRUE(data);
    ASSERT_EQ(data->frames.size(), 3u);
    EXPECT_EQ(data->delays, (std::vector<uint32_t>{100, 200, 0}));
    EXPECT_EQ(data->converted, (std::vector<bool>{false, false, false}));
    ExpectPixel(data->frames[0], 0, 0, kRed);
    ExpectPixel(data->frames[1], 1, 1, kGreen);
    ExpectPixel(data->frames[2], 1, 0, kBlue);
}

TEST(GifTest, TransparencyShowsPreviousFrameAndFramesAreClipped) {
    TempDir dir;
    // Frame 2 starts at (1, 1) with size 2 x 2 in a 2 x 2 screen: only its
    // top-left pixel lands; index 0 is transparent.
    WriteGif(dir / "t.gif", 2, 2, kMap, 0,
             {{0, 0, 2, 2, {1, 1, 1, 1}, 0, 1}, {1, 0, 1, 2, {0, 2}, 0, 1, 0}, {1, 1, 1, 1, {3}, 0, 1}});
    auto data = CairoUtils::LoadGifFile(dir / "t.gif");
    ASSERT_TRUE(data);
    ASSERT_EQ(data->frames.size(), 3u);
    ExpectPixel(data->frames[1], 1, 0, kRed);    // transparent: previous frame shows
    ExpectPixel(data->frames[1], 1, 1, kGreen);
    ExpectPixel(data->frames[2], 1, 1, kBlue);
    ExpectPixel(data->frames[2], 0, 0, kRed);
}

TEST(GifTest, DisposeToBackgroundClearsWhenBackgroundIsTransparent) {
    TempDir dir;
    // Background index 0 equals the first frame's transparent index.
    WriteGif(dir / "b.gif", 2, 1, kMap, 0, {{0, 0, 1, 1, {1}, 0, 2, 0}, {1, 0, 1, 1, {2}, 0, 1}});
    auto data = CairoUtils::LoadGifFile(dir / "b.gif");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, kRed);
    ExpectPixel(data->frames[1], 0, 0, kClear);
    ExpectPixel(data->frames[1], 1, 0, kGreen);

    // Background index 3 (blue), no transparency: the rectangle turns blue.
    WriteGif(dir / "c.gif", 2, 1, kMap, 3, {{0, 0, 1, 1, {1}, 0, 2}, {1, 0, 1, 1, {2}, 0, 1}});
    data = CairoUtils::LoadGifFile(dir / "c.gif");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[1], 0, 0, kBlue);
}

TEST(GifTest, DisposeToPreviousRestores) {
    TempDir dir;
    WriteGif(dir / "p.gif", 2, 1, kMap, 0,
             {{0, 0, 2, 1, {1, 1}, 0, 1}, {0, 0, 1, 1, {3}, 0, 3}, {1, 0, 1, 1, {2}, 0, 1}});
    auto data = CairoUtils::LoadGifFile(dir / "p.gif");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[1], 0, 0, kBlue);
    ExpectPixel(data->frames[2], 0, 0, kRed);  // restored to before frame 2
    ExpectPixel(data->frames[2], 1, 0, kGreen);
}

TEST(GifTest, LocalColourMapWins) {
    TempDir dir;
    GifFrame f{0, 0, 1, 1, {0}, 0, 1};
    f.localMap = {{0, 0, 255}, {0, 0, 0}};
    WriteGif(dir / "l.gif", 1, 1, kMap, 0, {f});
    auto data = CairoUtils::LoadGifFile(dir / "l.gif");
    ASSERT_TRUE(data);
    ExpectPixel(data->frames[0], 0, 0, kBlue);
}

TEST(GifTest, LargeGifIsWarnedAboutButDecoded) {
    TempDir dir;
    std::vector<GifFrame> frames;
    for (int i = 0; i < 6; i++) frames.push_back({0, 0, 1, 1, {1}, 0, 1});
    WriteGif(dir / "big.gif", 1000, 1000, kMap, 0, frames);
    std::shared_ptr<ImageDataCairo> data;
    std::string log = CaptureLog([&] { data = CairoUtils::LoadGifFile(dir / "big.gif"); });
    ASSERT_TRUE(data);
    EXPECT_EQ(data->frames.size(), 6u);
    EXPECT_NE(log.find("Trying to load large gif (resolution: 1000x1000, frames: 6). This could cause system "
                       "instability because of huge memory requirements."),
              std::string::npos);

    WriteGif(dir / "small.gif", 1000, 1000, kMap, 0, {frames[0]});
    log = CaptureLog([&] { data = CairoUtils::LoadGifFile(dir / "small.gif"); });
    ASSERT_TRUE(data);
    EXPECT_EQ(log.find("Trying to load large gif"), std::string::npos);
}

TEST(GifTest, OversizedInputsAreRefused) {
    TempDir dir;
    struct Case {
        const char* what;
        int sw, sh;
        std::vector<GifFrame> frames;
    } cases[] = {
        {"wide screen", 9000, 1, {{0, 0, 1, 1, {1}}}},
        {"too many pixels over all frames", 8192, 8192, {{0, 0, 1, 1, {1}}, {0, 0, 1, 1, {1}}}},
        {"frame wider than the bound", 10, 10, {{0, 0, 9000, 1, std::vector<unsigned char>(9000, 1)}}},
    };
    for (const auto& c : cases) {
        WriteGif(dir / "o.gif", c.sw, c.sh, kMap, 0, c.frames);
        std::shared_ptr<ImageDataCairo> data;
        std::string log = CaptureLog([&] { data = CairoUtils::LoadGifFile(dir / "o.gif"); });
        EXPECT_FALSE(data) << c.what;
        EXPECT_NE(log.find("Gif read error: image too large"), std::string::npos) << c.what;
        std::string bytes = ReadAll(dir / "o.gif");
        log = CaptureLog([&] {
            data = CairoUtils::LoadGifMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<unsigned>(bytes.size()));
        });
        EXPECT_FALSE(data) << c.what;
    }
}

// giflib allocates a raster for every frame of its own size: a small screen
// with huge frames is refused from the frames' areas, before giflib runs.
TEST(GifTest, HugeFramesOnASmallScreenAreRefused) {
    TempDir dir;
    const std::string bytes = picture_header_cases::Gif(16, 16, {{8192, 8192}, {8192, 8192}, {8192, 8192}});
    WriteAll(dir / "f.gif", bytes);
    const long before = PeakRssMiB();
    std::shared_ptr<ImageDataCairo> data;
    std::string log = CaptureLog([&] { data = CairoUtils::LoadGifFile(dir / "f.gif"); });
    EXPECT_FALSE(data);
    EXPECT_NE(log.find("Gif read error: image too large (resolution: 16x16, frames: 3)"), std::string::npos) << log;
    log = CaptureLog([&] {
        data = CairoUtils::LoadGifMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned>(bytes.size()));
    });
    EXPECT_FALSE(data);
    EXPECT_NE(log.find("Gif read error: image too large"), std::string::npos) << log;
    // Through DevIL too, when a download without a GIF content type holds one.
    log = CaptureLog([&] {
        data = CairoUtils::LoadImageMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
    });
    EXPECT_FALSE(data);
    EXPECT_NE(log.find("Load image error: picture too large (16x16)"), std::string::npos) << log;
    EXPECT_LT(PeakRssMiB() - before, 32);
}

TEST(GifTest, BrokenInputs) {
    TempDir dir;
    std::string log = CaptureLog([&] {
        EXPECT_FALSE(CairoUtils::LoadGifFile(dir / "missing.gif"));
        EXPECT_FALSE(CairoUtils::LoadGifMemory(reinterpret_cast<const unsigned char*>("GIF89a"), 6));
        EXPECT_FALSE(CairoUtils::LoadGifMemory(nullptr, 0));
    });
    EXPECT_NE(log.find("Gif read error: "), std::string::npos);
    // A GIF cut in the middle of its image data.
    WriteGif(dir / "d.gif", 2, 2, kMap, 0, {{0, 0, 2, 2, {1, 1, 1, 1}}});
    std::string bytes = ReadAll(dir / "d.gif");
    bytes.resize(bytes.size() - 6);
    log = CaptureLog([&] {
        EXPECT_FALSE(CairoUtils::LoadGifMemory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               static_cast<unsigned>(bytes.size())));
    });
    EXPECT_NE(log.find("Gif read error: decode error"), std::string::npos);
}

TEST(PngEncodeTest, SurfaceToPng) {
    cairo_surface_t* s = SolidSurface(3, 3, kRed);
    std::string png = CairoUtils::SurfaceToPng(s);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    cairo_surface_destroy(s);
}

}  // namespace

namespace {

// Every (colour, alpha) pair against the conversion's own definition, through
// single pixels and through uniform runs of four.
TEST(UnpremultiplyTest, ExhaustiveAgainstDefinition) {
  for (bool portable : {false, true}) {
    CairoUtils::UsePortableUnpremultiply(portable);
    SCOPED_TRACE(portable ? "portable form" : "widest form of this CPU");
    for (bool swap : {false, true}) {
        for (int a = 0; a < 256; a++) {
            std::vector<unsigned char> row(256 * 4 * 4);
            for (int c = 0; c < 256; c++) {
                for (int k = 0; k < 4; k++) {
                    unsigned char* p = &row[(c * 4 + k) * 4];
                    p[0] = p[1] = p[2] = static_cast<unsigned char>(c);
                    p[3] = static_cast<unsigned char>(a);
                }
            }
            CairoUtils::UnpremultiplyRow(row.data(), row.data(), 256 * 4, swap, true);
            for (int c = 0; c < 256; c++) {
                float g = a == 0 ? 0.0f : 1.0f / (static_cast<float>(a) * 0.003921569f);
                float v = static_cast<float>(c) * g;
                int want = a == 0 ? 0 : v >= 255.0f ? 255 : static_cast<int>(v);
                const unsigned char* p = &row[c * 16];
                int colour = swap ? p[1] : p[0];
                int alpha = swap ? p[0] : p[3];
                ASSERT_EQ(colour, want) << "c " << c << " a " << a << " swap " << swap;
                ASSERT_EQ(alpha, a);
                if (c <= a && a > 0) {
                    ASSERT_LE(colour, 255);
                }
            }
        }
    }
    // Alpha 255 leaves colour unchanged, which the opaque fast path relies on.
    for (int c = 0; c < 256; c++) {
        unsigned char p[4] = {static_cast<unsigned char>(c), 0, 0, 255};
        CairoUtils::UnpremultiplyRow(p, p, 1, false, true);
        ASSERT_EQ(p[0], c);
    }
    // Rows of mixed runs, with a tail no vector covers, agree pixel by pixel.
    std::vector<unsigned char> row(37 * 4), single(4);
    for (size_t i = 0; i < row.size(); i += 4) {
        unsigned a = (i / 4) < 16 ? 0 : (i / 4) < 32 ? 255 : static_cast<unsigned>(i * 7 % 256);
        row[i] = static_cast<unsigned char>(a / 2), row[i + 1] = static_cast<unsigned char>(a / 3);
        row[i + 2] = static_cast<unsigned char>(a), row[i + 3] = static_cast<unsigned char>(a);
    }
    for (bool swap : {false, true}) {
        std::vector<unsigned char> out(row.size());
        CairoUtils::UnpremultiplyRow(out.data(), row.data(), 37, swap, true);
        for (size_t i = 0; i < row.size(); i += 4) {
            CairoUtils::UnpremultiplyRow(single.data(), &row[i], 1, swap, true);
            ASSERT_EQ(0, memcmp(single.data(), &out[i], 4)) << "pixel " << i / 4 << " swap " << swap;
        }
    }
  }
  CairoUtils::UsePortableUnpremultiply(false);
}

}  // namespace
