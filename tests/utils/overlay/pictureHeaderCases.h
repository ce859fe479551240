#pragma once
// One table of picture headers with the sizes they declare. The unit tests
// check them; the fuzz target writes every one as a seed.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/overlay/pictureHeader.h"

namespace picture_header_cases {

inline std::string Le16(uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
inline std::string Le32(uint32_t v) { return Le16(v & 0xffff) + Le16(v >> 16); }
inline std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

inline std::string Png(uint32_t w, uint32_t h) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + Be32(13) + "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
}
// A chunk with a made-up CRC (only the structure is read) and a whole PNG:
// header, one data chunk, end.
inline std::string PngChunk(uint32_t length, const std::string& type, const std::string& data) {
    return Be32(length) + type + data + Be32(0);
}
inline std::string PngWhole(uint32_t w, uint32_t h) {
    return Png(w, h) + Be32(0) + PngChunk(2, "IDAT", "xx") + PngChunk(0, "IEND", "");
}
inline std::string Bmp(int32_t w, int32_t h) {
    return "BM" + Le32(0) + Le32(0) + Le32(54) + Le32(40) + Le32(static_cast<uint32_t>(w)) +
           Le32(static_cast<uint32_t>(h)) + Le16(1) + Le16(24);
}
inline std::string BmpCore(uint32_t w, uint32_t h) {
    return "BM" + Le32(0) + Le32(0) + Le32(26) + Le32(12) + Le16(w) + Le16(h) + Le16(1) + Le16(24);
}
inline std::string Tga(uint32_t w, uint32_t h) {
    return std::string(12, '\0').replace(2, 1, 1, '\x02') + Le16(w) + Le16(h) + std::string("\x20\x00", 2);
}
// A GIF of the given screen with frames of the given sides; each frame has a
// few bytes of image data, not a whole raster: only the block structure counts.
struct GifFrameSide {
    uint32_t w, h;
};
inline std::string Gif(uint32_t sw, uint32_t sh, const std::vector<GifFrameSide>& frames, bool trailer = true) {
    std::string g = "GIF89a" + Le16(sw) + Le16(sh) + std::string("\x80\x00\x00", 3) + std::string("\x00\x00\x00\xff\xff\xff", 6);
    g += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);  // one graphic control extension
    for (const auto& f : frames) {
        g += "\x2c" + Le16(0) + Le16(0) + Le16(f.w) + Le16(f.h) + std::string("\x00\x02\x02\x44\x01\x00", 6);
    }
    if (trailer) g += "\x3b";
    return g;
}

struct Case {
    std::string name;
    std::string bytes;
    PictureHeader::Format hint;
    PictureHeader::Info want;  // format, sizeKnown, width, height, frames, maxFrameSide, frameArea, complete
};

inline std::vector<Case> cases() {
    using F = PictureHeader::Format;
    return {
        {"png", Png(640, 480), F::Unknown, {F::Png, true, 640, 480, 0, 0, 0, false}},
        {"png_huge", Png(20000, 20000), F::Unknown, {F::Png, true, 20000, 20000, 0, 0, 0, false}},
        {"png_cut", Png(1, 1).substr(0, 20), F::Unknown, {F::Png, false, 0, 0, 0, 0, 0, false}},
        {"png_max_sides", Png(0xffffffffu, 0xffffffffu), F::Unknown,
         {F::Png, true, 0xffffffffu, 0xffffffffu, 0, 0, 0, false}},
        {"png_whole", PngWhole(7, 5), F::Unknown, {F::Png, true, 7, 5, 0, 0, 0, true}},
        {"png_trailing_bytes", PngWhole(7, 5) + "junk", F::Unknown, {F::Png, true, 7, 5, 0, 0, 0, true}},
        // A chunk claiming 16 MiB in a picture of some bytes: the reader would
        // have to go past the end.
        {"png_chunk_past_end", Png(7, 5) + Be32(0) + PngChunk(0x01000006, "bKGD", "abcdef") + PngChunk(0, "IEND", ""),
         F::Unknown, {F::Png, true, 7, 5, 0, 0, 0, false}},
        {"png_length_max", Png(7, 5) + Be32(0) + PngChunk(0xffffffffu, "IDAT", "") + PngChunk(0, "IEND", ""), F::Unknown,
         {F::Png, true, 7, 5, 0, 0, 0, false}},
        {"png_no_end", PngWhole(7, 5).substr(0, PngWhole(7, 5).size() - 12), F::Unknown,
         {F::Png, true, 7, 5, 0, 0, 0, false}},
        {"png_end_cut", PngWhole(7, 5).substr(0, PngWhole(7, 5).size() - 1), F::Unknown,
         {F::Png, true, 7, 5, 0, 0, 0, false}},
        {"png_signature_only", Png(1, 1).substr(0, 8), F::Unknown, {F::Png, false, 0, 0, 0, 0, 0, false}},
        {"jpeg_magic", std::string("\xff\xd8\xff\xe0", 4), F::Unknown, {F::Jpeg, false, 0, 0, 0, 0, 0, false}},
        {"bmp", Bmp(300, 200), F::Unknown, {F::Bmp, true, 300, 200, 0, 0, 0, false}},
        {"bmp_top_down", Bmp(300, -200), F::Unknown, {F::Bmp, true, 300, 200, 0, 0, 0, false}},
        {"bmp_min_int", Bmp(INT32_MIN, 1), F::Unknown, {F::Bmp, true, 0x80000000u, 1, 0, 0, 0, false}},
        {"bmp_core", BmpCore(65535, 3), F::Unknown, {F::Bmp, true, 65535, 3, 0, 0, 0, false}},
        {"bmp_cut", Bmp(1, 1).substr(0, 20), F::Unknown, {F::Bmp, false, 0, 0, 0, 0, 0, false}},
        {"tga_needs_hint", Tga(40000, 2), F::Unknown, {F::Unknown, false, 0, 0, 0, 0, 0, false}},
        {"tga", Tga(40000, 2), F::Tga, {F::Tga, true, 40000, 2, 0, 0, 0, false}},
        // A decoder told "TGA" reads a PNG's bytes as a TGA header: so is the check.
        {"png_read_as_tga", Png(1, 1), F::Tga, {F::Tga, true, 0x4849, 0x5244, 0, 0, 0, false}},
        {"gif", Gif(16, 16, {{16, 16}, {8, 8}}), F::Unknown, {F::Gif, true, 16, 16, 2, 16, 320, true}},
        {"gif_big_frames_small_screen", Gif(16, 16, {{8192, 8192}, {8192, 8192}, {8192, 8192}}), F::Unknown,
         {F::Gif, true, 16, 16, 3, 8192, 3ull * 8192 * 8192, true}},
        {"gif_cut_in_frame", Gif(4, 4, {{4, 4}, {9000, 9000}}).substr(0, 54), F::Unknown,
         {F::Gif, true, 4, 4, 2, 9000, 16ull + 9000ull * 9000, false}},
        {"gif87", "GIF87a" + Gif(2, 3, {}).substr(6), F::Unknown, {F::Gif, true, 2, 3, 0, 0, 0, true}},
        {"gif_local_map", "GIF89a" + Le16(1) + Le16(1) + std::string("\x00\x00\x00", 3) + "\x2c" + Le16(0) +
                              Le16(0) + Le16(5) + Le16(7) + std::string("\x81", 1) + std::string(12, '\x00') +
                              std::string("\x02\x01\x44\x00\x3b", 5),
         F::Unknown, {F::Gif, true, 1, 1, 1, 7, 35, true}},
        {"gif_bad_block", Gif(1, 1, {}, false) + "\x99", F::Unknown, {F::Gif, true, 1, 1, 0, 0, 0, false}},
        {"empty", "", F::Unknown, {F::Unknown, false, 0, 0, 0, 0, 0, false}},
        {"text", "hello world", F::Unknown, {F::Unknown, false, 0, 0, 0, 0, 0, false}},
    };
}

}  // namespace picture_header_cases
