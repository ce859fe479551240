// Shapes, fitted and wrapped text, and fonts from bytes.
#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "utils/fileUtils.h"
#include "utils/md5.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/stringUtils.h"

namespace CairoUtils {

namespace {

struct Extents {
    double width = 0;
    double xBearing = 0;
};

thread_local uint64_t measurements = 0;

Extents Measure(cairo_t* cr, const std::string& text) {
    ++measurements;
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return {e.width, e.x_bearing};
}

double InkWidth(cairo_t* cr, const std::string& text) { return Measure(cr, text).width; }

// Byte length of the UTF-8 character that starts with this lead byte.
size_t Utf8CharLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 1;
}

// Widths are measured in floating point: a width that is really 13 may come
// back as 12.999999999999998 at one size and as 13 at the next. A width
// nearly fits up to this much past the limit, and clearly fits this much below it.
constexpr double kWidthNoise = 1e-6;
// Longest run of sizes or cuts stepped through one at a time below the one
// the search found, all of a width within kWidthNoise of the limit.
constexpr long kMaxNearSteps = 64;

// The largest k below tooWide at which the condition holds, by halving,
// given that it holds at `holds`, fails at tooWide and changes only once
// between them.
template <typename Holds>
long Bisect(long holds, long tooWide, Holds at) {
    while (tooWide - holds > 1) {
        const long middle = holds + (tooWide - holds) / 2;
        if (at(middle)) {
            holds = middle;
        } else {
            tooWide = middle;
        }
    }
    return holds;
}

// The largest k in [lo, hi] at which the text fits, as a scan down from hi
// one step at a time finds it (lo when nothing fits): a smaller font or a
// shorter cut never makes a text wider. Probes hi, hi - 1, hi - 3, hi - 7,
// ... until one nearly fits, then halves the gap to the last probe that did
// not: a text just too wide (the usual case) costs a measurement or two, any
// text a logarithmic number. Whether a width within the noise of the limit
// fits depends on rounding, not on the size or cut, so from the largest k
// that nearly fits the steps go down one at a time to the first that fits,
// as the scan would; past kMaxNearSteps of such widths the largest k that
// clearly fits is searched for instead.
template <typename Fits, typename NearlyFits, typename ClearlyFits>
long LargestFitting(long lo, long hi, Fits fits, NearlyFits nearlyFits, ClearlyFits clearlyFits) {
    long tooWide = hi + 1;
    long probe = hi;
    for (long step = 1;; step *= 2) {
        if (nearlyFits(probe)) break;
        tooWide = probe;
        if (probe <= lo) return lo;
        probe = std::max(lo, probe - step);
    }
    const long nearly = Bisect(probe, tooWide, nearlyFits);
    long k = nearly;
    for (; k > lo && nearly - k < kMaxNearSteps; --k)
        if (fits(k)) return k;
    if (k <= lo || !clearlyFits(lo)) return lo;
    return Bisect(lo, k + 1, clearlyFits);
}

}  // namespace

uint64_t TextMeasurements() { return measurements; }

size_t CharacterCount(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) count += (c & 0xc0) != 0x80;
    return count;
}

std::string EdgeBlanksAsUnderscore(const std::string& text) {
    std::string out = text;
    if (!out.empty() && out.front() == ' ') out.front() = '_';
    if (!out.empty() && out.back() == ' ') out.back() = '_';
    return out;
}

size_t Utf8PrefixLength(const std::string& text, size_t n) {
    if (n >= text.size()) return text.size();
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) n--;
    return n;
}

void RoundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

int GetAlign(const std::string& word) {
    if (word == "A_LEFT") return 0;
    if (word == "A_RIGHT") return 1;
    return 2;
}

int GetVerticalAlign(const std::string& word) {
    if (word == "VA_TOP") return 0;
    if (word == "VA_BOTTOM") return 1;
    return 2;
}

int GetTextFitMode(const std::string& word) {
    if (word == "TFM_SCALE") return 0;
    if (word == "TFM_TRUNCATE") return 1;
    return 2;
}

int FitFontSize(cairo_t* cr, const std::string& rawText, int maxWidth, int startSize) {
    const std::string measured = EdgeBlanksAsUnderscore(StringUtils::ValidUtf8(rawText));
    const int start = startSize < 0 ? 0 : startSize;
    cairo_set_font_size(cr, start);
    if (start == 0 || InkWidth(cr, measured) <= maxWidth) return start;
    std::map<long, double> bySize;
    const auto widthAt = [&](long size) {
        auto found = bySize.find(size);
        if (found != bySize.end()) return found->second;
        cairo_set_font_size(cr, static_cast<double>(size));
        return bySize[size] = InkWidth(cr, measured);
    };
    const long size = LargestFitting(
        0, start - 1, [&](long s) { return widthAt(s) <= maxWidth; },
        [&](long s) { return widthAt(s) <= maxWidth + kWidthNoise; },
        [&](long s) { return widthAt(s) <= maxWidth - kWidthNoise; });
    cairo_set_font_size(cr, static_cast<double>(size));
    return static_cast<int>(size);
}

FittedText FitText(cairo_t* cr, const std::string& rawText, int width, int height, int fitMode) {
    // Handed a string that is not UTF-8, cairo would ignore every later call
    // on this context: a stray byte of a user's text would blank the picture.
    const std::string text = StringUtils::ValidUtf8(rawText);
    const int start = height < 0 ? 0 : height;
    const std::string whole = EdgeBlanksAsUnderscore(text);
    cairo_set_font_size(cr, start);
    const Extents first = Measure(cr, whole);
    // The truncated width fits: the width is below width + 1.
    const auto fits = [width](const Extents& e) { return static_cast<int>(e.width) <= width; };
    const double limit = static_cast<double>(width) + 1;
    const auto nearlyFits = [limit](const Extents& e) { return e.width < limit + kWidthNoise; };
    const auto clearlyFits = [limit](const Extents& e) { return e.width < limit - kWidthNoise; };
    const auto result = [&](const std::string& drawn, int size, const Extents& e) {
        cairo_set_font_size(cr, size);
        return FittedText{drawn, size, static_cast<int>(e.width), static_cast<int>(e.xBearing)};
    };
    if (fits(first)) return result(text, start, first);

    if (fitMode == 0) {
        if (start == 0) return result(text, 0, first);
        std::map<long, Extents> bySize;
        const auto at = [&](long size) -> const Extents& {
            auto found = bySize.find(size);
            if (found != bySize.end()) return found->second;
            cairo_set_font_size(cr, static_cast<double>(size));
            return bySize[size] = Measure(cr, whole);
        };
        const long size = LargestFitting(
            0, start - 1, [&](long s) { return fits(at(s)); }, [&](long s) { return nearlyFits(at(s)); },
            [&](long s) { return clearlyFits(at(s)); });
        return result(text, static_cast<int>(size), at(size));
    }

    const long longestCut = static_cast<long>(text.size()) - 2;
    if (fitMode != 1 || longestCut <= 0) return result(text, start, first);
    // Cut forms: the first n bytes (n from the text's length - 2 down to 1)
    // followed by "...". Cut on a character boundary: half a UTF-8 character
    // would make cairo ignore every later call on this context. The shortest
    // form keeps the whole first character; lengths that end in one character
    // give one form.
    const auto keptBytes = [&](long n) {
        size_t keep = Utf8PrefixLength(text, static_cast<size_t>(n));
        if (keep == 0) keep = std::min(text.size(), Utf8CharLength(static_cast<unsigned char>(text[0])));
        return keep;
    };
    std::map<size_t, Extents> byCut;
    const auto cutAt = [&](long n) -> const Extents& {
        const size_t keep = keptBytes(n);
        auto found = byCut.find(keep);
        if (found != byCut.end()) return found->second;
        return byCut[keep] = Measure(cr, text.substr(0, keep) + "...");
    };
    const long n = LargestFitting(
        1, longestCut, [&](long cut) { return fits(cutAt(cut)); }, [&](long cut) { return nearlyFits(cutAt(cut)); },
        [&](long cut) { return clearlyFits(cutAt(cut)); });
    return result(text.substr(0, keptBytes(n)) + "...", start, cutAt(n));
}

namespace {

// Whether some glyph of the text would make a glyph image larger than
// kMaxGlyphImagePixels on the context's target.
bool HasLargeGlyph(cairo_t* cr, const std::string& text) {
    cairo_scaled_font_t* font = cairo_get_scaled_font(cr);
    if (cairo_scaled_font_status(font) != CAIRO_STATUS_SUCCESS) return false;
    cairo_glyph_t* glyphs = nullptr;
    int count = 0;
    if (cairo_scaled_font_text_to_glyphs(font, 0, 0, text.c_str(), -1, &glyphs, &count,
                                         nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS)
        return false;
    cairo_matrix_t ctm;
    cairo_get_matrix(cr, &ctm);
    bool large = false;
    std::map<unsigned long, bool> seen;
    for (int i = 0; i < count && !large; ++i) {
        if (!seen.emplace(glyphs[i].index, true).second) continue;
        cairo_text_extents_t e;
        cairo_scaled_font_glyph_extents(font, &glyphs[i], 1, &e);
        // The ink box in device pixels, as the transformation maps it.
        const double w = std::fabs(ctm.xx) * e.width + std::fabs(ctm.xy) * e.height + 2;
        const double h = std::fabs(ctm.yx) * e.width + std::fabs(ctm.yy) * e.height + 2;
        // NaN counts as large too.
        large = !(w * h <= kMaxGlyphImagePixels);
    }
    cairo_glyph_free(glyphs);
    return large;
}

}  // namespace

void ShowText(cairo_t* cr, const std::string& text) {
    if (!HasLargeGlyph(cr, text)) {
        cairo_show_text(cr, text.c_str());
        return;
    }
    // As outlines: the path the caller built stays as it was, and the current
    // point moves past the text as cairo_show_text moves it.
    cairo_path_t* kept = cairo_copy_path(cr);
    double x = 0, y = 0;
    cairo_get_current_point(cr, &x, &y);
    cairo_new_path(cr);
    cairo_move_to(cr, x, y);
    cairo_text_path(cr, text.c_str());
    cairo_get_current_point(cr, &x, &y);
    cairo_save(cr);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_restore(cr);
    if (kept->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr, kept);
    cairo_path_destroy(kept);
    cairo_move_to(cr, x, y);
}

void DrawTextFitted(cairo_t* cr, const std::string& rawText, int x, int y, int width, int height, int align,
                    int fitMode) {
    const FittedText fitted = FitText(cr, rawText, width, height, fitMode);
    const int size = fitted.size, tw = fitted.inkWidth, xb = fitted.xBearing;
    int yy = y + height - (height - size) / 2;
    int xx;
    switch (align) {
        case 0: xx = x - xb; break;
        case 1: xx = x + width - tw - xb; break;
        case 2: xx = x + (width - tw) / 2 - xb; break;
        default: xx = 0, yy = 0; break;
    }
    cairo_move_to(cr, xx, yy);
    ShowText(cr, fitted.text);
    cairo_stroke(cr);
}

void DrawTextLines(cairo_t* cr, const std::vector<std::string>& lines, int first, int count, int lineHeight,
                   int lineStep, int x, int y, int width, int align, int verticalAlign) {
    if (count < 0) count = 0;
    long available = first < 0 ? static_cast<long>(lines.size())
                               : std::max(0L, static_cast<long>(lines.size()) - static_cast<long>(first));
    long missing = count - std::min<long>(count, available);
    if (verticalAlign == 1) {
        y += static_cast<int>(lineStep * missing);
    } else if (verticalAlign == 2) {
        y += static_cast<int>(static_cast<int>(lineStep * 0.5) * missing);
    }
    for (long i = first; i < static_cast<long>(first) + count; i++) {
        if (i >= 0 && i < static_cast<long>(lines.size())) {
            DrawTextFitted(cr, lines[i], x, y, width, lineHeight, align, 2);
        }
        y += lineStep;
    }
}

void DrawTextWrapped(cairo_t* cr, const std::string& text, int x, int y, int width, int height, int fontSize,
                     int lineSpacing, int align, bool shrink) {
    std::vector<std::string> words;
    StringUtils::SplitAny(StringUtils::ValidUtf8(text), "\n ", words);
    int attempts = shrink ? 3 : 1;
    std::vector<std::string> lines;
    int size = fontSize;

    for (int k = 0; k < attempts; k++) {
        size = fontSize - k * (k + 1) / 2;
        cairo_set_font_size(cr, size < 0 ? 0 : size);
        lines.clear();
        std::string current;
        if (words.empty() || size > height) break;
        long used = size;
        bool overflow = false;
        bool done = false;
        for (size_t w = 0; w < words.size(); w++) {
            std::string candidate = current.empty() ? words[w] : current + " " + words[w];
            if (InkWidth(cr, candidate) <= width) {
                current = candidate;
            } else {
                lines.push_back(current);
                current = words[w];
                used += size + lineSpacing;
            }
            bool last = w + 1 == words.size();
            if (!last) {
                if (used > height) {
                    if (!current.empty()) {
                        overflow = true;
                    } else {
                        done = true;
                    }
                    break;
                }
            } else {
                if (current.empty()) {
                    done = true;
                } else if (used <= height) {
                    lines.push_back(current);
                    done = true;
                } else {
                    overflow = true;
                }
            }
        }
        if (done) break;
        if (overflow) {
            if (!lines.empty()) lines.back() += " ...";
            if (k + 1 < attempts) continue;
        }
        break;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        DrawTextFitted(cr, lines[i], x, y + static_cast<int>(i) * (fontSize + lineSpacing), width, size, align, 0);
    }
}

void WrapText(std::vector<std::string>& lines, cairo_t* cr, const std::string& text, int maxWidth) {
    lines.clear();
    if (text.empty()) return;
    std::vector<std::string> paragraphs;
    StringUtils::SplitAny(StringUtils::ValidUtf8(text), "\n", paragraphs);
    for (const std::string& paragraph : paragraphs) {
        std::vector<std::string> words;
        if (!paragraph.empty()) StringUtils::SplitAny(paragraph, " ", words);
        if (words.empty()) {
            lines.emplace_back();
            continue;
        }
        std::string current;
        for (const std::string& word : words) {
            std::string candidate = current.empty() ? word : current + " " + word;
            if (current.empty() || InkWidth(cr, candidate) <= maxWidth) {
                current = candidate;
            } else {
                lines.push_back(StringUtils::TrimCopy(current));
                current = word;
            }
        }
        StringUtils::Trim(current);
        if (!current.empty()) lines.push_back(current);
    }
}

// ---- fonts ----

namespace {

// What the cairo font face reads from, freed by cairo when it drops its last
// reference to the face (font caches may keep it past our own release).
struct FaceKeeper {
    std::shared_ptr<const std::string> bytes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    bool letGo = false;  // our FontData is gone; only cairo still holds the face
};
cairo_user_data_key_t kFaceKeeperKey;

// Bytes of the fonts whose face still exists, whoever holds it, and of
// those of them that only cairo holds.
std::atomic<uint64_t> loadedFontBytes{0};
std::atomic<uint64_t> letGoFontBytes{0};
// Faces let go so far, and how many of them the last push-out came after: a
// push-out throws away every service's reusable scaled fonts, so it is made
// only for something let go since.
std::atomic<uint64_t> facesLetGo{0};
std::atomic<uint64_t> facesPushedOut{0};

void ReleaseFaceKeeper(void* p) {
    auto* keeper = static_cast<FaceKeeper*>(p);
    if (keeper->face) FT_Done_Face(keeper->face);
    if (keeper->library) FT_Done_FreeType(keeper->library);
    if (keeper->face) loadedFontBytes -= keeper->bytes->size();
    if (keeper->letGo) letGoFontBytes -= keeper->bytes->size();
    delete keeper;
}

// cairo keeps the last kCairoHeldScaledFonts scaled fonts let go, and the one
// made last, for reuse; each holds its font face, and so the whole font.
// Nothing empties that list while cairo objects live: scaled fonts of a face
// without glyphs, made and let go, push every one out (the fonts in use are
// not in it; one pushed out is made again when a text asks for it).
// The count is cairo's CAIRO_SCALED_FONT_MAX_HOLDOVERS (cairo-scaled-font.c),
// which is not public: 256 in the 1.16 and 1.18 series. Another cairo stops
// the build here until the count is checked against its source.
constexpr int kCairoHeldScaledFonts = 256;
static_assert(CAIRO_VERSION >= CAIRO_VERSION_ENCODE(1, 16, 0) && CAIRO_VERSION < CAIRO_VERSION_ENCODE(1, 19, 0),
              "check kCairoHeldScaledFonts against CAIRO_SCALED_FONT_MAX_HOLDOVERS of this cairo");

void PushOutScaledFontsLetGo() {
    cairo_font_face_t* empty = cairo_user_font_face_create();
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    // The held ones and the last one made, and one more for margin.
    for (int i = 1; i <= kCairoHeldScaledFonts + 2; ++i) {
        cairo_matrix_t size;
        cairo_matrix_init_scale(&size, i, i);
        cairo_scaled_font_destroy(cairo_scaled_font_create(empty, &size, &identity, options));
    }
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(empty);
}

std::mutex& FontCacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::shared_ptr<FontData>>& FontCache() {
    static auto* cache = new std::map<std::string, std::shared_ptr<FontData>>();
    return *cache;
}

// Under the cache lock: fonts that nothing else holds, beyond
// kMaxUnusedFontBytes, leave the cache (to be released by the caller).
void TrimUnusedFonts(std::vector<std::shared_ptr<FontData>>& dropped) {
    uint64_t unused = 0;
    auto& cache = FontCache();
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.use_count() == 1 && (unused += it->second->bytes->size()) > kMaxUnusedFontBytes) {
            dropped.push_back(std::move(it->second));
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

// Releases the dropped fonts, then the faces that cairo alone still holds.
void Release(std::vector<std::shared_ptr<FontData>>& dropped) {
    dropped.clear();
    // A face let go while a living context still draws with it reaches
    // cairo's list only when that context goes: it is pushed out with the
    // next face let go.
    const uint64_t letGo = facesLetGo.load();
    if (facesPushedOut.exchange(letGo) != letGo) PushOutScaledFontsLetGo();
}

}  // namespace

FontData::~FontData() {
    if (!fontFace) return;
    // The FreeType objects and bytes go with the face's last reference.
    if (auto* keeper = static_cast<FaceKeeper*>(cairo_font_face_get_user_data(fontFace, &kFaceKeeperKey))) {
        keeper->letGo = true;
        letGoFontBytes += keeper->bytes->size();
        facesLetGo++;
    }
    cairo_font_face_destroy(fontFace);
}

void TrimFontCache() {
    std::vector<std::shared_ptr<FontData>> dropped;
    {
        std::lock_guard<std::mutex> lock(FontCacheMutex());
        TrimUnusedFonts(dropped);
    }
    Release(dropped);
}

std::shared_ptr<FontData> LoadFontMemory(const std::string& bytes) {
    std::string key = md5Hex(bytes);
    {
        std::lock_guard<std::mutex> lock(FontCacheMutex());
        auto it = FontCache().find(key);
        if (it != FontCache().end()) return it->second;
    }
    if (bytes.empty()) return nullptr;

    auto* keeper = new FaceKeeper();
    keeper->bytes = std::make_shared<const std::string>(bytes);
    if (FT_Init_FreeType(&keeper->library) != 0) keeper->library = nullptr;
    if (!keeper->library ||
        FT_New_Memory_Face(keeper->library, reinterpret_cast<const FT_Byte*>(keeper->bytes->data()),
                           static_cast<FT_Long>(keeper->bytes->size()), 0, &keeper->face) != 0) {
        keeper->face = nullptr;
        ReleaseFaceKeeper(keeper);
        return nullptr;
    }
    loadedFontBytes += keeper->bytes->size();
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(keeper->face, 0);
    if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
        cairo_font_face_set_user_data(face, &kFaceKeeperKey, keeper, ReleaseFaceKeeper) != CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face);
        ReleaseFaceKeeper(keeper);
        return nullptr;
    }
    auto data = std::make_shared<FontData>();
    data->fontFace = face;
    data->bytes = keeper->bytes;
    data->library = keeper->library;
    data->face = keeper->face;

    std::vector<std::shared_ptr<FontData>> dropped;
    {
        std::lock_guard<std::mutex> lock(FontCacheMutex());
        auto& cache = FontCache();
        // Bounded: drawing clients upload fonts at will. Fonts that only the
        // cache holds go first; a font in use stays valid for its holders
        // either way.
        if (cache.size() >= kMaxCachedFonts) {
            for (auto it = cache.begin(); it != cache.end();) {
                if (it->second.use_count() == 1) {
                    dropped.push_back(std::move(it->second));
                    it = cache.erase(it);
                } else {
                    ++it;
                }
            }
            if (cache.size() >= kMaxCachedFonts) cache.erase(cache.begin());
        }
        TrimUnusedFonts(dropped);
        cache[key] = data;
    }
    Release(dropped);
    return data;
}

uint64_t LoadedFontBytes() { return loadedFontBytes.load(); }

size_t CachedFontCount() {
    std::lock_guard<std::mutex> lock(FontCacheMutex());
    return FontCache().size();
}

std::shared_ptr<FontData> LoadFont(const std::string& path) {
    std::string p = path;
    if (p.find("file://") != std::string::npos) p.erase(0, 7);
    std::string bytes;
    FileUtils::ReadBinaryFile(p, bytes);
    return LoadFontMemory(bytes);
}

}  // namespace CairoUtils
