#pragma once

// Our stand-in for the 2D drawing library the services call: the handful of
// raster operations they rely on, under the names they use, drawn with cairo
// (ARGB32 image surfaces: bytes B, G, R, A with premultiplied colour on a
// little-endian machine), fonts through FreeType, PNG through libpng and JPEG
// through TurboJPEG. Raster only; there is no GPU context.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_font_face cairo_font_face_t;

// Shared references: the library's own reference-counted pointer.
template <typename T>
using sk_sp = std::shared_ptr<T>;

using SkScalar = float;
using SkColor = uint32_t;  // 0xAARRGGBB, unpremultiplied

constexpr SkColor SkColorSetARGB(unsigned a, unsigned r, unsigned g, unsigned b) {
    return ((a & 0xff) << 24) | ((r & 0xff) << 16) | ((g & 0xff) << 8) | (b & 0xff);
}
constexpr unsigned SkColorGetA(SkColor c) { return (c >> 24) & 0xff; }
constexpr unsigned SkColorGetR(SkColor c) { return (c >> 16) & 0xff; }
constexpr unsigned SkColorGetG(SkColor c) { return (c >> 8) & 0xff; }
constexpr unsigned SkColorGetB(SkColor c) { return c & 0xff; }
constexpr SkColor SK_ColorTRANSPARENT = 0x00000000;
constexpr SkColor SK_ColorBLACK = 0xff000000;
constexpr SkColor SK_ColorWHITE = 0xffffffff;

// Largest raster side the stand-in allocates; bigger requests fail like an
// allocation failure so no input can exhaust memory.
constexpr int kSkMaxRasterSide = 16384;

struct SkPoint {
    SkScalar fX = 0;
    SkScalar fY = 0;
    static constexpr SkPoint Make(SkScalar x, SkScalar y) { return SkPoint{x, y}; }
    SkScalar x() const { return fX; }
    SkScalar y() const { return fY; }
    SkScalar length() const;
    static SkScalar Length(SkScalar x, SkScalar y);
    SkPoint operator-(const SkPoint& o) const { return {fX - o.fX, fY - o.fY}; }
    SkPoint operator+(const SkPoint& o) const { return {fX + o.fX, fY + o.fY}; }
    bool operator==(const SkPoint& o) const { return fX == o.fX && fY == o.fY; }
};

struct SkRect {
    SkScalar fLeft = 0;
    SkScalar fTop = 0;
    SkScalar fRight = 0;
    SkScalar fBottom = 0;
    static constexpr SkRect MakeLTRB(SkScalar l, SkScalar t, SkScalar r, SkScalar b) { return {l, t, r, b}; }
    static constexpr SkRect MakeXYWH(SkScalar x, SkScalar y, SkScalar w, SkScalar h) { return {x, y, x + w, y + h}; }
    static constexpr SkRect MakeWH(SkScalar w, SkScalar h) { return {0, 0, w, h}; }
    static constexpr SkRect MakeEmpty() { return {0, 0, 0, 0}; }
    SkScalar left() const { return fLeft; }
    SkScalar top() const { return fTop; }
    SkScalar right() const { return fRight; }
    SkScalar bottom() const { return fBottom; }
    SkScalar x() const { return fLeft; }
    SkScalar y() const { return fTop; }
    SkScalar width() const { return fRight - fLeft; }
    SkScalar height() const { return fBottom - fTop; }
    SkScalar centerX() const { return (fLeft + fRight) * 0.5f; }
    SkScalar centerY() const { return (fTop + fBottom) * 0.5f; }
    bool isEmpty() const { return !(fLeft < fRight && fTop < fBottom); }
    void setLTRB(SkScalar l, SkScalar t, SkScalar r, SkScalar b) { *this = {l, t, r, b}; }
    void setEmpty() { *this = {}; }
    bool operator==(const SkRect& o) const {
        return fLeft == o.fLeft && fTop == o.fTop && fRight == o.fRight && fBottom == o.fBottom;
    }
};

struct SkIRect {
    int32_t fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;
    static constexpr SkIRect MakeXYWH(int32_t x, int32_t y, int32_t w, int32_t h) { return {x, y, x + w, y + h}; }
    int32_t width() const { return fRight - fLeft; }
    int32_t height() const { return fBottom - fTop; }
    bool isEmpty() const { return !(fLeft < fRight && fTop < fBottom); }
};

// 3x3 matrix, row-major: scaleX skewX transX / skewY scaleY transY / persp0 persp1 persp2.
class SkMatrix {
public:
    enum TypeMask {
        kIdentity_Mask = 0,
        kTranslate_Mask = 0x01,
        kScale_Mask = 0x02,
        kAffine_Mask = 0x04,
        kPerspective_Mask = 0x08,
    };
    static constexpr int kMScaleX = 0, kMSkewX = 1, kMTransX = 2, kMSkewY = 3, kMScaleY = 4, kMTransY = 5,
                         kMPersp0 = 6, kMPersp1 = 7, kMPersp2 = 8;

    SkMatrix();
    // The nine values as given; the type is worked out on first use.
    static SkMatrix MakeAll(SkScalar scaleX, SkScalar skewX, SkScalar transX, SkScalar skewY, SkScalar scaleY,
                            SkScalar transY, SkScalar persp0, SkScalar persp1, SkScalar persp2);
    static SkMatrix Translate(SkScalar dx, SkScalar dy);
    static SkMatrix Scale(SkScalar sx, SkScalar sy);
    static SkMatrix I() { return SkMatrix(); }

    SkMatrix& setAll(SkScalar scaleX, SkScalar skewX, SkScalar transX, SkScalar skewY, SkScalar scaleY,
                     SkScalar transY, SkScalar persp0, SkScalar persp1, SkScalar persp2);
    SkMatrix& reset();
    SkMatrix& set(int index, SkScalar value);
    SkScalar get(int index) const { return fMat[index]; }
    SkScalar operator[](int index) const { return fMat[index]; }

    TypeMask getType() const;
    // Recomputes the type from the values (also used when the type is unknown).
    TypeMask computeTypeMask() const;
    bool isIdentity() const { return getType() == kIdentity_Mask; }
    bool hasPerspective() const { return (getType() & kPerspective_Mask) != 0; }

    // Inverse into *inverse; false when the matrix is singular.
    bool invert(SkMatrix* inverse) const;
    bool invertNonIdentity(SkMatrix* inverse) const { return invert(inverse); }

    // this = this * other (other applied first to points).
    SkMatrix& preConcat(const SkMatrix& other);
    static SkMatrix Concat(const SkMatrix& a, const SkMatrix& b);

    SkPoint mapXY(SkScalar x, SkScalar y) const;
    void mapPoints(SkPoint dst[], const SkPoint src[], int count) const;

    bool operator==(const SkMatrix& o) const;

private:
    SkScalar fMat[9];
    mutable int fTypeMask;  // -1: not yet computed
};

enum SkColorType : int {
    kUnknown_SkColorType = 0,
    kAlpha_8_SkColorType = 1,
    kRGB_565_SkColorType = 2,
    kARGB_4444_SkColorType = 3,
    kRGBA_8888_SkColorType = 4,
    kRGB_888x_SkColorType = 5,
    kBGRA_8888_SkColorType = 6,
    // Native 32-bit order of this platform (little-endian).
    kN32_SkColorType = kBGRA_8888_SkColorType,
};

enum SkAlphaType : int {
    kUnknown_SkAlphaType = 0,
    kOpaque_SkAlphaType = 1,
    kPremul_SkAlphaType = 2,
    kUnpremul_SkAlphaType = 3,
};

class SkImageInfo {
public:
    SkImageInfo() = default;
    static SkImageInfo Make(int width, int height, SkColorType ct, SkAlphaType at);
    static SkImageInfo MakeN32Premul(int width, int height) {
        return Make(width, height, kN32_SkColorType, kPremul_SkAlphaType);
    }
    int width() const { return fWidth; }
    int height() const { return fHeight; }
    SkColorType colorType() const { return fColorType; }
    SkAlphaType alphaType() const { return fAlphaType; }
    int bytesPerPixel() const;
    size_t minRowBytes() const { return static_cast<size_t>(fWidth < 0 ? 0 : fWidth) * bytesPerPixel(); }
    bool isEmpty() const { return fWidth <= 0 || fHeight <= 0; }

private:
    int fWidth = 0;
    int fHeight = 0;
    SkColorType fColorType = kUnknown_SkColorType;
    SkAlphaType fAlphaType = kUnknown_SkAlphaType;
};

// A view of pixels in memory. Writable: callers convert raster images in place.
class SkPixmap {
public:
    SkPixmap() = default;
    SkPixmap(const SkImageInfo& info, void* addr, size_t rowBytes) : fInfo(info), fAddr(addr), fRowBytes(rowBytes) {}
    void reset(const SkImageInfo& info, void* addr, size_t rowBytes) { *this = SkPixmap(info, addr, rowBytes); }
    const SkImageInfo& info() const { return fInfo; }
    int width() const { return fInfo.width(); }
    int height() const { return fInfo.height(); }
    size_t rowBytes() const { return fRowBytes; }
    const void* addr() const { return fAddr; }
    void* writable_addr() const { return fAddr; }
    SkColorType colorType() const { return fInfo.colorType(); }
    SkAlphaType alphaType() const { return fInfo.alphaType(); }

private:
    SkImageInfo fInfo;
    void* fAddr = nullptr;
    size_t fRowBytes = 0;
};

// Immutable bytes.
class SkData {
public:
    using ReleaseProc = void (*)(const void* ptr, void* context);

    // The file's bytes; empty when the file cannot be read.
    static sk_sp<SkData> MakeFromFileName(const char path[]);
    static sk_sp<SkData> MakeWithCopy(const void* data, size_t length);
    // Wraps the caller's bytes without copying; proc runs when the data dies.
    static sk_sp<SkData> MakeWithProc(const void* ptr, size_t length, ReleaseProc proc, void* context);
    static sk_sp<SkData> MakeEmpty();

    ~SkData();
    SkData(const SkData&) = delete;
    SkData& operator=(const SkData&) = delete;

    const void* data() const { return fPtr; }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(fPtr); }
    size_t size() const { return fSize; }
    bool isEmpty() const { return fSize == 0; }

private:
    SkData() = default;
    std::vector<uint8_t> fOwned;
    const void* fPtr = nullptr;
    size_t fSize = 0;
    ReleaseProc fProc = nullptr;
    void* fContext = nullptr;
};

// GPU context: never made here; images are raster and pass an empty reference.
class GrDirectContext {};

enum class SkFilterMode { kNearest, kLinear };
struct SkSamplingOptions {
    SkFilterMode filter = SkFilterMode::kNearest;
    SkSamplingOptions() = default;
    explicit SkSamplingOptions(SkFilterMode f) : filter(f) {}
};

// A raster picture, BGRA premultiplied (or unpremultiplied, as its info says).
class SkImage {
public:
    enum CachingHint { kAllow_CachingHint, kDisallow_CachingHint };

    ~SkImage();
    SkImage(const SkImage&) = delete;
    SkImage& operator=(const SkImage&) = delete;

    int width() const { return fInfo.width(); }
    int height() const { return fInfo.height(); }
    const SkImageInfo& imageInfo() const { return fInfo; }
    SkAlphaType alphaType() const { return fInfo.alphaType(); }

    // Copies the part of the picture that starts at (srcX, srcY) and overlaps
    // the destination into dst, rows dstRowBytes apart. Only kBGRA_8888 and
    // kRGBA_8888 destinations; false when nothing overlaps or the request is
    // invalid. Destination pixels outside the overlap are left untouched.
    bool readPixels(GrDirectContext* context, const SkImageInfo& dstInfo, void* dstPixels, size_t dstRowBytes,
                    int srcX, int srcY, CachingHint hint = kAllow_CachingHint) const;
    bool readPixels(const SkImageInfo& dstInfo, void* dstPixels, size_t dstRowBytes, int srcX, int srcY) const {
        return readPixels(nullptr, dstInfo, dstPixels, dstRowBytes, srcX, srcY);
    }
    // Direct access to the pixels (always possible for raster images).
    bool peekPixels(SkPixmap* pixmap) const;

    // Stand-in access for the drawing code: the cairo surface over the pixels.
    cairo_surface_t* cairoSurface() const { return fSurface; }

    // Takes over one reference of an ARGB32 image surface.
    static sk_sp<SkImage> MakeFromCairoSurface(cairo_surface_t* surface, SkAlphaType at = kPremul_SkAlphaType);
    // Copies BGRA pixels.
    static sk_sp<SkImage> MakeRasterCopy(const SkPixmap& pixmap);

private:
    SkImage() = default;
    SkImageInfo fInfo;
    cairo_surface_t* fSurface = nullptr;
};

// Numbered as the library numbers them; the separable modes after kPlus
// blend each colour channel on its own.
enum class SkBlendMode : int {
    kClear = 0,
    kSrc = 1,
    kDst = 2,
    kSrcOver = 3,
    kDstOver = 4,
    kSrcIn = 5,
    kDstIn = 6,
    kSrcOut = 7,
    kDstOut = 8,
    kSrcATop = 9,
    kDstATop = 10,
    kXor = 11,
    kPlus = 12,
    kModulate = 13,
    kScreen = 14,
    kOverlay = 15,
    kDarken = 16,
    kLighten = 17,
    kColorDodge = 18,
    kColorBurn = 19,
    kHardLight = 20,
    kSoftLight = 21,
    kDifference = 22,
    kExclusion = 23,
    kMultiply = 24,
    kHue = 25,
    kSaturation = 26,
    kColor = 27,
    kLuminosity = 28,
};

class SkPaint {
public:
    enum Style { kFill_Style, kStroke_Style, kStrokeAndFill_Style };

    SkPaint() = default;
    explicit SkPaint(SkColor color) : fColor(color) {}

    void setColor(SkColor color) { fColor = color; }
    SkColor getColor() const { return fColor; }
    void setARGB(unsigned a, unsigned r, unsigned g, unsigned b) { fColor = SkColorSetARGB(a, r, g, b); }
    void setAlpha(unsigned a) { fColor = (fColor & 0x00ffffff) | ((a & 0xff) << 24); }
    void setStyle(Style style) { fStyle = style; }
    Style getStyle() const { return fStyle; }
    void setStrokeWidth(SkScalar width) { fStrokeWidth = width; }
    SkScalar getStrokeWidth() const { return fStrokeWidth; }
    void setBlendMode(SkBlendMode mode) { fBlendMode = mode; }
    SkBlendMode getBlendMode() const { return fBlendMode; }
    void setAntiAlias(bool aa) { fAntiAlias = aa; }
    bool isAntiAlias() const { return fAntiAlias; }

private:
    SkColor fColor = SK_ColorBLACK;
    Style fStyle = kFill_Style;
    SkScalar fStrokeWidth = 0;  // 0: hairline (one pixel)
    SkBlendMode fBlendMode = SkBlendMode::kSrcOver;
    bool fAntiAlias = false;
};

class SkPath {
public:
    SkPath& moveTo(SkScalar x, SkScalar y);
    SkPath& lineTo(SkScalar x, SkScalar y);
    // Arc along the oval from startAngle, sweeping sweepAngle degrees
    // (clockwise on screen for positive sweeps); forceMoveTo starts a new contour.
    SkPath& arcTo(const SkRect& oval, SkScalar startAngle, SkScalar sweepAngle, bool forceMoveTo);
    SkPath& addRect(const SkRect& rect);
    SkPath& addCircle(SkScalar x, SkScalar y, SkScalar radius);
    SkPath& close();
    bool isEmpty() const { return fVerbs.empty(); }

    // Stand-in: adds the path to a cairo context.
    void appendTo(cairo_t* cr) const;

private:
    enum class Verb { kMove, kLine, kArc, kClose };
    struct Item {
        Verb verb;
        SkScalar v[6];
    };
    std::vector<Item> fVerbs;
    bool fHasCurrent = false;
};

enum class SkTextEncoding { kUTF8, kUTF16, kUTF32, kGlyphID };

// A font file made into a face.
class SkTypeface {
public:
    // None when the file cannot be read or parsed.
    static sk_sp<SkTypeface> MakeFromFile(const char path[], int index = 0);
    static sk_sp<SkTypeface> MakeFromData(sk_sp<SkData> data, int index = 0);
    // The system's default sans face.
    static sk_sp<SkTypeface> MakeDefault();

    ~SkTypeface();
    SkTypeface(const SkTypeface&) = delete;
    SkTypeface& operator=(const SkTypeface&) = delete;

    cairo_font_face_t* cairoFace() const { return fFace; }

private:
    SkTypeface() = default;
    sk_sp<SkData> fData;
    void* fLibrary = nullptr;  // FT_Library
    void* fFtFace = nullptr;   // FT_Face
    cairo_font_face_t* fFace = nullptr;
};

class SkFont {
public:
    SkFont();
    explicit SkFont(sk_sp<SkTypeface> typeface, SkScalar size = 12);

    void setSize(SkScalar size) { fSize = size < 0 ? 0 : size; }
    SkScalar getSize() const { return fSize; }
    void setTypeface(sk_sp<SkTypeface> typeface) { fTypeface = std::move(typeface); }
    const sk_sp<SkTypeface>& getTypeface() const { return fTypeface; }
    void setSubpixel(bool on) { fSubpixel = on; }
    bool isSubpixel() const { return fSubpixel; }

    // Advance width of the text; bounds (when given) receive its ink box
    // relative to the origin on the baseline, so the top of a capital is
    // negative. Empty or inkless text gives empty bounds. Only UTF-8 text is
    // measured; other encodings measure as empty.
    SkScalar measureText(const void* text, size_t byteLength, SkTextEncoding encoding, SkRect* bounds = nullptr,
                         const class SkPaint* paint = nullptr) const;

    // Stand-in: sets this font (face, size) on a cairo context.
    void applyTo(cairo_t* cr) const;

private:
    sk_sp<SkTypeface> fTypeface;
    SkScalar fSize = 12;
    bool fSubpixel = false;
};

class SkCanvas {
public:
    ~SkCanvas();
    SkCanvas(const SkCanvas&) = delete;
    SkCanvas& operator=(const SkCanvas&) = delete;

    int save();
    void restore();
    void translate(SkScalar dx, SkScalar dy);
    void scale(SkScalar sx, SkScalar sy);
    void rotate(SkScalar degrees);
    void concat(const SkMatrix& matrix);
    void setMatrix(const SkMatrix& matrix);
    void resetMatrix();
    SkMatrix getTotalMatrix() const { return fMatrix; }

    void clear(SkColor color);
    void drawColor(SkColor color, SkBlendMode mode = SkBlendMode::kSrcOver);
    void drawRect(const SkRect& rect, const SkPaint& paint);
    void drawRoundRect(const SkRect& rect, SkScalar rx, SkScalar ry, const SkPaint& paint);
    void drawCircle(SkScalar cx, SkScalar cy, SkScalar radius, const SkPaint& paint);
    void drawLine(SkScalar x0, SkScalar y0, SkScalar x1, SkScalar y1, const SkPaint& paint);
    void drawPath(const SkPath& path, const SkPaint& paint);
    // The image's top-left corner at (x, y) through the current matrix
    // (perspective included).
    void drawImage(const sk_sp<SkImage>& image, SkScalar x, SkScalar y,
                   const SkSamplingOptions& sampling = SkSamplingOptions(), const SkPaint* paint = nullptr);
    void drawImageRect(const sk_sp<SkImage>& image, const SkRect& dst,
                       const SkSamplingOptions& sampling = SkSamplingOptions(), const SkPaint* paint = nullptr);
    // One line of UTF-8 text with its baseline at y.
    void drawSimpleText(const void* text, size_t byteLength, SkTextEncoding encoding, SkScalar x, SkScalar y,
                        const SkFont& font, const SkPaint& paint);
    void drawString(const std::string& text, SkScalar x, SkScalar y, const SkFont& font, const SkPaint& paint) {
        drawSimpleText(text.data(), text.size(), SkTextEncoding::kUTF8, x, y, font, paint);
    }

private:
    friend class SkSurface;
    explicit SkCanvas(cairo_surface_t* target);
    bool applyMatrix() const;
    void applyPaint(const SkPaint& paint) const;
    void fillOrStroke(const SkPaint& paint) const;

    cairo_surface_t* fTarget;
    cairo_t* fCr;
    SkMatrix fMatrix;
    std::vector<SkMatrix> fSaved;
};

struct SkSurfaceProps {};

class SkSurface {
public:
    ~SkSurface();
    SkSurface(const SkSurface&) = delete;
    SkSurface& operator=(const SkSurface&) = delete;

    int width() const { return fInfo.width(); }
    int height() const { return fInfo.height(); }
    const SkImageInfo& imageInfo() const { return fInfo; }
    SkCanvas* getCanvas();
    // A copy of the current pixels as an image.
    sk_sp<SkImage> makeImageSnapshot();
    bool peekPixels(SkPixmap* pixmap);

private:
    friend sk_sp<SkSurface> SkSurfacesRasterImpl(const SkImageInfo&, size_t, const SkSurfaceProps*);
    SkSurface() = default;
    SkImageInfo fInfo;
    cairo_surface_t* fSurface = nullptr;
    std::unique_ptr<SkCanvas> fCanvas;
};

sk_sp<SkSurface> SkSurfacesRasterImpl(const SkImageInfo& info, size_t rowBytes, const SkSurfaceProps* props);

namespace SkSurfaces {
// A raster surface cleared to transparent; none when the info is empty, too
// large or not a 32-bit BGRA/RGBA type. rowBytes 0 means the minimum.
inline sk_sp<SkSurface> Raster(const SkImageInfo& info, size_t rowBytes = 0, const SkSurfaceProps* props = nullptr) {
    return SkSurfacesRasterImpl(info, rowBytes, props);
}
}  // namespace SkSurfaces

class SkCodecChunkReader;

// Decoder for PNG and JPEG bytes.
class SkCodec {
public:
    enum Result {
        kSuccess = 0,
        kIncompleteInput,
        kErrorInInput,
        kInvalidConversion,
        kInvalidScale,
        kInvalidParameters,
        kInvalidInput,
        kCouldNotRewind,
        kInternalError,
        kUnimplemented,
    };
    static const char* ResultToString(Result result);

    // None when no decoder recognises the bytes.
    static std::unique_ptr<SkCodec> MakeFromData(sk_sp<SkData> data, SkCodecChunkReader* reader = nullptr);

    virtual ~SkCodec() = default;
    SkImageInfo getInfo() const { return fInfo; }
    // The decoded picture (BGRA premultiplied) and the result.
    virtual std::tuple<sk_sp<SkImage>, Result> getImage() = 0;

protected:
    SkCodec(const SkImageInfo& info, sk_sp<SkData> data) : fInfo(info), fData(std::move(data)) {}
    SkImageInfo fInfo;
    sk_sp<SkData> fData;
};

namespace SkJpegDecoder {
bool IsJpeg(const void* data, size_t length);
// A JPEG codec; none (and *result set) when the bytes are not a readable JPEG.
std::unique_ptr<SkCodec> Decode(sk_sp<SkData> data, SkCodec::Result* result, void* context = nullptr);
}  // namespace SkJpegDecoder

namespace SkPngDecoder {
bool IsPng(const void* data, size_t length);
std::unique_ptr<SkCodec> Decode(sk_sp<SkData> data, SkCodec::Result* result, void* context = nullptr);
}  // namespace SkPngDecoder
