#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/overlay/image.h"

typedef struct GifFileType GifFileType;
typedef struct ColorMapObject ColorMapObject;

// Decoding, pixel conversion, cache writing, text and font operations of the
// image toolkit. Every surface made here is ARGB32 with premultiplied colour.
namespace CairoUtils {

// Largest picture side any decoder here produces; larger inputs are refused.
constexpr int kMaxSurfaceSide = 8192;
// Largest total pixel count of all frames of one decoded picture (256 MiB).
constexpr uint64_t kMaxTotalPixels = 8192ull * 8192ull;
// Largest picture file or download decoded here; larger ones are refused
// before they are read whole.
constexpr size_t kMaxPictureBytes = 32u << 20;
// Above this many pixels over all frames a GIF is warned about.
constexpr uint64_t kLargeGifPixels = 5505023;

// Whether a picture of this size may be decoded here: both sides from 1 to
// kMaxSurfaceSide (so one frame stays within kMaxTotalPixels). Every decoder
// asks it with the size the header declares, before it allocates anything.
bool PictureSizeAllowed(long long width, long long height);
// "picture too large (WxH)": what a decoder logs, after its own prefix, for a
// size PictureSizeAllowed refuses.
std::string PictureTooLargeText(long long width, long long height);

// ---- decoding (DevIL, giflib) ----
std::shared_ptr<ImageDataCairo> LoadImageFile(const std::string& path);
// Pixels a picture declares in its header, over all frames a GIF's blocks
// hold (one screen-sized surface each), before anything is decoded; 0 when
// the header does not say (the decoders' own bounds still apply).
uint64_t DeclaredPixels(const unsigned char* bytes, size_t count);
// Whether a picture may be decoded, given the pixels it declares (as
// DeclaredPixels counts them) read as the format the decoder takes it for: 0
// when the header reader does not know that format or the header does not say.
using DecodeAdmission = std::function<bool(uint64_t declaredPixels)>;
std::shared_ptr<ImageDataCairo> LoadImageMemory(const unsigned char* bytes, int count,
                                                const DecodeAdmission& admit = nullptr);
// Converts DevIL's bound image to 8-bit RGBA and copies it premultiplied.
cairo_surface_t* ConvertBoundImage();
// paletteColors: number of palette entries (index bytes at or beyond it give
// transparent pixels).
cairo_surface_t* SurfaceFromIlData(int format, int width, int height, const unsigned char* data, int paletteType,
                                   const unsigned char* palette, int paletteColors = 256);
cairo_surface_t* SurfaceFromIlDataChecked(int format, int width, int height, const unsigned char* data,
                                          int paletteType, const unsigned char* palette, int bytesPerChannel,
                                          int paletteColors = 256);
// Writes count pixels (B, G, R, A premultiplied) from index bytes.
bool ConvertPalette(unsigned char* dst, size_t count, const unsigned char* indices, int paletteType,
                    const unsigned char* palette, int paletteColors = 256);
std::string ImageFormatName(int format);
std::string PaletteTypeName(int type);

std::shared_ptr<ImageDataCairo> LoadGifFile(const std::string& path);
std::shared_ptr<ImageDataCairo> LoadGifMemory(const unsigned char* bytes, unsigned count);
std::shared_ptr<ImageDataCairo> DecodeGif(GifFileType* gif);
void DrawGifFrame(cairo_surface_t* canvas, const ColorMapObject* colorMap, int transparent,
                  const unsigned char* raster, int left, int top, int width, int height);

// ---- pixel conversion for the camera ----
// Divides colour by alpha (premultiplied or swap set) and, with swap, reverses
// each pixel's bytes to A, R, G, B. Alpha 0 gives zero colour; results are
// clamped to 255. Does not mark the surface dirty.
void UnpremultiplySurface(cairo_surface_t* surface, bool swap, bool premultiplied);
// Same on raw 4-byte pixels: count pixels, rows of width pixels stride bytes apart.
void UnpremultiplyPixels(unsigned char* pixels, int width, int height, size_t stride, bool swap,
                         bool premultiplied);
// Converts one row into dst (width * 4 bytes), leaving src untouched.
void UnpremultiplyRow(unsigned char* dst, const unsigned char* src, int width, bool swap, bool premultiplied);
// The conversion uses the widest vectors this CPU has; tests ask for the
// portable four-pixel form too, which must give the same bytes.
void UsePortableUnpremultiply(bool portable);
std::string SurfaceToPng(cairo_surface_t* surface);

// ---- .ovl cache file ----
constexpr size_t kOvlHeaderSize = 78;
inline uint32_t PaddedSize(uint32_t size) { return (size + 15u) / 16u * 16u; }
// Header bytes for a picture of width x height (padded sizes inside).
std::string OvlHeader(uint32_t width, uint32_t height);
// Writes one frame as an .ovl file (under a temporary name, then renamed);
// the surface's own pixels are not changed.
bool WriteOvl(const std::string& path, cairo_surface_t* surface, bool swap);

// ---- shapes, alignment words, text ----
void RoundedRectangle(cairo_t* cr, double x, double y, double width, double height, double radius);
int GetAlign(const std::string& word);
int GetVerticalAlign(const std::string& word);
int GetTextFitMode(const std::string& word);
// Fitting searches over font sizes and cut lengths, so its cost grows with
// the logarithm of the box height and of the text's length.
int FitFontSize(cairo_t* cr, const std::string& text, int maxWidth, int startSize);
// What DrawTextFitted draws, without drawing it. The size stays set on the context.
struct FittedText {
    std::string text;  // the text or its cut form ending in "..."
    int size = 0;      // font size, pixels
    int inkWidth = 0;  // ink width of the drawn text, truncated
    int xBearing = 0;  // its x bearing, truncated
};
FittedText FitText(cairo_t* cr, const std::string& text, int width, int height, int fitMode);
// Largest glyph image, in device pixels, that text drawing lets cairo make.
// cairo keeps every glyph image it makes in a cache of the whole process
// (thousands of glyphs, bounded by count, not by size), where a glyph drawn
// a few thousand pixels tall takes tens of megabytes.
constexpr double kMaxGlyphImagePixels = 256.0 * 256.0;
// cairo_show_text, with the same result for the path and the current point;
// text with a glyph whose image would pass kMaxGlyphImagePixels is filled as
// outlines instead, which cairo does not cache as images.
void ShowText(cairo_t* cr, const std::string& text);
void DrawTextFitted(cairo_t* cr, const std::string& text, int x, int y, int width, int height, int align,
                    int fitMode);
void DrawTextLines(cairo_t* cr, const std::vector<std::string>& lines, int first, int count, int lineHeight,
                   int lineStep, int x, int y, int width, int align, int verticalAlign);
void DrawTextWrapped(cairo_t* cr, const std::string& text, int x, int y, int width, int height, int fontSize,
                     int lineSpacing, int align, bool shrink);
void WrapText(std::vector<std::string>& lines, cairo_t* cr, const std::string& text, int maxWidth);
// Longest text, in characters, that any overlay can show. Texts from outside
// (drawing clients, HTTP updates) beyond it are refused where they come in.
constexpr size_t kMaxTextCharacters = 4096;
// Characters of a UTF-8 text (bytes that do not continue a character).
size_t CharacterCount(const std::string& text);
// Text measurements the fitting and wrapping helpers made on this thread so far.
uint64_t TextMeasurements();
// The text with a blank first or last byte replaced by "_", so edge blanks count.
std::string EdgeBlanksAsUnderscore(const std::string& text);
// Length of the longest prefix of at most n bytes that ends on a UTF-8
// character boundary.
size_t Utf8PrefixLength(const std::string& text, size_t n);

// ---- fonts ----
struct FontData {
    FontData() = default;
    ~FontData();
    FontData(const FontData&) = delete;
    FontData& operator=(const FontData&) = delete;

    cairo_font_face_t* fontFace = nullptr;
    // FreeType reads the face from these bytes. Shared with the font face, so
    // they live as long as cairo still uses the face, even after this record.
    std::shared_ptr<const std::string> bytes;
    void* library = nullptr;  // FT_Library
    void* face = nullptr;     // FT_Face
};
// Cached by the MD5 of the bytes (at most kMaxCachedFonts); empty for bytes
// FreeType rejects.
constexpr size_t kMaxCachedFonts = 64;
// Bytes of the cached fonts that nothing else holds, at most. Fonts let go
// beyond it are released, with what cairo keeps of them (the scaled fonts
// text was drawn with): when a font is loaded and at TrimFontCache.
constexpr uint64_t kMaxUnusedFontBytes = 32u << 20;
std::shared_ptr<FontData> LoadFontMemory(const std::string& bytes);
// Brings the fonts nothing else holds back within kMaxUnusedFontBytes; for
// holders that let fonts go (a drawing client leaving).
void TrimFontCache();
size_t CachedFontCount();
// Bytes of the fonts loaded here whose face still exists: held by us, or by
// cairo after we let it go.
uint64_t LoadedFontBytes();
std::shared_ptr<FontData> LoadFont(const std::string& path);

}  // namespace CairoUtils
