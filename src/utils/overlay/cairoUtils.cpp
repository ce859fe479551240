// Decoding (DevIL, giflib), pixel conversion for the camera and .ovl writing.
#include "utils/overlay/cairoUtils.h"

#include <IL/il.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/fileUtils.h"
#include "utils/logger.h"
#include "utils/overlay/pictureHeader.h"

namespace CairoUtils {

namespace {

// DevIL keeps one global bound image and error stack.
std::mutex& DevilMutex() {
    // A local static is made on first use, so the mutex exists even for a call during static
    // initialization.
    static std::mutex mutex;
    return mutex;
}

// A new transparent ARGB32 surface, or null (never an error surface).
cairo_surface_t* NewSurface(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // Cairo reports a failure through an error surface, not a null pointer, so the status has to
    // be tested.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    return s;
}

// Scales a colour by its alpha and truncates: 200 at alpha 128 is 200 * 0.50196 = 100.39, stored
// as 100. Alpha 255 gives the factor 1 and leaves the colour as it is.
inline unsigned char Premul(unsigned c, unsigned a) {
    float fa = static_cast<float>(a) / 255.0f;
    return static_cast<unsigned char>(static_cast<float>(c) * fa);
}

// Cairo's ARGB32 is a native 32-bit word with alpha on top, which on a little-endian machine lies
// in memory as B, G, R, A.
inline void PutPremul(unsigned char* d, unsigned b, unsigned g, unsigned r, unsigned a) {
    d[0] = Premul(b, a);
    d[1] = Premul(g, a);
    d[2] = Premul(r, a);
    d[3] = static_cast<unsigned char>(a);
}

// Whether a GIF fits what may be held here, from its block structure, before
// anything allocates for it: screen and frame sides within the bound, and
// within the total bound both the screen-sized surfaces of all frames and the
// frame rasters giflib allocates (each frame at its own size).
bool GifFits(const PictureHeader::Info& scan) {
    // The cast makes the whole product 64-bit: 300 frames of 4000x4000 are 4.8 billion pixels,
    // more than 32 bits hold.
    uint64_t total = static_cast<uint64_t>(scan.width) * scan.height * scan.frames;
    return scan.width <= kMaxSurfaceSide && scan.height <= kMaxSurfaceSide && scan.maxFrameSide <= kMaxSurfaceSide &&
           total <= kMaxTotalPixels && scan.frameArea <= kMaxTotalPixels;
}

bool GifSizeAllowed(const unsigned char* bytes, size_t count) {
    PictureHeader::Info scan = PictureHeader::Read(bytes, count, PictureHeader::Format::Gif);
    if (!GifFits(scan)) {
        Logger::Log("Gif read error: image too large (resolution: " + std::to_string(scan.width) + "x" +
                        std::to_string(scan.height) + ", frames: " + std::to_string(scan.frames) + ")",
                    Logger::Error);
        return false;
    }
    return true;
}

}  // namespace

// ---- names ----

std::string ImageFormatName(int format) {
    switch (format) {
        case IL_COLOUR_INDEX: return "COLOR_INDEX";
        case IL_ALPHA: return "ALPHA";
        case IL_RGB: return "RGB";
        case IL_RGBA: return "RGBA";
        case IL_LUMINANCE: return "LUMINANCE";
        case IL_LUMINANCE_ALPHA: return "LUMINANCE_ALPHA";
        case IL_BGRA: return "BGRA";
        default: return "Unknown";
    }
}

std::string PaletteTypeName(int type) {
    switch (type) {
        case IL_PAL_NONE: return "IL_PAL_NONE";
        case IL_PAL_RGB24: return "IL_PAL_RGB24";
        case IL_PAL_RGB32: return "IL_PAL_RGB32";
        case IL_PAL_RGBA32: return "IL_PAL_RGBA32";
        case IL_PAL_BGR24: return "IL_PAL_BGR24";
        case IL_PAL_BGR32: return "IL_PAL_BGR32";
        case IL_PAL_BGRA32: return "IL_PAL_BGRA32";
        default: return "Unknown";
    }
}

// ---- DevIL ----

bool ConvertPalette(unsigned char* dst, size_t count, const unsigned char* indices, int paletteType,
                    const unsigned char* palette, int paletteColors) {
    int entry = 0;
    // The palette type gives the bytes per entry. It is settled before the loop, so an unsupported
    // type fails with nothing written.
    switch (paletteType) {
        case IL_PAL_RGB24:
        case IL_PAL_BGR24: entry = 3; break;
        case IL_PAL_RGB32:
        case IL_PAL_RGBA32:
        case IL_PAL_BGR32:
        case IL_PAL_BGRA32: entry = 4; break;
        default:
            Logger::Log("Unsupported palette format: " + PaletteTypeName(paletteType), Logger::Error);
            return false;
    }
    if (!dst || !indices || !palette) return false;
    // A negative count would become a huge limit in the unsigned comparison below and let each
    // index through.
    if (paletteColors < 0) paletteColors = 0;
    for (size_t i = 0; i < count; i++, dst += 4) {
        unsigned idx = indices[i];
        // An index past the palette has no colour: transparent.
        if (idx >= static_cast<unsigned>(paletteColors)) {
            memset(dst, 0, 4);
            continue;
        }
        // Entries lie back to back: index 5 of a 3-byte palette starts at byte 15.
        const unsigned char* e = palette + static_cast<size_t>(idx) * entry;
        switch (paletteType) {
            // The fourth byte of a 32-bit entry without alpha is padding, so it is ignored and the
            // pixel is opaque.
            case IL_PAL_RGB24:
            case IL_PAL_RGB32: PutPremul(dst, e[2], e[1], e[0], 255); break;
            case IL_PAL_RGBA32: PutPremul(dst, e[2], e[1], e[0], e[3]); break;
            case IL_PAL_BGR24:
            case IL_PAL_BGR32: PutPremul(dst, e[0], e[1], e[2], 255); break;
            case IL_PAL_BGRA32: PutPremul(dst, e[0], e[1], e[2], e[3]); break;
        }
    }
    return true;
}

cairo_surface_t* SurfaceFromIlData(int format, int width, int height, const unsigned char* data, int paletteType,
                                   const unsigned char* palette, int paletteColors) {
    if (!data || !PictureSizeAllowed(width, height)) return nullptr;
    // channels is also the source bytes per pixel, since this function reads one byte per channel;
    // DevilDecode checks that before it calls. For a format not listed the result is null, and
    // DevilDecode then tries ConvertBoundImage.
    int channels = 0;
    switch (format) {
        case IL_COLOUR_INDEX: channels = 1; break;
        case IL_RGB:
        case IL_BGR: channels = 3; break;
        case IL_RGBA:
        case IL_BGRA: channels = 4; break;
        case IL_LUMINANCE: channels = 1; break;
        case IL_LUMINANCE_ALPHA: channels = 2; break;
        default: return nullptr;
    }
    cairo_surface_t* s = NewSurface(width, height);
    if (!s) return nullptr;
    unsigned char* pixels = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* src = data;
    for (int y = 0; y < height; y++) {
        // Cairo may pad its rows, so each one starts at y * stride, while the source rows are read
        // as packed without gaps.
        unsigned char* d = pixels + static_cast<size_t>(y) * stride;
        if (format == IL_COLOUR_INDEX) {
            if (!ConvertPalette(d, width, src, paletteType, palette, paletteColors)) {
                cairo_surface_destroy(s);
                return nullptr;
            }
            src += width;
            continue;
        }
        for (int x = 0; x < width; x++, d += 4, src += channels) {
            switch (format) {
                // Without alpha there is nothing to premultiply: the colours are only put into B,
                // G, R order and the pixel made opaque.
                case IL_RGB: d[0] = src[2], d[1] = src[1], d[2] = src[0], d[3] = 255; break;
                case IL_BGR: d[0] = src[0], d[1] = src[1], d[2] = src[2], d[3] = 255; break;
                case IL_RGBA: PutPremul(d, src[2], src[1], src[0], src[3]); break;
                case IL_BGRA: PutPremul(d, src[0], src[1], src[2], src[3]); break;
                case IL_LUMINANCE: d[0] = d[1] = d[2] = src[0], d[3] = 255; break;
                case IL_LUMINANCE_ALPHA: PutPremul(d, src[0], src[0], src[0], src[1]); break;
            }
        }
    }
    // The pixels were written directly, so cairo must be told before it uses the surface again.
    cairo_surface_mark_dirty(s);
    return s;
}

cairo_surface_t* SurfaceFromIlDataChecked(int format, int width, int height, const unsigned char* data,
                                          int paletteType, const unsigned char* palette, int bytesPerChannel,
                                          int paletteColors) {
    // Data with two bytes per channel would be read as twice as many wrong pixels, so it is
    // refused.
    if (bytesPerChannel != 1) return nullptr;
    return SurfaceFromIlData(format, width, height, data, paletteType, palette, paletteColors);
}

// Converts whatever image is bound in DevIL, in place, so size and data must be read after the
// conversion. The binding is global: DevilDecode calls this with DevilMutex held. The pixel
// pointer belongs to DevIL, and the surface returned holds a premultiplied copy.
cairo_surface_t* ConvertBoundImage() {
    if (!ilConvertImage(IL_RGBA, IL_UNSIGNED_BYTE)) return nullptr;
    int w = ilGetInteger(IL_IMAGE_WIDTH), h = ilGetInteger(IL_IMAGE_HEIGHT);
    const unsigned char* data = ilGetData();
    if (!data || !PictureSizeAllowed(w, h)) return nullptr;
    cairo_surface_t* s = NewSurface(w, h);
    if (!s) return nullptr;
    unsigned char* pixels = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; y++) {
        unsigned char* d = pixels + static_cast<size_t>(y) * stride;
        const unsigned char* src = data + static_cast<size_t>(y) * w * 4;
        for (int x = 0; x < w; x++, d += 4, src += 4) PutPremul(d, src[2], src[1], src[0], src[3]);
    }
    cairo_surface_mark_dirty(s);
    return s;
}

namespace {

// Pictures whose rows DevIL keeps bottom-up (BMP, TGA, ...) are turned upright.
void FlipIfBottomUp(cairo_surface_t* s, int origin) {
    if (origin != IL_ORIGIN_LOWER_LEFT) return;
    cairo_surface_flush(s);
    unsigned char* p = cairo_image_surface_get_data(s);
    int h = cairo_image_surface_get_height(s);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(s));
    std::vector<unsigned char> tmp(stride);
    // Swaps rows from the outside in. For a height of 5 it swaps rows 0 and 4, then 1 and 3, and
    // row 2 stays where it is.
    for (int y = 0; y < h / 2; y++) {
        unsigned char* a = p + y * stride;
        unsigned char* b = p + (h - 1 - y) * stride;
        memcpy(tmp.data(), a, stride);
        memcpy(a, b, stride);
        memcpy(b, tmp.data(), stride);
    }
    cairo_surface_mark_dirty(s);
}

void LogTooLarge(uint64_t width, uint64_t height) {
    Logger::Log("Load image error: " + PictureTooLargeText(width, height), Logger::Error);
}

PictureHeader::Format HeaderFormat(ILenum type) {
    switch (type) {
        case IL_PNG: return PictureHeader::Format::Png;
        case IL_JPG: return PictureHeader::Format::Jpeg;
        case IL_BMP: return PictureHeader::Format::Bmp;
        case IL_TGA: return PictureHeader::Format::Tga;
        case IL_GIF: return PictureHeader::Format::Gif;
        default: return PictureHeader::Format::Unknown;
    }
}

// A JPEG's size, from TurboJPEG's header call; false when it cannot read it.
bool ReadJpegSize(const unsigned char* p, size_t count, PictureHeader::Info& info) {
    tjhandle handle = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    bool ok = handle && tjDecompressHeader3(handle, p, static_cast<unsigned long>(count), &w, &h, &subsampling,
                                            &colorspace) == 0;
    if (handle) tjDestroy(handle);
    if (!ok) return false;
    info.width = static_cast<uint32_t>(w), info.height = static_cast<uint32_t>(h), info.sizeKnown = true;
    return true;
}

// The size the picture declares, read as the format DevIL will decode it as,
// checked before DevIL allocates for it. Formats the header reader does not
// know (DevIL reads many more) are left to the checks after decoding.
bool DeclaredSizeAllowed(const unsigned char* p, size_t count, ILenum type) {
    // A type DevIL does not know is sniffed from the magic bytes instead.
    PictureHeader::Info info = PictureHeader::Read(p, count, HeaderFormat(type));
    // A GIF is judged by all its frames together; the plain size test further down sees a single
    // picture of the screen size.
    if (info.format == PictureHeader::Format::Gif && !GifFits(info)) {
        LogTooLarge(info.width, info.height);
        return false;
    }
    if (info.format == PictureHeader::Format::Jpeg && !ReadJpegSize(p, count, info)) {
        Logger::Log("Load image error: unreadable JPEG header", Logger::Error);
        return false;
    }
    // A header too short to hold the size is left to the decoder, which fails on it.
    if (info.sizeKnown && (!PictureSizeAllowed(info.width, info.height) ||
                           static_cast<uint64_t>(info.width) * info.height > kMaxTotalPixels)) {
        LogTooLarge(info.width, info.height);
        return false;
    }
    // DevIL's PNG reader gives libpng nothing past the end of the bytes and
    // does not say so: libpng then reads its stale buffer as chunk after
    // chunk without end. A PNG is decoded only when it ends within its bytes.
    if (info.format == PictureHeader::Format::Png && !info.complete) {
        Logger::Log("Load image error: PNG chunks run past the end of the picture", Logger::Error);
        return false;
    }
    return true;
}

// A picture file's bytes, or nothing (logged) when it is missing or larger
// than any picture decoded here may be.
bool ReadPictureFile(const std::string& path, std::string& bytes) {
    int64_t size = FileUtils::GetFileSize(path);
    if (size < 0) {
        Logger::Log("Load image error: cannot read " + path, Logger::Error);
        return false;
    }
    if (static_cast<uint64_t>(size) > kMaxPictureBytes) {
        Logger::Log("Load image error: file too large (" + std::to_string(size) + " bytes): " + path, Logger::Error);
        return false;
    }
    FileUtils::ReadBinaryFile(path, bytes);
    if (bytes.size() > kMaxPictureBytes) {  // grew since the size was read
        bytes.clear();
        Logger::Log("Load image error: file too large: " + path, Logger::Error);
        return false;
    }
    return true;
}

// Pixels over all frames: 0 when the size cannot be told, and the largest 64-bit value on
// overflow, so that a comparison with a limit still fails. A 640x480 GIF with 10 frames gives
// 3072000. A GIF in which no frame was found counts as one.
uint64_t DeclaredPixelsAs(const unsigned char* bytes, size_t count, PictureHeader::Format format) {
    PictureHeader::Info info = PictureHeader::Read(bytes, count, format);
    if (info.format == PictureHeader::Format::Jpeg && !ReadJpegSize(bytes, count, info)) return 0;
    if (!info.sizeKnown) return 0;
    uint64_t pixels = 0;
    const uint64_t frames = info.format == PictureHeader::Format::Gif ? std::max<uint32_t>(info.frames, 1) : 1;
    if (__builtin_mul_overflow(uint64_t{info.width} * info.height, frames, &pixels)) return UINT64_MAX;
    return pixels;
}

std::shared_ptr<ImageDataCairo> DevilDecode(const std::string* path, const unsigned char* memBytes, int memCount,
                                            const DecodeAdmission& admit = nullptr) {
    // Files are read here rather than by DevIL, so the bytes whose header was
    // checked are the bytes decoded.
    std::string fileBytes;
    if (path && !ReadPictureFile(*path, fileBytes)) return nullptr;
    const unsigned char* bytes = path ? reinterpret_cast<const unsigned char*>(fileBytes.data()) : memBytes;
    // A null pointer or a length of zero or less gives count 0, which skips the header checks and
    // the load and ends in the "no picture bytes" error below.
    size_t count = path ? fileBytes.size() : (memBytes && memCount > 0 ? static_cast<size_t>(memCount) : 0);

    // Held until the function returns, because the bound image and the error stack are shared by
    // the whole process.
    std::lock_guard<std::mutex> lock(DevilMutex());
    if (ilGetInteger(IL_VERSION_NUM) < 178) {
        Logger::Log("DevIL version is different", Logger::Error);
        return nullptr;
    }
    ilInit();
    // Errors left by someone else's call must not fail this one.
    while (ilGetError() != IL_NO_ERROR) {
    }
    ILenum type = IL_TYPE_UNKNOWN;
    // For a file the extension decides first; the content is looked at only when DevIL does not
    // know the extension. Bytes from memory have no name, so they go straight to detection.
    if (path) type = ilTypeFromExt(path->c_str());
    // DevIL's content sniffing probes every format and leaves a read error
    // on the stack for each probe that runs past the bytes, which would
    // fail every load; detect first, then drop those.
    if (type == IL_TYPE_UNKNOWN && count > 0) type = ilDetermineTypeL(bytes, static_cast<ILuint>(count));
    while (ilGetError() != IL_NO_ERROR) {
    }
    if (count > 0 && !DeclaredSizeAllowed(bytes, count, type)) {
        return nullptr;
    }
    // The caller may still refuse, knowing the declared pixels (0 when unknown), before DevIL
    // allocates for them. It runs with DevilMutex held, so it must not call LoadImageFile or
    // LoadImageMemory: they would wait for the same mutex.
    if (admit) {
        const PictureHeader::Format format = HeaderFormat(type);
        if (!admit(format == PictureHeader::Format::Unknown ? 0 : DeclaredPixelsAs(bytes, count, format)))
            return nullptr;
    }

    ILuint name = 0;
    ilGenImages(1, &name);
    ilBindImage(name);
    auto data = std::make_shared<ImageDataCairo>();
    bool loaded = count > 0 && ilLoadL(type, bytes, static_cast<ILuint>(count));
    if (count == 0) Logger::Log("Load image error: no picture bytes", Logger::Error);
    bool refused = false;
    if (loaded) {
        int n = ilGetInteger(IL_NUM_IMAGES);
        uint64_t totalPixels = 0;
        for (int i = 0; i <= n; i++) {
            // ilActiveImage counts from the image now active, so the base image is bound again on
            // each turn; otherwise the index would start from the frame chosen last time.
            ilBindImage(name);
            if (!ilActiveImage(static_cast<ILuint>(i))) break;
            int format = ilGetInteger(IL_IMAGE_FORMAT);
            int width = ilGetInteger(IL_IMAGE_WIDTH);
            int height = ilGetInteger(IL_IMAGE_HEIGHT);
            int bpp = ilGetInteger(IL_IMAGE_BYTES_PER_PIXEL);
            int channels = ilGetInteger(IL_IMAGE_CHANNELS);
            int origin = ilGetInteger(IL_IMAGE_ORIGIN);
            const unsigned char* pixels = ilGetData();
            int paletteType = ilGetInteger(IL_PALETTE_TYPE);
            int paletteColors = ilGetInteger(IL_PALETTE_NUM_COLS);
            const unsigned char* palette = ilGetPalette();

            // The sizes DevIL really produced are checked as well, since some formats pass without
            // a readable header. The side test has to come first: it stops a negative size before
            // the cast to unsigned, and only then does the frame count towards the total.
            if (!PictureSizeAllowed(width, height) ||
                (totalPixels += static_cast<uint64_t>(width) * height) > kMaxTotalPixels) {
                LogTooLarge(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
                refused = true;
                break;
            }
            // RGBA with 4 bytes per pixel gives 4 / 4 = 1 and takes the direct path; 16-bit RGB
            // gives 6 / 3 = 2 and is left to DevIL's own conversion. Zero channels must not reach
            // the division.
            int bytesPerChannel = channels == 0 ? 0 : bpp / channels;
            cairo_surface_t* s = nullptr;
            if (bytesPerChannel == 1) {
                s = SurfaceFromIlData(format, width, height, pixels, paletteType, palette, paletteColors);
            }
            if (!s) s = ConvertBoundImage();
            if (!s) {
                char buf[32];
                snprintf(buf, sizeof buf, "%d", bpp);
                Logger::Log("Unsupported image format: " + ImageFormatName(format) + ", bytes per pixel: " + buf,
                            Logger::Error);
                continue;
            }
            FlipIfBottomUp(s, origin);
            int duration = ilGetInteger(IL_IMAGE_DURATION);
            data->AddFrame(s, duration > 0 ? static_cast<uint32_t>(duration) : 0);
        }
    }
    // The surfaces hold their own pixels, so DevIL's image can be freed here, on the refused path
    // too.
    ilDeleteImages(1, &name);

    bool pending = false;
    // Empties the error stack and logs each entry. A single error discards the frames already
    // decoded, so the caller gets a whole picture or null.
    for (ILenum err = ilGetError(); err != IL_NO_ERROR; err = ilGetError()) {
        char buf[32];
        snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(err));
        Logger::Log(std::string("Load image error: ") + buf, Logger::Error);
        pending = true;
    }
    if (pending || refused || data->frames.empty()) return nullptr;
    return data;
}

}  // namespace

// The wide signed parameters take both the unsigned 32-bit sizes of a header and the signed ones
// of a decoder, so zero, negative and oversized sides are refused by one test.
bool PictureSizeAllowed(long long width, long long height) {
    return width > 0 && height > 0 && width <= kMaxSurfaceSide && height <= kMaxSurfaceSide;
}

std::string PictureTooLargeText(long long width, long long height) {
    return "picture too large (" + std::to_string(width) + "x" + std::to_string(height) + ")";
}

std::shared_ptr<ImageDataCairo> LoadImageFile(const std::string& path) { return DevilDecode(&path, nullptr, 0); }

uint64_t DeclaredPixels(const unsigned char* bytes, size_t count) {
    return DeclaredPixelsAs(bytes, count, PictureHeader::Format::Unknown);
}

std::shared_ptr<ImageDataCairo> LoadImageMemory(const unsigned char* bytes, int count, const DecodeAdmission& admit) {
    return DevilDecode(nullptr, bytes, count, admit);
}

// ---- GIF ----

namespace {

void FillRect(cairo_surface_t* s, int x, int y, int w, int h, double r, double g, double b, double a) {
    cairo_t* cr = cairo_create(s);
    // SOURCE replaces the pixels, alpha included. Under cairo's default operator a fill with alpha
    // 0 would change nothing, and a cleared area would keep its old picture.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, r, g, b, a);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_destroy(cr);
}

cairo_surface_t* CopySurface(cairo_surface_t* src, int w, int h) {
    cairo_surface_t* s = NewSurface(w, h);
    if (!s) return nullptr;
    cairo_t* cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    return s;
}

}  // namespace

void DrawGifFrame(cairo_surface_t* canvas, const ColorMapObject* colorMap, int transparent,
                  const unsigned char* raster, int left, int top, int width, int height) {
    if (!colorMap || !colorMap->Colors) {
        Logger::Log("Gif read error: color map pointer is NULL", Logger::Error);
        return;
    }
    if (!raster || width <= 0 || height <= 0) return;
    cairo_surface_flush(canvas);
    unsigned char* pixels = cairo_image_surface_get_data(canvas);
    int cw = cairo_image_surface_get_width(canvas), ch = cairo_image_surface_get_height(canvas);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(canvas));
    // A frame may lie partly off the canvas. Rows and columns before its edge are skipped and
    // those past it end the loop, so writes stay inside. A frame 10 wide at left -3 draws its
    // columns 3 to 9, still read from their own places in the raster.
    for (int r = 0; r < height && top + r < ch; r++) {
        if (top + r < 0) continue;
        for (int c = 0; c < width && left + c < cw; c++) {
            if (left + c < 0) continue;
            int idx = raster[static_cast<size_t>(r) * width + c];
            // A transparent index, or one past the colour map, leaves the canvas pixel alone, so
            // the earlier frame shows through. When no index is transparent the value is -1, which
            // no raster byte equals.
            if (idx >= colorMap->ColorCount || idx == transparent) continue;
            const GifColorType& e = colorMap->Colors[idx];
            unsigned char* d = pixels + (top + r) * stride + static_cast<size_t>(left + c) * 4;
            d[0] = e.Blue, d[1] = e.Green, d[2] = e.Red, d[3] = 255;
        }
    }
    cairo_surface_mark_dirty(canvas);
}

// Builds a full-screen picture for each frame. The canvas holds the composed image; once it has
// gone to AddFrame, a copy with this frame's disposal applied becomes the canvas of the next
// frame. The handle stays the caller's to close, on failure too.
std::shared_ptr<ImageDataCairo> DecodeGif(GifFileType* gif) {
    if (gif->SWidth <= 0 || gif->SHeight <= 0) {
        Logger::Log("Gif read error: invalid image dimensions", Logger::Error);
        return nullptr;
    }
    // The screen size is known once the file is open, so it is tested before DGifSlurp reads all
    // the frames.
    if (gif->SWidth > kMaxSurfaceSide || gif->SHeight > kMaxSurfaceSide) {
        Logger::Log("Gif read error: image too large (resolution: " + std::to_string(gif->SWidth) + "x" +
                        std::to_string(gif->SHeight) + ")",
                    Logger::Error);
        return nullptr;
    }
    if (DGifSlurp(gif) != GIF_OK) {
        Logger::Log("Gif read error: decode error", Logger::Error);
        return nullptr;
    }
    const int sw = gif->SWidth, sh = gif->SHeight, count = gif->ImageCount;
    // Each frame becomes a surface of the full screen size, however small its own rectangle: 60
    // frames of 500x400 are 12 million pixels, or 48 MB at 4 bytes each.
    uint64_t total = static_cast<uint64_t>(sw) * sh * static_cast<uint64_t>(count < 0 ? 0 : count);
    if (total > kMaxTotalPixels) {
        Logger::Log("Gif read error: image too large (resolution: " + std::to_string(sw) + "x" + std::to_string(sh) +
                        ", frames: " + std::to_string(count) + ")",
                    Logger::Error);
        return nullptr;
    }
    if (total > kLargeGifPixels) {
        Logger::Log("Trying to load large gif (resolution: " + std::to_string(sw) + "x" + std::to_string(sh) +
                        ", frames: " + std::to_string(count) +
                        "). This could cause system instability because of huge memory requirements.",
                    Logger::Warning);
    }
    if (count <= 0) return nullptr;

    auto data = std::make_shared<ImageDataCairo>();
    cairo_surface_t* canvas = NewSurface(sw, sh);
    if (!canvas) return nullptr;
    cairo_surface_t* snapshot = nullptr;
    double bgR = 0, bgG = 0, bgB = 0, bgA = 0;
    bool bgSet = false;

    for (int i = 0; i < count; i++) {
        const SavedImage& img = gif->SavedImages[i];
        GraphicsControlBlock gcb;
        uint32_t delay = 0;
        // These defaults stand for a frame without a control block: nothing to dispose of and no
        // transparent index.
        int disposal = 0, transparent = -1;
        if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) {
            // GIF delays are in hundredths of a second, so a delay of 7 becomes 70 milliseconds.
            delay = static_cast<uint32_t>(gcb.DelayTime < 0 ? 0 : gcb.DelayTime) * 10u;
            disposal = gcb.DisposalMode;
            transparent = gcb.TransparentColor;
        }
        // The canvas has to be saved before this frame is drawn on it, as that is the state to go
        // back to afterwards. An older snapshot is released first.
        if (disposal == DISPOSE_PREVIOUS) {
            if (snapshot) cairo_surface_destroy(snapshot);
            snapshot = CopySurface(canvas, sw, sh);
        }
        const ColorMapObject* map = img.ImageDesc.ColorMap ? img.ImageDesc.ColorMap : gif->SColorMap;
        DrawGifFrame(canvas, map, transparent, img.RasterBits, img.ImageDesc.Left, img.ImageDesc.Top,
                     img.ImageDesc.Width, img.ImageDesc.Height);
        data->AddFrame(canvas, delay);
        // Disposal only prepares the canvas of a following frame, so the last frame needs none.
        if (i == count - 1) break;

        // The background is worked out once, with the transparent index of the first frame: when
        // that index is the background colour, cleared areas become transparent. Without a global
        // colour map or with an index outside it, the background stays fully transparent.
        if (!bgSet) {
            bgSet = true;
            const ColorMapObject* global = gif->SColorMap;
            if (global && global->Colors && gif->SBackGroundColor >= 0 &&
                gif->SBackGroundColor < global->ColorCount) {
                const GifColorType& e = global->Colors[gif->SBackGroundColor];
                bgR = e.Red / 255.0, bgG = e.Green / 255.0, bgB = e.Blue / 255.0;
                bgA = transparent == gif->SBackGroundColor ? 0.0 : 1.0;
            }
        }
        // Disposal is applied to a copy, so the frame just passed to AddFrame cannot change. If
        // the copy cannot be made, the frames built so far are still returned.
        cairo_surface_t* next = NewSurface(sw, sh);
        if (!next) break;
        cairo_t* cr = cairo_create(next);
        cairo_set_source_surface(cr, canvas, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        const GifImageDesc& d = img.ImageDesc;
        if (disposal == DISPOSE_BACKGROUND) {
            FillRect(next, d.Left, d.Top, d.Width, d.Height, bgR, bgG, bgB, bgA);
        } else if (disposal == DISPOSE_PREVIOUS && snapshot) {
            // Only the frame's own rectangle is put back, since nothing outside it was drawn.
            // SOURCE also restores transparent pixels, which would otherwise leave the frame
            // visible.
            cairo_t* c2 = cairo_create(next);
            cairo_set_operator(c2, CAIRO_OPERATOR_SOURCE);
            cairo_set_source_surface(c2, snapshot, 0, 0);
            cairo_rectangle(c2, d.Left, d.Top, d.Width, d.Height);
            cairo_fill(c2);
            cairo_destroy(c2);
        }
        cairo_surface_flush(next);
        canvas = next;
    }
    if (snapshot) cairo_surface_destroy(snapshot);
    return data;
}

std::shared_ptr<ImageDataCairo> LoadGifFile(const std::string& path) {
    // Decoded from the bytes that were checked, not from the file again.
    std::string bytes;
    if (!ReadPictureFile(path, bytes)) {
        Logger::Log("Gif read error: cannot read " + path, Logger::Error);
        return nullptr;
    }
    return LoadGifMemory(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::shared_ptr<ImageDataCairo> LoadGifMemory(const unsigned char* bytes, unsigned count) {
    if (bytes && count > 0 && !GifSizeAllowed(bytes, count)) return nullptr;
    // giflib is to read from a descriptor, so the bytes go into an anonymous file in memory and no
    // name appears in the file system.
    int fd = memfd_create("tmp_gif", MFD_CLOEXEC);
    if (fd < 0) {
        Logger::Log(std::string("Gif read error: ") + strerror(errno), Logger::Error);
        return nullptr;
    }
    size_t done = 0;
    while (bytes && done < count) {
        ssize_t n = write(fd, bytes + done, count - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Writing left the offset at the end, and giflib reads from wherever it stands.
    lseek(fd, 0, SEEK_SET);
    int error = 0;
    GifFileType* gif = DGifOpenFileHandle(fd, &error);
    if (!gif) {
        // giflib has closed the descriptor on every failing path.
        const char* text = GifErrorString(error);
        Logger::Log(std::string("Gif read error: ") + (text ? text : "unknown error"), Logger::Error);
        return nullptr;
    }
    auto result = DecodeGif(gif);
    // This frees the rasters and colour maps and closes the descriptor too, so fd must not be
    // closed again. The result holds its own pixels by now.
    DGifCloseFile(gif, &error);
    return result;
}

// ---- camera conversion ----

namespace {

// The camera wants colour divided by alpha: g = 1 / (A * 0.003921569) in
// single precision, each product truncated, clamped to 255 for colour bytes
// above their alpha, zero colour for alpha 0. The factor depends on alpha
// alone, so it is computed once per alpha value with those same steps: the
// bytes are identical to dividing per pixel, without a division per pixel.
// Alpha 0 gets factor 0, which gives its zero colour through the same product.
struct UnpremultiplyFactors {
    float g[256];
    UnpremultiplyFactors() {
        g[0] = 0.0f;
        for (int a = 1; a < 256; a++) g[a] = 1.0f / (static_cast<float>(a) * 0.003921569f);
    }
};
// Filled during static initialization and only read afterwards, so threads share it without a
// lock.
const UnpremultiplyFactors kFactors;

// p holds alpha in the top byte and blue in the lowest. At alpha 128 the factor is about 1.992: a
// channel of 100 gives 199.2 and is stored as 199, while 200 would give 398 and is clamped to 255.
inline uint32_t UnpremultiplyWord(uint32_t p, bool swap) {
    uint32_t a = p >> 24;
    uint32_t c[3] = {p & 0xff, (p >> 8) & 0xff, (p >> 16) & 0xff};  // B, G, R
    float g = kFactors.g[a];
    for (uint32_t& v : c) {
        float r = static_cast<float>(v) * g;
        v = r >= 255.0f ? 255u : static_cast<uint32_t>(r);
    }
    // The swapped word has its four bytes reversed: B, G, R, A in memory becomes A, R, G, B.
    if (swap) return a | (c[2] << 8) | (c[1] << 16) | (c[0] << 24);
    return c[0] | (c[1] << 8) | (c[2] << 16) | (a << 24);
}

// Four pixels at once with the same single-precision steps (GCC vector
// extensions: SSE on x86-64, NEON on Arm), so results equal the scalar form.
typedef float V4f __attribute__((vector_size(16)));
typedef int32_t V4i __attribute__((vector_size(16)));
typedef uint32_t V4u __attribute__((vector_size(16)));

// swap is a template parameter, so the choice of byte order is made at compile time and not for
// each block.
template <bool swap>
inline void UnpremultiplyBlock(unsigned char* dst, const unsigned char* src) {
    V4u w;
    // Copied rather than read through a vector pointer, because a row need not start on a 16-byte
    // boundary.
    memcpy(&w, src, 16);
    const float* g = kFactors.g;
    // Bytes 3, 7, 11 and 15 are the alphas of the four pixels, so each lane gets the factor of its
    // own pixel.
    V4f factor = {g[src[3]], g[src[7]], g[src[11]], g[src[15]]};
    auto channel = [&](V4u c) {
        // The masked values are at most 255, so reading them as signed changes nothing, and SSE
        // converts signed integers directly.
        V4f r = __builtin_convertvector(reinterpret_cast<V4i>(c), V4f) * factor;
        // Clamping in float first keeps r >= 255 off the conversion; the
        // truncation of anything below 255 is unchanged.
        r = r < 255.0f ? r : V4f{255.0f, 255.0f, 255.0f, 255.0f};
        return reinterpret_cast<V4u>(__builtin_convertvector(r, V4i));
    };
    V4u b = channel(w & 0xff), gr = channel((w >> 8) & 0xff), r = channel((w >> 16) & 0xff);
    V4u out;
    if constexpr (swap) {
        out = (w >> 24) | (r << 8) | (gr << 16) | (b << 24);
    } else {
        out = b | (gr << 8) | (r << 16) | (w & 0xff000000u);
    }
    memcpy(dst, &out, 16);
}

}  // namespace

namespace {

template <bool swap>
void UnpremultiplyRowT(unsigned char* dst, const unsigned char* src, int width) {
    // Runs of four transparent or four opaque pixels (most of an overlay)
    // need no arithmetic: zero, unchanged, or byte-reversed for the swap.
    int x = 0;
    for (; x + 4 <= width; x += 4, src += 16, dst += 16) {
        uint64_t q0, q1;
        memcpy(&q0, src, 8);
        memcpy(&q1, src + 8, 8);
        // Each 64-bit half holds two pixels, and the mask selects their alpha bytes. If the OR of
        // both halves has no alpha bit, all four pixels are transparent; if the AND has all of
        // them, all four are opaque.
        const uint64_t alphaMask = 0xff000000ff000000ull;
        if (((q0 | q1) & alphaMask) == 0) {
            memset(dst, 0, 16);
        } else if ((q0 & q1 & alphaMask) == alphaMask) {
            if constexpr (swap) {
                V4u v;
                memcpy(&v, src, 16);
                v = (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
                memcpy(dst, &v, 16);
            } else {
                // In place, opaque pixels are already right, and memcpy must not be given the same
                // memory twice.
                if (dst != src) memcpy(dst, src, 16);
            }
        } else {
            UnpremultiplyBlock<swap>(dst, src);
        }
    }
    // The last 0 to 3 pixels go one at a time, as a block of four would run past the end of the
    // row.
    for (; x < width; x++, src += 4, dst += 4) {
        uint32_t p;
        memcpy(&p, src, 4);
        p = UnpremultiplyWord(p, swap);
        memcpy(dst, &p, 4);
    }
}

#if defined(__x86_64__)
// Wider forms for x86-64 CPUs that have them, chosen at run time. They divide
// in the vector rather than look the factor up: a gather from the table is
// slower than the division there, and IEEE single-precision product and
// quotient give the table's factor bit for bit. Alpha 0 lanes (whose factor
// would be infinite) are zeroed afterwards. Each returns the pixels done; the
// rest of the row goes through the portable form.
#define QV_UNPREMULTIPLY_CHANNEL(mul, cvt, min, back, c) back(min(mul(cvt(c), g), limit))
// GCC 12's AVX-512 headers start results from an undefined vector, which its
// flow analysis reports as uninitialised (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Does 16 pixels a turn and returns the largest multiple of 16 that fits: 96 for a width of 100.
// The target attribute allows AVX-512 in this function alone, so the program still starts on a CPU
// without it; the function may be called only once ChooseWideRows has found support.
template <bool swap>
__attribute__((target("avx512f"))) int UnpremultiplyAvx512(unsigned char* dst, const unsigned char* src,
                                                           int width) {
    const __m512i byteMask = _mm512_set1_epi32(0xff);
    const __m512 limit = _mm512_set1_ps(255.0f), one = _mm512_set1_ps(1.0f), step = _mm512_set1_ps(0.003921569f);
    int x = 0;
    for (; x + 16 <= width; x += 16, src += 64, dst += 64) {
        __m512i w = _mm512_loadu_si512(src);
        __m512i a = _mm512_srli_epi32(w, 24);
        // Each mask has one bit per pixel, so 0xffff means that all 16 are transparent, or all
        // opaque.
        __mmask16 transparent = _mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512());
        __mmask16 opaque = _mm512_cmpeq_epi32_mask(a, byteMask);
        __m512i out;
        if (transparent == 0xffff) {
            out = _mm512_setzero_si512();
        } else if (opaque == 0xffff && !swap) {
            // Alpha 255 times 0.003921569f rounds to exactly 1.0 in single precision, so the
            // arithmetic would give the same bytes back.
            out = w;
        } else {
            // For alpha 0 this divides by zero, and a colour times infinity is infinite or not a
            // number. The limit is the second operand of min, which is what min returns for a NaN,
            // so those lanes become 255 and are then cleared by the mask.
            __m512 g = _mm512_div_ps(one, _mm512_mul_ps(_mm512_cvtepi32_ps(a), step));
            // The conversion truncates like the scalar cast; a rounding one would turn 199.6 into
            // 200 and no longer match the portable form.
            __m512i b = QV_UNPREMULTIPLY_CHANNEL(_mm512_mul_ps, _mm512_cvtepi32_ps, _mm512_min_ps, _mm512_cvttps_epi32,
                                                 _mm512_and_si512(w, byteMask));
            __m512i gr = QV_UNPREMULTIPLY_CHANNEL(_mm512_mul_ps, _mm512_cvtepi32_ps, _mm512_min_ps,
                                                  _mm512_cvttps_epi32, _mm512_and_si512(_mm512_srli_epi32(w, 8), byteMask));
            __m512i r = QV_UNPREMULTIPLY_CHANNEL(_mm512_mul_ps, _mm512_cvtepi32_ps, _mm512_min_ps, _mm512_cvttps_epi32,
                                                 _mm512_and_si512(_mm512_srli_epi32(w, 16), byteMask));
            if constexpr (swap) {
                out = _mm512_or_si512(_mm512_or_si512(a, _mm512_slli_epi32(r, 8)),
                                      _mm512_or_si512(_mm512_slli_epi32(gr, 16), _mm512_slli_epi32(b, 24)));
            } else {
                out = _mm512_or_si512(_mm512_or_si512(b, _mm512_slli_epi32(gr, 8)),
                                      _mm512_or_si512(_mm512_slli_epi32(r, 16), _mm512_slli_epi32(a, 24)));
            }
            out = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~transparent), out);
        }
        _mm512_storeu_si512(dst, out);
    }
    return x;
}

// The AVX-512 steps for 8 pixels a turn, with the same need for a CPU check before the call.
// Comparisons here give lanes of all ones instead of mask bits.
template <bool swap>
__attribute__((target("avx2"))) int UnpremultiplyAvx2(unsigned char* dst, const unsigned char* src, int width) {
    const __m256i byteMask = _mm256_set1_epi32(0xff);
    const __m256 limit = _mm256_set1_ps(255.0f), one = _mm256_set1_ps(1.0f), step = _mm256_set1_ps(0.003921569f);
    int x = 0;
    for (; x + 8 <= width; x += 8, src += 32, dst += 32) {
        __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        __m256i a = _mm256_srli_epi32(w, 24);
        __m256i transparent = _mm256_cmpeq_epi32(a, _mm256_setzero_si256());
        // movemask collects the top bit of each lane, so 0xff means that all 8 pixels matched.
        int transparentBits = _mm256_movemask_ps(_mm256_castsi256_ps(transparent));
        int opaqueBits = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, byteMask)));
        __m256i out;
        if (transparentBits == 0xff) {
            out = _mm256_setzero_si256();
        } else if (opaqueBits == 0xff && !swap) {
            out = w;
        } else {
            __m256 g = _mm256_div_ps(one, _mm256_mul_ps(_mm256_cvtepi32_ps(a), step));
            __m256i b = QV_UNPREMULTIPLY_CHANNEL(_mm256_mul_ps, _mm256_cvtepi32_ps, _mm256_min_ps, _mm256_cvttps_epi32,
                                                 _mm256_and_si256(w, byteMask));
            __m256i gr = QV_UNPREMULTIPLY_CHANNEL(_mm256_mul_ps, _mm256_cvtepi32_ps, _mm256_min_ps,
                                                  _mm256_cvttps_epi32, _mm256_and_si256(_mm256_srli_epi32(w, 8), byteMask));
            __m256i r = QV_UNPREMULTIPLY_CHANNEL(_mm256_mul_ps, _mm256_cvtepi32_ps, _mm256_min_ps, _mm256_cvttps_epi32,
                                                 _mm256_and_si256(_mm256_srli_epi32(w, 16), byteMask));
            if constexpr (swap) {
                out = _mm256_or_si256(_mm256_or_si256(a, _mm256_slli_epi32(r, 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(gr, 16), _mm256_slli_epi32(b, 24)));
            } else {
                out = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(gr, 8)),
                                      _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(a, 24)));
            }
            // andnot inverts its first operand: lanes marked transparent become zero and the
            // others pass unchanged.
            out = _mm256_andnot_si256(transparent, out);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
    }
    return x;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef QV_UNPREMULTIPLY_CHANNEL
#endif

using WideRow = int (*)(unsigned char*, const unsigned char*, int);
// A null pointer means that there is no wide form, and the portable one then does the whole row.
struct WideRows {
    WideRow plain = nullptr;
    WideRow swapped = nullptr;
};

// Picks the widest form the CPU supports. A wide form is reached only through the pointers
// returned here, which keeps its instructions off CPUs that lack them.
WideRows ChooseWideRows() {
#if defined(__x86_64__)
    // This runs during static initialization, when the CPU data that __builtin_cpu_supports reads
    // may not be filled in yet.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return {&UnpremultiplyAvx512<false>, &UnpremultiplyAvx512<true>};
    if (__builtin_cpu_supports("avx2")) return {&UnpremultiplyAvx2<false>, &UnpremultiplyAvx2<true>};
#endif
    return {};
}

const WideRows kWideRows = ChooseWideRows();
std::atomic<bool> portableOnly{false};

template <bool swap>
void UnpremultiplyRowAny(unsigned char* dst, const unsigned char* src, int width) {
    // Relaxed order is enough: the forms are meant to give the same bytes, so it does not matter
    // which one a row gets while the switch changes.
    WideRow wide = portableOnly.load(std::memory_order_relaxed) ? nullptr
                                                                 : (swap ? kWideRows.swapped : kWideRows.plain);
    int done = wide ? wide(dst, src, width) : 0;
    // The portable form finishes what the wide one left. With AVX2 and a width of 21, done is 16,
    // and the other 5 pixels go as one block of four and a single one. With no wide form done is
    // 0.
    UnpremultiplyRowT<swap>(dst + static_cast<size_t>(done) * 4, src + static_cast<size_t>(done) * 4, width - done);
}

}  // namespace

void UsePortableUnpremultiply(bool portable) { portableOnly = portable; }

// swap is looked at first: a swapped row is also divided by alpha, whatever premultiplied says.
// With neither flag the row is only copied, and an in-place call does nothing. dst and src may be
// the same row, because each group of pixels is loaded before it is stored.
void UnpremultiplyRow(unsigned char* dst, const unsigned char* src, int width, bool swap, bool premultiplied) {
    if (swap) {
        UnpremultiplyRowAny<true>(dst, src, width);
    } else if (premultiplied) {
        UnpremultiplyRowAny<false>(dst, src, width);
    } else if (dst != src) {
        memcpy(dst, src, static_cast<size_t>(width) * 4);
    }
}

void UnpremultiplyPixels(unsigned char* pixels, int width, int height, size_t stride, bool swap,
                         bool premultiplied) {
    // With neither flag set an in-place conversion would change nothing, so the rows are not
    // visited.
    if (!pixels || width <= 0 || height <= 0 || (!swap && !premultiplied)) return;
    for (int y = 0; y < height; y++) {
        unsigned char* row = pixels + static_cast<size_t>(y) * stride;
        UnpremultiplyRow(row, row, width, swap, premultiplied);
    }
}

void UnpremultiplySurface(cairo_surface_t* surface, bool swap, bool premultiplied) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return;
    // Drawing that cairo still holds back must reach the pixels before they are read directly.
    cairo_surface_flush(surface);
    UnpremultiplyPixels(cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
                        cairo_image_surface_get_height(surface),
                        static_cast<size_t>(cairo_image_surface_get_stride(surface)), swap, premultiplied);
}

std::string SurfaceToPng(cairo_surface_t* surface) {
    std::string out;
    if (!surface) return out;
    // Cairo delivers the PNG in pieces, and closure carries the address of out, to which each
    // piece is appended. If cairo reports an error the string is emptied, so the caller gets no
    // half-written PNG.
    auto writer = [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    if (cairo_surface_write_to_png_stream(surface, writer, &out) != CAIRO_STATUS_SUCCESS) out.clear();
    return out;
}

// ---- .ovl ----

std::string OvlHeader(uint32_t width, uint32_t height) {
    // Starting from zeros leaves the header bytes not set below at 0.
    std::string h(kOvlHeaderSize, '\0');
    uint32_t pw = PaddedSize(width), ph = PaddedSize(height);
    h[0] = 'o', h[1] = 'g', h[2] = '4', h[3] = '0';
    h[4] = 2, h[5] = 16;
    // The header carries the padded size, not that of the picture, as 16 bits with the low byte
    // first: a padded width of 640 (0x0280) is stored as 80 02.
    h[6] = static_cast<char>(pw & 0xff), h[7] = static_cast<char>((pw >> 8) & 0xff);
    h[8] = static_cast<char>(ph & 0xff), h[9] = static_cast<char>((ph >> 8) & 0xff);
    h[10] = static_cast<char>(0xff), h[11] = static_cast<char>(0xff), h[12] = 1, h[13] = 0;
    return h;
}

// Writes the header, the converted rows and the padding to a temporary file in the same folder,
// then renames it to the target. Whoever opens the path sees the old picture or the complete new
// one, and on failure the old one stays.
bool WriteOvl(const std::string& path, cairo_surface_t* surface, bool swap) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return false;
    // A fresh file under an unpredictable name, made exclusively: nothing
    // planted beside the picture (a link, say) is ever written through.
    std::string tmp = path + ".XXXXXX";
    // mkostemp puts the real name into tmp, which the rename and the removal below rely on.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        // Here the file was made but fdopen failed, so both the descriptor and the file have to be
        // cleaned up by hand.
        if (fd >= 0) {
            close(fd);
            std::remove(tmp.c_str());
        }
        Logger::Log("Could not write: " + path, Logger::Error);
        return false;
    }
    fchmod(fd, 0644);  // as a file made by fopen under the usual umask
    cairo_surface_flush(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface));
    uint32_t pw = PaddedSize(static_cast<uint32_t>(w)), ph = PaddedSize(static_cast<uint32_t>(h));

    // Rows are converted into a buffer: the surface keeps its own pixels, so a
    // failed write leaves the picture intact for direct display.
    std::string header = OvlHeader(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    bool ok = fwrite(header.data(), 1, header.size(), f) == header.size();
    // One row of the padded width. The conversion fills only the first w pixels, so the zeros
    // behind them pad each row on the right with transparent pixels.
    std::vector<unsigned char> row(static_cast<size_t>(pw) * 4, 0);
    for (int y = 0; ok && y < h; y++) {
        UnpremultiplyRow(row.data(), pixels + y * stride, w, swap, true);
        ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // The buffer still holds the last picture row; it is cleared so that the rows from h up to the
    // padded height are transparent.
    std::fill(row.begin(), row.end(), 0);
    for (uint32_t y = static_cast<uint32_t>(h); ok && y < ph; y++) ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    // Buffered data may fail to reach the file as late as the flush or the close, so both must
    // succeed before the rename. fclose runs after an earlier error as well, since it releases f
    // and its descriptor.
    if (fflush(f) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        std::remove(tmp.c_str());
        Logger::Log("Could not write: " + path, Logger::Error);
        return false;
    }
    return true;
}

}  // namespace CairoUtils
