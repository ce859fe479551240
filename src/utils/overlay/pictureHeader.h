#pragma once

#include <cstddef>
#include <cstdint>

// Sizes a picture declares, read from its header bytes before any decoder
// allocates for them. Knows no library: the fuzz target builds it alone.
namespace PictureHeader {

enum class Format { Unknown, Png, Jpeg, Bmp, Tga, Gif };

struct Info {
    Format format = Format::Unknown;
    bool sizeKnown = false;   // width and height below were read
    uint32_t width = 0;       // pixels; GIF: the logical screen
    uint32_t height = 0;
    // GIF only: what giflib's slurp allocates, one raster per frame.
    uint32_t frames = 0;        // image descriptors seen
    uint32_t maxFrameSide = 0;  // largest frame width or height
    uint64_t frameArea = 0;     // sum of frame width x height over all frames
    bool complete = false;      // GIF: the trailer was reached; PNG: every chunk up to IEND is whole
};

// Reads the header as the given format: the one the decoder will use, since a
// decoder told "TGA" reads a PNG's bytes as a TGA header. Unknown: the format
// comes from the magic bytes (TGA has none). JPEG is only recognised here:
// its size is read by TurboJPEG's header call.
Info Read(const unsigned char* bytes, size_t count, Format format = Format::Unknown);

}  // namespace PictureHeader
