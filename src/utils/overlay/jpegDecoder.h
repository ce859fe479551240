#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>

// Reusable TurboJPEG decoder into a cairo ARGB32 surface over its own buffer.
// The buffer is reallocated only when the picture size changes. The returned
// surface borrows the buffer: destroy it before the next Decode and before the
// decoder. One decoder per user; not copyable.
class JpegDecoder {
public:
    JpegDecoder();
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Null on failure (logged); the decoder stays usable.
    cairo_surface_t* Decode(const std::string& jpeg);
    // Frees the pixel buffer (no surface of it may be alive); the next decode
    // allocates afresh. For a user done with a large picture.
    void Release();
    // Bytes of the pixel buffer held.
    size_t BufferBytes() const { return buffer ? static_cast<size_t>(stride) * static_cast<size_t>(height) : 0; }

    int Width() const { return width; }
    int Height() const { return height; }
    int Stride() const { return stride; }
    const unsigned char* Buffer() const { return buffer; }

private:
    void ResetHandle();

    int width = -1;
    int height = -1;
    int stride = 0;
    unsigned char* buffer = nullptr;  // BGRA, stride x height bytes
    void* handle = nullptr;           // tjhandle
};
