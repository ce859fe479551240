#include "utils/overlay/pictureHeader.h"

#include <algorithm>
#include <cstring>

namespace PictureHeader {

namespace {

uint32_t Be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t Le16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | (Le16(p + 2) << 16); }

void ReadPng(const unsigned char* p, size_t n, Info& info) {
    // Signature, then the IHDR chunk: length, "IHDR", width, height (big-endian).
    if (n >= 24 && memcmp(p + 12, "IHDR", 4) == 0) {
        info.width = Be32(p + 16);
        info.height = Be32(p + 20);
        info.sizeKnown = true;
    }
    // Every chunk (length, type, data, CRC) must lie whole within the bytes,
    // up to IEND: libpng reads exactly along the chunks, so it then never asks
    // for a byte past the end.
    size_t pos = 8;
    while (n >= pos && n - pos >= 12) {
        uint32_t length = Be32(p + pos);
        if (length > n - pos - 12) return;
        bool end = memcmp(p + pos + 4, "IEND", 4) == 0;
        pos += 12 + static_cast<size_t>(length);
        if (end) {
            info.complete = true;
            return;
        }
    }
}

void ReadBmp(const unsigned char* p, size_t n, Info& info) {
    if (n < 18) return;
    uint32_t headerSize = Le32(p + 14);
    if (headerSize == 12) {  // OS/2 core header: 16-bit sides
        if (n < 22) return;
        info.width = Le16(p + 18);
        info.height = Le16(p + 20);
    } else {
        if (n < 26) return;
        // Signed 32-bit sides; a negative height means rows stored top-down.
        int32_t w = static_cast<int32_t>(Le32(p + 18));
        int32_t h = static_cast<int32_t>(Le32(p + 22));
        info.width = w < 0 ? 0u - static_cast<uint32_t>(w) : static_cast<uint32_t>(w);
        info.height = h < 0 ? 0u - static_cast<uint32_t>(h) : static_cast<uint32_t>(h);
    }
    info.sizeKnown = true;
}

void ReadTga(const unsigned char* p, size_t n, Info& info) {
    if (n < 18) return;
    info.width = Le16(p + 12);
    info.height = Le16(p + 14);
    info.sizeKnown = true;
}

// Walks the block structure without decoding: every frame's own area counts,
// since giflib allocates a raster of that size for each frame it keeps.
void ReadGif(const unsigned char* p, size_t n, Info& info) {
    if (n < 13) return;
    info.width = Le16(p + 6);
    info.height = Le16(p + 8);
    info.sizeKnown = true;
    size_t pos = 13;
    if (p[10] & 0x80) pos += 3u * (1u << ((p[10] & 7) + 1));
    auto skipSubBlocks = [&]() {
        while (pos < n) {
            unsigned len = p[pos++];
            if (len == 0) return true;
            pos += len;
        }
        return false;
    };
    while (pos < n) {
        unsigned char kind = p[pos++];
        if (kind == 0x3b) {
            info.complete = true;
            return;
        }
        if (kind == 0x21) {
            if (pos >= n) return;
            pos++;  // label
            if (!skipSubBlocks()) return;
        } else if (kind == 0x2c) {
            if (pos + 9 > n) return;
            uint32_t w = Le16(p + pos + 4), h = Le16(p + pos + 6);
            unsigned char flags = p[pos + 8];
            pos += 9;
            if (flags & 0x80) pos += 3u * (1u << ((flags & 7) + 1));
            pos++;  // LZW minimum code size
            // Counted before its data: a frame cut short is still allocated.
            info.frames++;
            info.maxFrameSide = std::max(info.maxFrameSide, std::max(w, h));
            info.frameArea += static_cast<uint64_t>(w) * h;
            if (!skipSubBlocks()) return;
        } else {
            return;
        }
    }
}

Format Sniff(const unsigned char* p, size_t n) {
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && memcmp(p, kPng, 8) == 0) return Format::Png;
    if (n >= 3 && p[0] == 0xff && p[1] == 0xd8 && p[2] == 0xff) return Format::Jpeg;
    if (n >= 3 && memcmp(p, "GIF", 3) == 0) return Format::Gif;  // giflib checks no more than this
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return Format::Bmp;
    return Format::Unknown;
}

}  // namespace

Info Read(const unsigned char* p, size_t n, Format format) {
    Info info;
    if (!p) return info;
    info.format = format == Format::Unknown ? Sniff(p, n) : format;
    switch (info.format) {
        case Format::Png: ReadPng(p, n, info); break;
        case Format::Gif: ReadGif(p, n, info); break;
        case Format::Bmp: ReadBmp(p, n, info); break;
        case Format::Tga: ReadTga(p, n, info); break;
        case Format::Jpeg:
        case Format::Unknown: break;
    }
    return info;
}

}  // namespace PictureHeader
