/*
 * Serialises H.264 sequence parameter sets bit by bit and pairs their bytes with the picture size
 * a reader should report. cases() fills in a Fields, build() writes it through a BitWriter in the
 * syntax order of the standard, and captured streams enter through fromBase64(). An expected size
 * of 0 by 0 marks input the reader has to refuse. BitWriter inserts no emulation-prevention bytes,
 * so built cases hold the plain payload.
 */
#pragma once
// One table of sequence parameter sets: built bit by bit from their fields (so
// each edge of the size computation is visible), plus real ones from encoders.
// Unit tests check the sizes; the fuzz target writes the bytes as seeds.

#include <cstdint>
#include <string>
#include <vector>

namespace sps_cases {

// Appends bits most significant first; count_ is the total written, and its remainder by 8 gives
// the place in the last byte.
class BitWriter {
 public:
  void bits(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) bit((value >> i) & 1);
  }
  void bit(int b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (count_ % 8)));
    ++count_;
  }
  // Exp-Golomb: v + 1 in binary, after one zero less than it has digits. For v = 5 the code is 6
  // (110), length ends at 2 and 00110 is written.
  void ue(uint64_t v) {
    const uint64_t code = v + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    bits(code, length + 1);
  }
  // Signed values alternate around zero: 1, -1, 2 map to 1, 2, 3, and -8 maps to 16.
  void se(int64_t v) { ue(v <= 0 ? static_cast<uint64_t>(-2 * v) : static_cast<uint64_t>(2 * v - 1)); }
  // Call it once, last: it adds the stop bit, and the rest of that byte is already zero.
  std::string finish() {
    bit(1);  // rbsp stop bit
    return bytes_;
  }

 private:
  std::string bytes_;
  int count_ = 0;
};

// The defaults give one 16x16 macroblock in Baseline. The designated initialisers in cases() must
// follow this order of declaration.
struct Fields {
  uint32_t profileIdc = 66;
  uint32_t chromaFormatIdc = 1;
  uint32_t separateColourPlane = 0;
  bool scalingMatrix = false;
  uint32_t pocType = 0;
  std::vector<int> pocCycle = {};  // offset_for_ref_frame values (type 1)
  uint32_t widthMbsMinus1 = 0;
  uint32_t heightMapUnitsMinus1 = 0;
  uint32_t frameMbsOnly = 1;
  bool cropping = false;
  // In crop units, not pixels: two for 4:2:0 frames, one line vertically for 4:2:2.
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

// These profiles carry the chroma, bit depth and scaling fields; for others build() must leave
// them out or the later fields shift.
inline bool isHighFamily(uint32_t p) {
  for (uint32_t h : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u}) {
    if (p == h) return true;
  }
  return false;
}

inline std::string build(const Fields& f) {
  BitWriter w;
  w.bits(0x67, 8);
  w.bits(f.profileIdc, 8);
  w.bits(0xC0, 8);
  w.bits(40, 8);
  w.ue(0);
  if (isHighFamily(f.profileIdc)) {
    w.ue(f.chromaFormatIdc);
    if (f.chromaFormatIdc == 3) w.bit(static_cast<int>(f.separateColourPlane));
    w.ue(0);
    w.ue(0);
    w.bit(0);
    w.bit(f.scalingMatrix);
    if (f.scalingMatrix) {
      const int lists = f.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        // Presence varies so that a reader meets coded, default and absent lists.
        const bool present = i == 0 || i == 2 || i == 6;
        w.bit(present);
        if (!present) continue;
        const int size = i < 6 ? 16 : 64;
        if (i == 2) {
          w.se(-8);  // next scale 0 at once: "use the default list"
        } else {
          // The deltas -1, 0, 1 keep the running scale, which starts at 8, at 7 or 8; it does not
          // reach 0, so the whole list must be read.
          for (int j = 0; j < size; ++j) w.se(j % 3 - 1);  // a varied flat-ish list
        }
      }
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(f.pocType);
  if (f.pocType == 0) {
    w.ue(2);
  } else if (f.pocType == 1) {
    w.bit(0);
    w.se(-3);
    w.se(2);
    w.ue(f.pocCycle.size());
    for (int v : f.pocCycle) w.se(v);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(f.widthMbsMinus1);
  w.ue(f.heightMapUnitsMinus1);
  w.bit(static_cast<int>(f.frameMbsOnly));
  if (!f.frameMbsOnly) w.bit(0);
  w.bit(1);
  w.bit(f.cropping);
  if (f.cropping) {
    w.ue(f.cropLeft);
    w.ue(f.cropRight);
    w.ue(f.cropTop);
    w.ue(f.cropBottom);
  }
  w.bit(0);  // no VUI
  return w.finish();
}

struct Case {
  std::string name = {};
  std::string bytes = {};  // the SPS NAL unit as it stands (no start code)
  uint32_t width;
  uint32_t height;
};

// Stops at the first character outside the alphabet, such as the = padding, and drops leftover
// bits. Z2QA gives 25, 54, 16, 0 and so 67 64 00 in hex.
inline std::string fromBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = {};
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) break;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

inline std::vector<Case> cases() {
  std::vector<Case> c;
  // 120 x 16 is 1920; 68 x 16 is 1088, less 4 crop units of 2 lines.
  c.push_back({"baseline_1080p_cropped",
               build({.profileIdc = 66, .widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67, .cropping = true,
                      .cropBottom = 4}),
               1920, 1080});
  // Field coding doubles the map units and the crop unit: 34 x 2 x 16 = 1088, less 2 x 4 lines.
  c.push_back({"baseline_1080i_fields",
               build({.profileIdc = 77, .widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 33, .frameMbsOnly = 0,
                      .cropping = true, .cropBottom = 2}),
               1920, 1080});
  c.push_back({"high_422_bottom_4_lines",
               build({.profileIdc = 122, .chromaFormatIdc = 2, .widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67,
                      .cropping = true, .cropBottom = 4}),
               1920, 1084});
  c.push_back({"high_scaling_lists_skipped",
               build({.profileIdc = 100, .scalingMatrix = true, .widthMbsMinus1 = 79, .heightMapUnitsMinus1 = 44}),
               1280, 720});
  c.push_back({"high_444_scaling_12_lists",
               build({.profileIdc = 244, .chromaFormatIdc = 3, .scalingMatrix = true, .widthMbsMinus1 = 39,
                      .heightMapUnitsMinus1 = 29, .cropping = true, .cropLeft = 2, .cropBottom = 3}),
               638, 477});
  c.push_back({"high_444_separate_planes_crop_ignored",
               build({.profileIdc = 244, .chromaFormatIdc = 3, .separateColourPlane = 1, .widthMbsMinus1 = 39,
                      .heightMapUnitsMinus1 = 29, .cropping = true, .cropLeft = 2, .cropBottom = 3}),
               640, 480});
  c.push_back({"high_monochrome",
               build({.profileIdc = 100, .chromaFormatIdc = 0, .widthMbsMinus1 = 39, .heightMapUnitsMinus1 = 29,
                      .cropping = true, .cropRight = 1, .cropBottom = 1}),
               639, 479});
  c.push_back({"poc_type_1_cycle",
               build({.profileIdc = 77, .pocType = 1, .pocCycle = {1, -2, 3}, .widthMbsMinus1 = 21,
                      .heightMapUnitsMinus1 = 17}),
               352, 288});
  c.push_back({"poc_type_2", build({.profileIdc = 66, .pocType = 2, .widthMbsMinus1 = 10, .heightMapUnitsMinus1 = 8}),
               176, 144});
  // Real parameter sets of two encoders (x264 High and Constrained Baseline,
  // the latter with emulation-prevention bytes inside its VUI).
  c.push_back({"x264_high_640x360", fromBase64("Z2QAHqy0BQF/y4C1BgYGpQAAAwABAAADADKPFi6g"), 640, 360});
  c.push_back({"x264_baseline_640x360", fromBase64("Z0LAHtoCgL/lwFqDAwNSgAAAAwCAAAAZR4sXUA=="), 640, 360});
  // Refused: every read past the bytes, or a count the standard does not allow.
  c.push_back({"empty", "", 0, 0});
  c.push_back({"truncated_after_profile", std::string("\x67\x42\xC0\x1E", 4), 0, 0});
  {
    // Seven bytes are 56 bits and the width ends at bit 55, so one bit of the height code is left.
    std::string full = build({.profileIdc = 66, .widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67});
    c.push_back({"truncated_before_height", full.substr(0, 7), 0, 0});
  }
  {
    BitWriter w;
    w.bits(0x6742C01E, 32);
    w.ue(0);
    w.ue(0);
    w.ue(1);  // poc type 1
    w.bit(0);
    w.se(0);
    w.se(0);
    w.ue(100000);  // cycle far beyond 255
    c.push_back({"poc_cycle_count_unbounded", w.finish() + std::string(64, '\xFF'), 0, 0});
  }
  // The length is given since the literal holds zero bytes, which would otherwise end the string.
  c.push_back({"exp_golomb_40_zero_bits", std::string("\x67\x42\xC0\x1E\x00\x00\x00\x00\x00\x80", 10), 0, 0});
  // Found by fuzzing: a scaling-list delta near 2^31.
  c.push_back({"scaling_delta_near_int_max",
               fromBase64("Z2RnwPT/PHdOl/////////////+gAAAA////////KSkpKSkpKSkpKSkpKSkpbgApKSkAeAAAAAD///8A0P/QIQC3IA=="),
               16, 64});
  // 100 units of 2 pixels exceed the 16 pixel width; an unsigned subtraction would wrap.
  c.push_back({"crop_larger_than_picture",
               build({.profileIdc = 66, .widthMbsMinus1 = 0, .heightMapUnitsMinus1 = 0, .cropping = true,
                      .cropLeft = 100}),
               0, 0});
  return c;
}

}  // namespace sps_cases
