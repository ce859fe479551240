/*
 * Builds small input pictures and examines the resulting pixels, so that tests need no stored
 * image files. Writers put pictures in a file or return their bytes; readers work directly on the
 * memory of cairo image surfaces with four bytes per pixel. Direct access follows cairo's
 * protocol: flush before touching the memory, mark dirty after writing. The void helpers use
 * ASSERT, which leaves only the helper, so the calling test goes on after a failure.
 */
#pragma once

// Fixtures for the image toolkit tests: pictures written by the tests
// themselves (PNG through cairo and libpng, GIF through giflib, JPEG through
// TurboJPEG, BMP by hand), a temporary folder, pixel reads and ink boxes.

#include <cairo.h>
#include <gif_lib.h>
#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace overlaytest {

// mkdtemp replaces the X characters in place, so the template must be a writable array. The result
// is empty if no folder could be made.
inline std::string MakeTempDir() {
    char tmpl[] = "/tmp/qv_overlay_test_XXXXXX";
    char* dir = mkdtemp(tmpl);
    return dir ? std::string(dir) : std::string();
}

// Creates its folder on construction and deletes it with all contents on destruction, so it must
// outlive every use of the paths built with operator/.
struct TempDir {
    std::string path = MakeTempDir();
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Reads the bytes unchanged; a file that cannot be opened gives an empty string, the same as an
// empty file.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Bgra {
    int b, g, r, a;
};

// Returns the stored bytes, with colour still premultiplied by alpha. On a little-endian machine
// ARGB32 lies in memory as B, G, R, A. The coordinates are not checked and must lie inside the
// surface.
inline Bgra PixelAt(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const unsigned char* p = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Compares each channel separately, so a failure names the channel and position. The default
// tolerance of 0 demands exact values; lossy sources need more.
inline void ExpectPixel(cairo_surface_t* s, int x, int y, Bgra want, int tol = 0) {
    Bgra got = PixelAt(s, x, y);
    EXPECT_NEAR(got.b, want.b, tol) << "B at " << x << "," << y;
    EXPECT_NEAR(got.g, want.g, tol) << "G at " << x << "," << y;
    EXPECT_NEAR(got.r, want.r, tol) << "R at " << x << "," << y;
    EXPECT_NEAR(got.a, want.a, tol) << "A at " << x << "," << y;
}

// Smallest box holding every pixel with alpha above zero; empty (w 0) when none.
struct InkBox {
    int left = 0, top = 0, right = 0, bottom = 0;  // right/bottom exclusive
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

inline InkBox FindInk(cairo_surface_t* s) {
    cairo_surface_flush(s);
    int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    // Starts inverted so that the first inked pixel sets all four sides. A single pixel at 3,4
    // gives left 3, top 4, right 4, bottom 5, thus width 1.
    InkBox box{w, h, 0, 0};
    bool any = false;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            if (d[y * stride + x * 4 + 3] > 0) {
                any = true;
                box.left = std::min(box.left, x);
                box.top = std::min(box.top, y);
                box.right = std::max(box.right, x + 1);
                box.bottom = std::max(box.bottom, y + 1);
            }
        }
    }
    // Without ink the box is still inverted and would report a negative width, so a zeroed one is
    // returned.
    return any ? box : InkBox{};
}

// Surfaces of different size are unequal. Rows are compared one by one, each with its own stride,
// so padding bytes after the last pixel play no part.
inline bool SamePixels(cairo_surface_t* a, cairo_surface_t* b) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    int h = cairo_image_surface_get_height(a);
    if (h != cairo_image_surface_get_height(b) || cairo_image_surface_get_width(a) != cairo_image_surface_get_width(b))
        return false;
    size_t row = static_cast<size_t>(cairo_image_surface_get_width(a)) * 4;
    for (int y = 0; y < h; y++) {
        if (memcmp(cairo_image_surface_get_data(a) + y * cairo_image_surface_get_stride(a),
                   cairo_image_surface_get_data(b) + y * cairo_image_surface_get_stride(b), row) != 0)
            return false;
    }
    return true;
}

// A surface filled with one premultiplied BGRA value.
inline cairo_surface_t* SolidSurface(int w, int h, Bgra px) {
    // The caller owns the returned surface and must destroy it. Half-transparent red is passed as
    // 0, 0, 128, 128, since the bytes are stored as given.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_surface_flush(s);
    unsigned char* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned char* p = d + y * stride + x * 4;
            p[0] = px.b, p[1] = px.g, p[2] = px.r, p[3] = px.a;
        }
    // Tells cairo that the pixels changed behind its back; otherwise it could go on using cached
    // contents.
    cairo_surface_mark_dirty(s);
    return s;
}

inline void WritePngSurface(const std::string& path, cairo_surface_t* s) {
    ASSERT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
}

// PNG through libpng's simple writer; format e.g. PNG_FORMAT_RGBA,
// PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_LINEAR_RGB_ALPHA (16-bit),
// PNG_FORMAT_RGB_COLORMAP (paletted).
inline void WritePng(const std::string& path, int w, int h, uint32_t format, const void* pixels,
                     const void* colormap = nullptr, int colormapEntries = 0) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = format;
    image.colormap_entries = colormapEntries;
    // The first 0 keeps linear formats at 16 bits, and the second is the row stride, meaning
    // tightly packed rows.
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap)) << image.message;
}

// A GIF frame: rectangle, index raster, delay (1/100 s), disposal, transparent index (-1 none).
struct GifFrame {
    // The raster holds one palette index per pixel, row by row, and must have at least w * h
    // entries because WriteGif reads that many.
    GifFrame(int l, int t, int w, int h, std::vector<unsigned char> r, int d = 0, int disp = 0, int tr = -1)
        : left(l), top(t), width(w), height(h), raster(std::move(r)), delay(d), disposal(disp), transparent(tr) {}
    int left, top, width, height;
    std::vector<unsigned char> raster;
    int delay = 0;
    int disposal = 0;
    int transparent = -1;
    // When empty, the frame has no map of its own and uses the global one.
    std::vector<GifColorType> localMap;
};

// Writes the blocks in the order the format demands: screen descriptor, then for each frame its
// control extension, image descriptor and rows. Colour maps need a power of two as size, since
// giflib returns null for other counts.
inline void WriteGif(const std::string& path, int sw, int sh, const std::vector<GifColorType>& globalMap,
                     int background, const std::vector<GifFrame>& frames) {
    int err = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
    ASSERT_NE(gif, nullptr);
    ColorMapObject* global = globalMap.empty() ? nullptr
                                               : GifMakeMapObject(static_cast<int>(globalMap.size()), globalMap.data());
    // Selects GIF89a, the version that has the graphic control extension written for each frame.
    EGifSetGifVersion(gif, true);
    ASSERT_EQ(EGifPutScreenDesc(gif, sw, sh, 8, background, global), GIF_OK);
    for (const GifFrame& f : frames) {
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = f.disposal;
        gcb.DelayTime = f.delay;
        gcb.TransparentColor = f.transparent;
        gcb.UserInputFlag = false;
        GifByteType ext[4];
        size_t n = EGifGCBToExtension(&gcb, ext);
        // The extension applies to the image that follows it, so it must come before the image
        // descriptor.
        ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext), GIF_OK);
        ColorMapObject* local =
            f.localMap.empty() ? nullptr : GifMakeMapObject(static_cast<int>(f.localMap.size()), f.localMap.data());
        ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, local), GIF_OK);
        for (int y = 0; y < f.height; y++) {
            ASSERT_EQ(EGifPutLine(gif, const_cast<GifPixelType*>(f.raster.data() + y * f.width), f.width), GIF_OK);
        }
        // giflib made its own copy of the map, so this one can go.
        if (local) GifFreeMapObject(local);
    }
    if (global) GifFreeMapObject(global);
    ASSERT_EQ(EGifCloseFile(gif, &err), GIF_OK);
}

// Makes a picture of one colour in memory. Full chroma resolution (4:4:4) and high default quality
// keep decoded values close to the input, though not exact.
inline std::string MakeJpeg(int w, int h, unsigned char r, unsigned char g, unsigned char b, int quality = 95) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = r, rgb[i + 1] = g, rgb[i + 2] = b;
    tjhandle h2 = tjInitCompress();
    // A null pointer with size 0 lets TurboJPEG allocate the output; it is copied into the string
    // before tjFree releases it.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(h2, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, quality, 0);
    std::string bytes(reinterpret_cast<char*>(out), size);
    tjFree(out);
    tjDestroy(h2);
    return bytes;
}

// 24-bit bottom-up BMP; pixels given top row first as R, G, B.
inline std::string MakeBmp(int w, int h, const std::vector<unsigned char>& rgbTopDown) {
    // Rows are padded to a multiple of 4 bytes: a width of 1 needs 3 bytes and takes 4, a width of
    // 3 needs 9 and takes 12.
    int rowSize = (w * 3 + 3) & ~3;
    uint32_t dataSize = static_cast<uint32_t>(rowSize * h);
    // 54 bytes are the 14-byte file header plus the 40-byte info header. Zero fill also covers row
    // padding and unset header fields.
    std::string b(54 + dataSize, '\0');
    // Stores the lowest byte first, as BMP requires, whatever the byte order of the machine.
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    b[0] = 'B', b[1] = 'M';
    put32(2, 54 + dataSize);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    b[26] = 1, b[28] = 24;
    put32(34, dataSize);
    for (int y = 0; y < h; y++) {
        int fileRow = h - 1 - y;  // bottom-up
        for (int x = 0; x < w; x++) {
            const unsigned char* p = &rgbTopDown[(static_cast<size_t>(y) * w + x) * 3];
            size_t off = 54 + static_cast<size_t>(fileRow) * rowSize + x * 3;
            // BMP stores blue first, so the R, G, B input is reversed.
            b[off] = static_cast<char>(p[2]), b[off + 1] = static_cast<char>(p[1]), b[off + 2] = static_cast<char>(p[0]);
        }
    }
    return b;
}

// Tests that use this path need the DejaVu font installed at this place.
inline std::string FontPath() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"; }

// Captures what the logger prints on standard output during a call.
template <typename F>
std::string CaptureLog(F&& f) {
    // GoogleTest allows one stdout capture at a time, so the callable must not call CaptureLog
    // itself.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace overlaytest
