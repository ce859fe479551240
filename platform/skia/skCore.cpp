// Geometry, pixel descriptions, bytes, raster images and surfaces.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "skia/skia.h"

// ---- SkPoint ----

SkScalar SkPoint::Length(SkScalar x, SkScalar y) { return std::sqrt(x * x + y * y); }
SkScalar SkPoint::length() const { return Length(fX, fY); }

// ---- SkMatrix ----

SkMatrix::SkMatrix() : fMat{1, 0, 0, 0, 1, 0, 0, 0, 1}, fTypeMask(kIdentity_Mask) {}

// Arguments run row by row, the order in which fMat stores them.
SkMatrix SkMatrix::MakeAll(SkScalar scaleX, SkScalar skewX, SkScalar transX, SkScalar skewY, SkScalar scaleY,
                           SkScalar transY, SkScalar persp0, SkScalar persp1, SkScalar persp2) {
    SkMatrix m;
    m.setAll(scaleX, skewX, transX, skewY, scaleY, transY, persp0, persp1, persp2);
    return m;
}

// The offsets land in fMat[2] and fMat[5], which mapXY adds after the linear part.
SkMatrix SkMatrix::Translate(SkScalar dx, SkScalar dy) { return MakeAll(1, 0, dx, 0, 1, dy, 0, 0, 1); }
SkMatrix SkMatrix::Scale(SkScalar sx, SkScalar sy) { return MakeAll(sx, 0, 0, 0, sy, 0, 0, 0, 1); }

SkMatrix& SkMatrix::setAll(SkScalar scaleX, SkScalar skewX, SkScalar transX, SkScalar skewY, SkScalar scaleY,
                           SkScalar transY, SkScalar persp0, SkScalar persp1, SkScalar persp2) {
    fMat[0] = scaleX, fMat[1] = skewX, fMat[2] = transX;
    fMat[3] = skewY, fMat[4] = scaleY, fMat[5] = transY;
    fMat[6] = persp0, fMat[7] = persp1, fMat[8] = persp2;
    // A negative mask means not classified yet. Each change to fMat must set it, or getType would
    // answer for the old values.
    fTypeMask = -1;
    return *this;
}

// Assigning a default matrix also restores the known identity mask, so nothing needs recomputing.
SkMatrix& SkMatrix::reset() {
    *this = SkMatrix();
    return *this;
}

SkMatrix& SkMatrix::set(int index, SkScalar value) {
    // An index outside 0 to 8 leaves the matrix unchanged and is not reported.
    if (index >= 0 && index < 9) {
        fMat[index] = value;
        fTypeMask = -1;
    }
    return *this;
}

// Classifies by exact comparison and stores the answer in fTypeMask, although the method is const.
// Scale(2, 2) differs from identity in fMat[0] and fMat[4], so it yields just kScale_Mask.
SkMatrix::TypeMask SkMatrix::computeTypeMask() const {
    int mask = kIdentity_Mask;
    // Once the bottom row differs from 0, 0, 1 all the bits are set without looking at the other
    // entries.
    if (fMat[6] != 0 || fMat[7] != 0 || fMat[8] != 1) {
        mask = kTranslate_Mask | kScale_Mask | kAffine_Mask | kPerspective_Mask;
    } else {
        if (fMat[2] != 0 || fMat[5] != 0) mask |= kTranslate_Mask;
        if (fMat[0] != 1 || fMat[4] != 1) mask |= kScale_Mask;
        // A quarter turn has 0 on the diagonal and 1 and -1 beside it, so it gets both the scale
        // and the affine bit.
        if (fMat[1] != 0 || fMat[3] != 0) mask |= kAffine_Mask;
    }
    fTypeMask = mask;
    return static_cast<TypeMask>(mask);
}

SkMatrix::TypeMask SkMatrix::getType() const {
    // Classification is put off until someone asks, so a run of edits costs one computation.
    if (fTypeMask < 0) return computeTypeMask();
    return static_cast<TypeMask>(fTypeMask);
}

// Scale(2, 4) has determinant 8, so its inverse starts with 4 / 8 = 0.5 and has 2 / 8 = 0.25 in
// the middle. On failure inverse is left untouched.
bool SkMatrix::invert(SkMatrix* inverse) const {
    // Adjugate over the determinant, in double precision.
    const double a = fMat[0], b = fMat[1], c = fMat[2], d = fMat[3], e = fMat[4], f = fMat[5], g = fMat[6],
                 h = fMat[7], i = fMat[8];
    // Cofactors of the first row. They give the determinant and are used again as the first column
    // of the inverse.
    double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    double det = a * A + b * B + c * C;
    // Rejects infinite, NaN and nearly zero determinants. The limit is absolute: Scale(1e-7, 1e-7)
    // has determinant 1e-14 and counts as not invertible.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
    double inv = 1.0 / det;
    // Passing null just tests whether an inverse exists. All nine inputs were copied to locals
    // above, so inverse may point to this same matrix.
    if (inverse) {
        inverse->setAll(static_cast<float>(A * inv), static_cast<float>(-(b * i - c * h) * inv),
                        static_cast<float>((b * f - c * e) * inv), static_cast<float>(B * inv),
                        static_cast<float>((a * i - c * g) * inv), static_cast<float>(-(a * f - c * d) * inv),
                        static_cast<float>(C * inv), static_cast<float>(-(a * h - b * g) * inv),
                        static_cast<float>((a * e - b * d) * inv));
    }
    return true;
}

// Returns x times y, which maps a point through y first and then through x. The result is built in
// a separate matrix, so either argument may be the one the caller assigns to.
SkMatrix SkMatrix::Concat(const SkMatrix& x, const SkMatrix& y) {
    SkMatrix r;
    for (int row = 0; row < 3; row++) {
        for (int col = 0; col < 3; col++) {
            double v = 0;
            // Sums in double and narrows once per entry, which limits rounding loss.
            for (int k = 0; k < 3; k++) v += static_cast<double>(x.fMat[row * 3 + k]) * y.fMat[k * 3 + col];
            r.fMat[row * 3 + col] = static_cast<float>(v);
        }
    }
    // The entries were written directly, without setAll, so the mask has to be invalidated by
    // hand.
    r.fTypeMask = -1;
    return r;
}

// The other matrix acts on points before this one. With Scale(2, 2) here and Translate(3, 0) as
// other, x = 1 maps to (1 + 3) * 2 = 8.
SkMatrix& SkMatrix::preConcat(const SkMatrix& other) {
    *this = Concat(*this, other);
    return *this;
}

SkPoint SkMatrix::mapXY(SkScalar x, SkScalar y) const {
    double X = fMat[0] * x + fMat[1] * y + fMat[2];
    double Y = fMat[3] * x + fMat[4] * y + fMat[5];
    double W = fMat[6] * x + fMat[7] * y + fMat[8];
    // Affine matrices give W = 1 and need no division. W = 0 has no finite image, so X and Y are
    // then returned undivided.
    if (W != 0 && W != 1) {
        X /= W;
        Y /= W;
    }
    return {static_cast<float>(X), static_cast<float>(Y)};
}

void SkMatrix::mapPoints(SkPoint dst[], const SkPoint src[], int count) const {
    // Each point is read completely before its result is stored, so dst and src may be the same
    // array.
    for (int i = 0; i < count; i++) dst[i] = mapXY(src[i].fX, src[i].fY);
}

// Compares entries and not fTypeMask, so a matrix equals its twin whether or not either has been
// classified. A NaN entry makes a matrix unequal even to itself.
bool SkMatrix::operator==(const SkMatrix& o) const {
    for (int i = 0; i < 9; i++) {
        if (fMat[i] != o.fMat[i]) return false;
    }
    return true;
}

// ---- SkImageInfo ----

SkImageInfo SkImageInfo::Make(int width, int height, SkColorType ct, SkAlphaType at) {
    // Values are stored without checks. Code that allocates or copies from an info tests its size
    // and color type itself.
    SkImageInfo info;
    info.fWidth = width;
    info.fHeight = height;
    info.fColorType = ct;
    info.fAlphaType = at;
    return info;
}

int SkImageInfo::bytesPerPixel() const {
    switch (fColorType) {
        case kAlpha_8_SkColorType: return 1;
        case kRGB_565_SkColorType:
        case kARGB_4444_SkColorType: return 2;
        case kRGBA_8888_SkColorType:
        case kRGB_888x_SkColorType:
        case kBGRA_8888_SkColorType: return 4;
        // Color types not listed above report 0 bytes.
        default: return 0;
    }
}

// ---- SkData ----

SkData::~SkData() {
    // Only MakeWithProc sets fProc. Bytes held in fOwned are released by the member itself.
    if (fProc) fProc(fPtr, fContext);
}

sk_sp<SkData> SkData::MakeFromFileName(const char path[]) {
    if (!path) return nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) return nullptr;
    sk_sp<SkData> data(new SkData());
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data->fOwned.insert(data->fOwned.end(), chunk, chunk + n);
    // A zero count from fread means either end of file or an error, and ferror tells them apart
    // before the file is closed. A partly read file is dropped, not returned short.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) return nullptr;
    // Taken after the last insert, because growing fOwned can move its storage. An empty file
    // gives an object of size 0, not null.
    data->fPtr = data->fOwned.data();
    data->fSize = data->fOwned.size();
    return data;
}

sk_sp<SkData> SkData::MakeWithCopy(const void* bytes, size_t length) {
    sk_sp<SkData> data(new SkData());
    // Null bytes or zero length give an empty object instead of nullptr, which is what MakeEmpty
    // relies on.
    if (bytes && length) {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        data->fOwned.assign(p, p + length);
    }
    data->fPtr = data->fOwned.data();
    data->fSize = data->fOwned.size();
    return data;
}

// Wraps the caller's memory without copying. It must stay valid until the last reference goes and
// the destructor runs proc.
sk_sp<SkData> SkData::MakeWithProc(const void* ptr, size_t length, ReleaseProc proc, void* context) {
    sk_sp<SkData> data(new SkData());
    data->fPtr = ptr;
    // A null pointer forces size 0, so the length never promises bytes that do not exist. The proc
    // is still kept and will run with that null pointer.
    data->fSize = ptr ? length : 0;
    data->fProc = proc;
    data->fContext = context;
    return data;
}

sk_sp<SkData> SkData::MakeEmpty() { return MakeWithCopy(nullptr, 0); }

// ---- SkImage ----

SkImage::~SkImage() {
    if (fSurface) cairo_surface_destroy(fSurface);
}

// Takes over the caller's reference. The image's destructor releases it on success, and the
// rejecting branch releases it at once, so callers must not destroy the surface afterwards.
sk_sp<SkImage> SkImage::MakeFromCairoSurface(cairo_surface_t* surface, SkAlphaType at) {
    if (!surface) return nullptr;
    // The other methods read the pixels directly as four bytes each, so other surface types and
    // formats are refused here.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    sk_sp<SkImage> image(new SkImage());
    image->fSurface = surface;
    image->fInfo = SkImageInfo::Make(cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                                     kBGRA_8888_SkColorType, at);
    return image;
}

sk_sp<SkImage> SkImage::MakeRasterCopy(const SkPixmap& pixmap) {
    // Only BGRA is accepted, as rows are copied without conversion. A row stride shorter than one
    // row of pixels would make the copy read across rows.
    if (pixmap.colorType() != kBGRA_8888_SkColorType || !pixmap.addr() || pixmap.width() <= 0 ||
        pixmap.height() <= 0 || pixmap.width() > kSkMaxRasterSide || pixmap.height() > kSkMaxRasterSide ||
        pixmap.rowBytes() < pixmap.info().minRowBytes()) {
        return nullptr;
    }
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixmap.width(), pixmap.height());
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    cairo_surface_flush(s);
    unsigned char* dst = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* src = static_cast<const unsigned char*>(pixmap.addr());
    for (int y = 0; y < pixmap.height(); y++) {
        // Goes row by row because the two strides may differ. Only the pixel bytes are copied, not
        // the padding after them.
        memcpy(dst + static_cast<size_t>(y) * stride, src + y * pixmap.rowBytes(), pixmap.info().minRowBytes());
    }
    cairo_surface_mark_dirty(s);
    // An unknown alpha type is treated as premultiplied, the form cairo uses for ARGB32.
    SkAlphaType at = pixmap.alphaType() == kUnknown_SkAlphaType ? kPremul_SkAlphaType : pixmap.alphaType();
    return MakeFromCairoSurface(s, at);
}

bool SkImage::peekPixels(SkPixmap* pixmap) const {
    if (!fSurface || !pixmap) return false;
    // Completes pending cairo drawing before the memory is exposed. The pixels belong to fSurface,
    // so the address is good only while this image lives.
    cairo_surface_flush(fSurface);
    pixmap->reset(fInfo, cairo_image_surface_get_data(fSurface),
                  static_cast<size_t>(cairo_image_surface_get_stride(fSurface)));
    return pixmap->addr() != nullptr;
}

// Copies the overlap of the requested rectangle and the picture, converting channel order and
// alpha on the way. Destination pixels outside the overlap keep their old contents, and no overlap
// at all returns false.
bool SkImage::readPixels(GrDirectContext*, const SkImageInfo& dstInfo, void* dstPixels, size_t dstRowBytes,
                         int srcX, int srcY, CachingHint) const {
    if (!fSurface || !dstPixels || dstInfo.isEmpty()) return false;
    SkColorType ct = dstInfo.colorType();
    if (ct != kBGRA_8888_SkColorType && ct != kRGBA_8888_SkColorType) return false;
    if (dstRowBytes < dstInfo.minRowBytes()) return false;

    // Source rectangle the destination asks for, clipped to the picture.
    long long left = std::max<long long>(srcX, 0);
    long long top = std::max<long long>(srcY, 0);
    // Computed in 64 bits so that srcX plus a width cannot overflow int. With srcX = -5, a
    // destination 20 wide and a picture 10 wide, left is 0 and right is min(15, 10) = 10.
    long long right = std::min<long long>(static_cast<long long>(srcX) + dstInfo.width(), width());
    long long bottom = std::min<long long>(static_cast<long long>(srcY) + dstInfo.height(), height());
    if (left >= right || top >= bottom) return false;

    cairo_surface_flush(fSurface);
    const unsigned char* src = cairo_image_surface_get_data(fSurface);
    size_t srcStride = static_cast<size_t>(cairo_image_surface_get_stride(fSurface));
    unsigned char* dst = static_cast<unsigned char*>(dstPixels);
    size_t rowLen = static_cast<size_t>(right - left) * 4;
    bool swapRB = ct == kRGBA_8888_SkColorType;
    // Alpha is converted only between premultiplied and unpremultiplied. Other pairings, such as
    // an opaque source, keep their channel values.
    bool toUnpremul = fInfo.alphaType() == kPremul_SkAlphaType && dstInfo.alphaType() == kUnpremul_SkAlphaType;
    bool toPremul = fInfo.alphaType() == kUnpremul_SkAlphaType && dstInfo.alphaType() == kPremul_SkAlphaType;

    for (long long y = top; y < bottom; y++) {
        const unsigned char* s = src + y * srcStride + left * 4;
        // Subtracting srcX and srcY keeps clipped pixels in place: with srcX = -5 the first copied
        // pixel goes to destination column 5.
        unsigned char* d = dst + static_cast<size_t>(y - srcY) * dstRowBytes + static_cast<size_t>(left - srcX) * 4;
        // With neither reordering nor alpha work to do, the layouts match and whole rows can be
        // copied.
        if (!swapRB && !toUnpremul && !toPremul) {
            memcpy(d, s, rowLen);
            continue;
        }
        for (long long x = 0; x < right - left; x++, s += 4, d += 4) {
            unsigned b = s[0], g = s[1], r = s[2], a = s[3];
            if (toUnpremul) {
                if (a == 0) {
                    // Color cannot be recovered at alpha 0, and dividing by it is impossible, so
                    // the pixel becomes transparent black.
                    b = g = r = 0;
                } else if (a != 255) {
                    // Half of a is added to round to nearest: 64 at alpha 128 gives (16320 + 64) /
                    // 128 = 128. The clamp matters when a channel exceeds its alpha, as 120 at
                    // alpha 100 would give 306.
                    b = std::min(255u, (b * 255 + a / 2) / a);
                    g = std::min(255u, (g * 255 + a / 2) / a);
                    r = std::min(255u, (r * 255 + a / 2) / a);
                }
            } else if (toPremul && a != 255) {
                // Same rounding as in the PNG decoder, so 200 at alpha 128 becomes 100.
                b = (b * a + 127) / 255;
                g = (g * a + 127) / 255;
                r = (r * a + 127) / 255;
            }
            if (swapRB) std::swap(b, r);
            d[0] = static_cast<unsigned char>(b);
            d[1] = static_cast<unsigned char>(g);
            d[2] = static_cast<unsigned char>(r);
            d[3] = static_cast<unsigned char>(a);
        }
    }
    return true;
}

// ---- SkSurface ----

namespace {
// Its address is what identifies the user data slot. Attaching the pixel buffer there with free as
// the callback ties the buffer's life to the cairo surface.
cairo_user_data_key_t kOwnedPixelsKey;
}

// Only BGRA is supported. Cairo allocates the pixels when rowBytes is 0 or equals its own stride,
// and any other stride needs a buffer allocated here.
sk_sp<SkSurface> SkSurfacesRasterImpl(const SkImageInfo& info, size_t rowBytes, const SkSurfaceProps*) {
    if (info.isEmpty() || info.width() > kSkMaxRasterSide || info.height() > kSkMaxRasterSide) return nullptr;
    if (info.colorType() != kBGRA_8888_SkColorType) return nullptr;
    size_t minRow = static_cast<size_t>(cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, info.width()));
    cairo_surface_t* s = nullptr;
    if (rowBytes == 0 || rowBytes == minRow) {
        s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, info.width(), info.height());
    } else {
        // The stride must hold a full row, keep rows aligned to 4-byte pixels and fit the int that
        // cairo takes.
        if (rowBytes < info.minRowBytes() || rowBytes % 4 != 0 || rowBytes > 0x7fffffff) return nullptr;
        // Zeroed memory makes the surface start fully transparent, as it does when cairo allocates
        // it.
        unsigned char* pixels = static_cast<unsigned char*>(calloc(info.height(), rowBytes));
        if (!pixels) return nullptr;
        s = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, info.width(), info.height(),
                                                static_cast<int>(rowBytes));
        if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
            cairo_surface_set_user_data(s, &kOwnedPixelsKey, pixels, free) != CAIRO_STATUS_SUCCESS) {
            free(pixels);
        }
    }
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    sk_sp<SkSurface> surface(new SkSurface());
    surface->fInfo = info;
    surface->fSurface = s;
    return surface;
}

SkSurface::~SkSurface() {
    // The canvas was created on fSurface, so it goes first, while the surface reference is still
    // held.
    fCanvas.reset();
    if (fSurface) cairo_surface_destroy(fSurface);
}

SkCanvas* SkSurface::getCanvas() {
    // Created on first use and then reused, so canvas state carries over between calls. The
    // surface keeps ownership of the returned pointer.
    if (!fCanvas) fCanvas.reset(new SkCanvas(fSurface));
    return fCanvas.get();
}

bool SkSurface::peekPixels(SkPixmap* pixmap) {
    if (!pixmap) return false;
    // Drawing done through the canvas may still be pending in cairo, and the flush brings it into
    // the memory handed out below.
    cairo_surface_flush(fSurface);
    pixmap->reset(fInfo, cairo_image_surface_get_data(fSurface),
                  static_cast<size_t>(cairo_image_surface_get_stride(fSurface)));
    return true;
}

sk_sp<SkImage> SkSurface::makeImageSnapshot() {
    SkPixmap pixmap;
    if (!peekPixels(&pixmap)) return nullptr;
    // Copies the pixels, so later drawing on this surface does not change the snapshot.
    return SkImage::MakeRasterCopy(pixmap);
}
