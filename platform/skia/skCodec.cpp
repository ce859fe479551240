// PNG (libpng) and JPEG (TurboJPEG) decoding into premultiplied BGRA images.
#include <cairo.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "skia/skia.h"

// Turns PNG and JPEG bytes into images in two steps. MakeFromData picks the format from the
// leading bytes, and the matching Decode reads just the header for the size and returns a codec
// that keeps the compressed data. Pixels are decoded when getImage is called, into a new cairo
// surface that SkImage::MakeFromCairoSurface takes over. The decoded image is not kept, so a
// second getImage call decodes again. Library state from libpng and TurboJPEG never outlives the
// call that opened it.
const char* SkCodec::ResultToString(Result result) {
    switch (result) {
        case kSuccess: return "success";
        case kIncompleteInput: return "incomplete input";
        case kErrorInInput: return "error in input";
        case kInvalidConversion: return "requested an invalid conversion";
        case kInvalidScale: return "invalid scale";
        case kInvalidParameters: return "invalid parameters";
        case kInvalidInput: return "invalid input";
        case kCouldNotRewind: return "could not rewind";
        case kInternalError: return "internal error";
        case kUnimplemented: return "unimplemented";
    }
    return "bogus result value";
}

namespace {

// Zero and negative sides fail as well as oversized ones. The check runs in getImage and not in
// Decode, so a codec for a picture that is too large can exist and reports kInvalidInput when
// asked for pixels.
bool SizeAllowed(long long w, long long h) { return w > 0 && h > 0 && w <= kSkMaxRasterSide && h <= kSkMaxRasterSide; }

cairo_surface_t* NewSurface(int w, int h) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // On failure cairo returns an error surface, not null, so the status has to be tested. Callers
    // get either a usable surface they own or nullptr.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    // Cairo requires a flush before its pixels are touched directly. The getImage methods pair it
    // with cairo_surface_mark_dirty after writing.
    cairo_surface_flush(s);
    return s;
}

class PngCodec : public SkCodec {
public:
    PngCodec(const SkImageInfo& info, sk_sp<SkData> data) : SkCodec(info, std::move(data)) {}

    std::tuple<sk_sp<SkImage>, Result> getImage() override {
        if (!SizeAllowed(fInfo.width(), fInfo.height())) return {nullptr, kInvalidInput};
        png_image image;
        memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        // Decode already released its own read state, so the header is parsed again here from the
        // same bytes.
        if (!png_image_begin_read_from_memory(&image, fData->data(), fData->size())) {
            return {nullptr, kErrorInInput};
        }
        // Must come after the header read, which fills in the file's own format, and before
        // png_image_finish_read, which converts to whatever is set here.
        image.format = PNG_FORMAT_BGRA;
        cairo_surface_t* s = NewSurface(static_cast<int>(image.width), static_cast<int>(image.height));
        if (!s) {
            // The header read leaves libpng state allocated inside image, so leaving before the
            // pixels are read has to release it.
            png_image_free(&image);
            return {nullptr, kInternalError};
        }
        unsigned char* pixels = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        if (!png_image_finish_read(&image, nullptr, pixels, stride, nullptr)) {
            png_image_free(&image);
            cairo_surface_destroy(s);
            return {nullptr, kErrorInInput};
        }
        // libpng gives straight alpha; images here are premultiplied.
        for (uint32_t y = 0; y < image.height; y++) {
            unsigned char* p = pixels + static_cast<size_t>(y) * stride;
            for (uint32_t x = 0; x < image.width; x++, p += 4) {
                unsigned a = p[3];
                // Opaque pixels would come out unchanged, so they skip the arithmetic.
                if (a == 255) continue;
                // Adding 127 rounds the division to nearest: 200 at alpha 128 gives (25600 + 127)
                // / 255 = 100. Alpha 0 gives 127 / 255 = 0, so fully transparent pixels become all
                // zero.
                p[0] = static_cast<unsigned char>((p[0] * a + 127) / 255);
                p[1] = static_cast<unsigned char>((p[1] * a + 127) / 255);
                p[2] = static_cast<unsigned char>((p[2] * a + 127) / 255);
            }
        }
        cairo_surface_mark_dirty(s);
        // MakeFromCairoSurface takes over the surface even when it returns null, so destroying s
        // here would release it twice.
        auto result = SkImage::MakeFromCairoSurface(s);
        return {result, result ? kSuccess : kInternalError};
    }
};

class JpegCodec : public SkCodec {
public:
    JpegCodec(const SkImageInfo& info, sk_sp<SkData> data) : SkCodec(info, std::move(data)) {}

    std::tuple<sk_sp<SkImage>, Result> getImage() override {
        if (!SizeAllowed(fInfo.width(), fInfo.height())) return {nullptr, kInvalidInput};
        tjhandle handle = tjInitDecompress();
        if (!handle) return {nullptr, kInternalError};
        cairo_surface_t* s = NewSurface(fInfo.width(), fInfo.height());
        if (!s) {
            tjDestroy(handle);
            return {nullptr, kInternalError};
        }
        // TurboJPEG writes straight into the surface; BGRA with alpha 255 is
        // cairo's ARGB32 on little-endian.
        int rc = tjDecompress2(handle, fData->bytes(), static_cast<unsigned long>(fData->size()),
                               cairo_image_surface_get_data(s), fInfo.width(), cairo_image_surface_get_stride(s),
                               fInfo.height(), TJPF_BGRA, TJFLAG_FASTUPSAMPLE);
        // The handle is not needed to judge rc, so destroying it first covers both the failure and
        // the success path.
        tjDestroy(handle);
        if (rc != 0) {
            cairo_surface_destroy(s);
            return {nullptr, kErrorInInput};
        }
        cairo_surface_mark_dirty(s);
        // JPEG carries no alpha. Marking the image opaque also lets SkImage::readPixels skip alpha
        // conversion.
        auto result = SkImage::MakeFromCairoSurface(s, kOpaque_SkAlphaType);
        return {result, result ? kSuccess : kInternalError};
    }
};

}  // namespace

bool SkPngDecoder::IsPng(const void* data, size_t length) {
    static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return data && length >= 8 && memcmp(data, sig, 8) == 0;
}

std::unique_ptr<SkCodec> SkPngDecoder::Decode(sk_sp<SkData> data, SkCodec::Result* result, void*) {
    // Set up front so that the early return below already reports a reason. The result pointer is
    // optional, hence the test before each write.
    if (result) *result = SkCodec::kInvalidInput;
    if (!data || !IsPng(data->data(), data->size())) return nullptr;
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data->data(), data->size())) {
        if (result) *result = SkCodec::kErrorInInput;
        return nullptr;
    }
    // Describes what getImage will produce, not how the file stores its pixels.
    SkImageInfo info = SkImageInfo::Make(static_cast<int>(image.width), static_cast<int>(image.height),
                                         kBGRA_8888_SkColorType, kPremul_SkAlphaType);
    png_image_free(&image);
    if (result) *result = SkCodec::kSuccess;
    return std::unique_ptr<SkCodec>(new PngCodec(info, std::move(data)));
}

bool SkJpegDecoder::IsJpeg(const void* data, size_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The length test must precede the byte reads, since shorter input has no third byte to look
    // at.
    return data && length >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff;
}

std::unique_ptr<SkCodec> SkJpegDecoder::Decode(sk_sp<SkData> data, SkCodec::Result* result, void*) {
    if (result) *result = SkCodec::kInvalidInput;
    if (!data || !IsJpeg(data->data(), data->size())) return nullptr;
    tjhandle handle = tjInitDecompress();
    if (!handle) {
        if (result) *result = SkCodec::kInternalError;
        return nullptr;
    }
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    // Parses the header without decompressing pixels. The size found here later fixes both the
    // surface size and the output size in getImage.
    int rc = tjDecompressHeader3(handle, data->bytes(), static_cast<unsigned long>(data->size()), &w, &h, &subsamp,
                                 &colorspace);
    tjDestroy(handle);
    if (rc != 0) {
        if (result) *result = SkCodec::kErrorInInput;
        return nullptr;
    }
    if (result) *result = SkCodec::kSuccess;
    SkImageInfo info = SkImageInfo::Make(w, h, kBGRA_8888_SkColorType, kOpaque_SkAlphaType);
    return std::unique_ptr<SkCodec>(new JpegCodec(info, std::move(data)));
}

std::unique_ptr<SkCodec> SkCodec::MakeFromData(sk_sp<SkData> data, SkCodecChunkReader*) {
    if (!data || data->isEmpty()) return nullptr;
    // Decode gets a null result pointer, so the caller sees nullptr without the reason. The
    // signature test has finished with data before it is moved away.
    if (SkPngDecoder::IsPng(data->data(), data->size())) return SkPngDecoder::Decode(std::move(data), nullptr);
    if (SkJpegDecoder::IsJpeg(data->data(), data->size())) return SkJpegDecoder::Decode(std::move(data), nullptr);
    return nullptr;
}
