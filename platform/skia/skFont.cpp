// Typefaces from font files through FreeType, measured and drawn by cairo.
#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>

#include "skText.h"
#include "skia/skia.h"

// Builds typefaces from font bytes and prepares cairo contexts to measure and draw with them.
// MakeFromFile passes the loaded bytes to MakeFromData, which opens a FreeType face and wraps it
// in a cairo face that keeps bytes and handles alive. SkFont::applyTo sets face, size and shared
// options on a context, and measureText calls it on a scratch context. Text is made valid UTF-8
// first, because cairo puts a context into a lasting error state on invalid text, which would
// spoil the reused scratch context.
std::string SkStandinValidUtf8(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        unsigned char c = p[i];
        size_t n = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            if (c == 0) break;  // cairo reads C strings
            out.push_back(static_cast<char>(c));
            i++;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            n = 2, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            n = 3, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            n = 4, cp = c & 0x07;
        }
        // The length test keeps a sequence cut off at the end of the text from being read past its
        // last byte.
        bool ok = n != 0 && i + n <= length;
        for (size_t k = 1; ok && k < n; k++) {
            if ((p[i + k] & 0xc0) != 0x80) ok = false;
            // Each continuation byte adds six bits: 0xc3 0xa9 starts with 3 and becomes (3 << 6) |
            // 0x29 = 0xe9.
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // Overlong forms, surrogates and values beyond Unicode are invalid too.
        if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
                   (cp >= 0xd800 && cp <= 0xdfff))) {
            ok = false;
        }
        if (ok) {
            out.append(text + i, n);
            i += n;
        } else {
            out.append("\xef\xbf\xbd");
            // Skips one byte, not the whole claimed sequence, so a valid character after a broken
            // lead byte survives: in 0xe2 0x41 only the first byte is replaced and the letter A is
            // kept.
            i++;
        }
    }
    return out;
}

namespace {

// Owns what a cairo FreeType face reads from; cairo frees it when the face
// really dies (it may outlive our reference in cairo's font caches).
struct FaceOwner {
    // FT_New_Memory_Face does not copy the font, so these bytes must outlast the face.
    sk_sp<SkData> data;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};
cairo_user_data_key_t kFaceOwnerKey;

void DestroyFaceOwner(void* p) {
    FaceOwner* owner = static_cast<FaceOwner*>(p);
    // The face goes before the library it belongs to, and deleting owner drops the font bytes
    // last.
    if (owner->face) FT_Done_Face(owner->face);
    if (owner->library) FT_Done_FreeType(owner->library);
    delete owner;
}

cairo_font_face_t* DefaultFace() {
    // Created once and shared. This static reference is kept, so users that release the face must
    // take their own.
    static cairo_font_face_t* face =
        cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    return face;
}

cairo_font_options_t* TextOptions() {
    static cairo_font_options_t* options = [] {
        cairo_font_options_t* o = cairo_font_options_create();
        // Unhinted metrics, so measured widths scale smoothly with the size.
        cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
        return o;
    }();
    return options;
}

}  // namespace

sk_sp<SkTypeface> SkTypeface::MakeFromFile(const char path[], int index) {
    return MakeFromData(SkData::MakeFromFileName(path), index);
}

sk_sp<SkTypeface> SkTypeface::MakeFromData(sk_sp<SkData> data, int index) {
    if (!data || data->isEmpty()) return nullptr;
    auto* owner = new FaceOwner();
    owner->data = data;
    if (FT_Init_FreeType(&owner->library) != 0) {
        // Cleared so that DestroyFaceOwner does not try to close a library that never opened.
        owner->library = nullptr;
        DestroyFaceOwner(owner);
        return nullptr;
    }
    if (FT_New_Memory_Face(owner->library, data->bytes(), static_cast<FT_Long>(data->size()), index,
                           &owner->face) != 0) {
        owner->face = nullptr;
        DestroyFaceOwner(owner);
        return nullptr;
    }
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(owner->face, 0);
    // Until the user data is attached cairo will not call DestroyFaceOwner, so the failure branch
    // frees owner by hand. After that, cairo owns it.
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(face, &kFaceOwnerKey, owner, DestroyFaceOwner) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face);
        DestroyFaceOwner(owner);
        return nullptr;
    }
    sk_sp<SkTypeface> typeface(new SkTypeface());
    typeface->fData = data;
    // These are plain copies of handles owned by FaceOwner, and the typeface must not close them.
    typeface->fLibrary = owner->library;
    typeface->fFtFace = owner->face;
    typeface->fFace = face;
    return typeface;
}

sk_sp<SkTypeface> SkTypeface::MakeDefault() {
    sk_sp<SkTypeface> typeface(new SkTypeface());
    // Takes an extra reference to balance the one the destructor drops, which keeps the shared
    // default face alive.
    typeface->fFace = cairo_font_face_reference(DefaultFace());
    return typeface;
}

SkTypeface::~SkTypeface() {
    if (fFace) cairo_font_face_destroy(fFace);
}

SkFont::SkFont() = default;

SkFont::SkFont(sk_sp<SkTypeface> typeface, SkScalar size) : fTypeface(std::move(typeface)) { setSize(size); }

void SkFont::applyTo(cairo_t* cr) const {
    // A font without a typeface, or whose typeface has no cairo face, falls back to the shared
    // default.
    cairo_set_font_face(cr, fTypeface && fTypeface->cairoFace() ? fTypeface->cairoFace() : DefaultFace());
    cairo_set_font_size(cr, fSize);
    cairo_set_font_options(cr, TextOptions());
}

// Returns the advance width, which includes spaces, while bounds covers just the inked area around
// the origin.
SkScalar SkFont::measureText(const void* text, size_t byteLength, SkTextEncoding encoding, SkRect* bounds,
                             const SkPaint*) const {
    if (bounds) bounds->setEmpty();
    // Written as a negated comparison so that a NaN size is refused along with zero and negative
    // ones.
    if (!text || byteLength == 0 || encoding != SkTextEncoding::kUTF8 || !(fSize > 0)) return 0;
    // One scratch context per thread: measuring never touches a caller's context.
    struct Scratch {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(surface);
        ~Scratch() {
            cairo_destroy(cr);
            cairo_surface_destroy(surface);
        }
    };
    thread_local Scratch scratch;
    std::string utf8 = SkStandinValidUtf8(static_cast<const char*>(text), byteLength);
    // Repeated on each call because other fonts on this thread use the same scratch context.
    applyTo(scratch.cr);
    cairo_text_extents_t ext;
    cairo_text_extents(scratch.cr, utf8.c_str(), &ext);
    // Text without ink, such as spaces, leaves bounds empty but still returns its advance.
    if (bounds && (ext.width > 0 || ext.height > 0)) {
        // Y grows downward from the baseline: a y_bearing of -10 with height 12 gives top -10 and
        // bottom 2.
        bounds->setLTRB(static_cast<float>(ext.x_bearing), static_cast<float>(ext.y_bearing),
                        static_cast<float>(ext.x_bearing + ext.width), static_cast<float>(ext.y_bearing + ext.height));
    }
    return static_cast<SkScalar>(ext.x_advance);
}
