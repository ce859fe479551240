/*
 * Decodes JPEG data into one reusable pixel buffer and wraps that buffer in a cairo surface.
 * Decode reads the header, checks the size, reallocates the buffer if the size differs from the
 * last one, and then decompresses into it. A TurboJPEG error replaces the handle before null is
 * returned.
 */
#include "utils/overlay/jpegDecoder.h"

#include <turbojpeg.h>

#include <cstdlib>

#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"

JpegDecoder::JpegDecoder() {
    handle = tjInitDecompress();
    if (!handle) Logger::Log("JpegDecoder - init jpeg decompress error", Logger::Error);
}

// TurboJPEG can keep the state of a stream that ended inside its header, so
// the next good frame would fail too; a fresh handle keeps the decoder usable.
void JpegDecoder::ResetHandle() {
    if (handle) tjDestroy(handle);
    handle = tjInitDecompress();
    if (!handle) Logger::Log("JpegDecoder - init jpeg decompress error", Logger::Error);
}

JpegDecoder::~JpegDecoder() {
    if (handle) tjDestroy(handle);
    free(buffer);
}

void JpegDecoder::Release() {
    free(buffer);
    buffer = nullptr;
    // A size of -1 matches no picture, so the next Decode is forced to allocate.
    width = -1;
    height = -1;
    stride = 0;
}

cairo_surface_t* JpegDecoder::Decode(const std::string& jpeg) {
    if (!handle) return nullptr;
    int w = 0, h = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                            static_cast<unsigned long>(jpeg.size()), &w, &h, &subsamp, &colorspace) != 0 ||
        w <= 0 || h <= 0) {
        Logger::Log(std::string("JpegDecoder - decompress header error: ") + tjGetErrorStr(), Logger::Warning);
        ResetHandle();
        return nullptr;
    }
    // A frame larger than any overlay is refused before anything is allocated.
    if (!CairoUtils::PictureSizeAllowed(w, h)) {
        Logger::Log("JpegDecoder - decompress header error: " + CairoUtils::PictureTooLargeText(w, h), Logger::Warning);
        return nullptr;
    }
    if (w != width || h != height) {
        // Cairo chooses the row length, and the same stride goes to TurboJPEG and to the surface
        // so that all three agree on the layout.
        int newStride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
        unsigned char* newBuffer = static_cast<unsigned char*>(malloc(static_cast<size_t>(newStride) * h));
        if (!newBuffer) {
            Logger::Log("JpegDecoder - jpeg decompress error: out of memory", Logger::Warning);
            return nullptr;
        }
        // The old buffer goes after the new one exists, so a failed allocation leaves buffer, size
        // and stride consistent.
        free(buffer);
        buffer = newBuffer;
        width = w;
        height = h;
        stride = newStride;
    }
    if (tjDecompress2(handle, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      static_cast<unsigned long>(jpeg.size()), buffer, width, stride, height, TJPF_BGRA,
                      TJFLAG_FASTUPSAMPLE) != 0) {
        Logger::Log(std::string("JpegDecoder - jpeg decompress error: ") + tjGetErrorStr(), Logger::Warning);
        ResetHandle();
        return nullptr;
    }
    // The surface does not own the pixels; destroying it leaves the buffer in place for the next
    // frame.
    return cairo_image_surface_create_for_data(buffer, CAIRO_FORMAT_ARGB32, width, height, stride);
}
