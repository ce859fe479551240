/*
 * Shared building blocks for drawers that paint with Skia: fonts, surface, background, logo, text,
 * placement and the finished image. A drawer gets its font and surface from
 * setupDrawerFontAndSurface, paints on the surface's canvas with the helpers, and takes the result
 * with snapshotDrawerImage. Missing fonts and logos are logged and replaced or left out, while a
 * surface that cannot be made is reported as a failure. The remaining functions are small
 * conversions that clamp or saturate where a plain cast or sum would overflow.
 */
#include "services/baseball/drawerFrame.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>

#include "services/service.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"
#include "utils/rootPath.h"

std::string drawerPackageFont(const std::string& fileName) { return RootPath::ToolsDir() + "fonts/" + fileName; }

std::string drawerDefaultFont() { return drawerPackageFont("Roboto-Regular.ttf"); }

// A key other than the two known words is used as a file path as it stands. On false the font has
// not been touched, so the caller can try another file with it.
bool loadDrawerFont(const std::string& key, const std::string& defaultPath, SkFont& font) {
    std::string path;
    if (key.empty() || key == "classic") {
        path = defaultPath;
    } else if (key == "digital") {
        path = drawerPackageFont("DS-DIGIB.ttf");
    } else {
        path = key;
    }
    sk_sp<SkTypeface> typeface = SkTypeface::MakeFromFile(path.c_str(), 0);
    if (!typeface) return false;
    font.setTypeface(std::move(typeface));
    font.setSubpixel(true);
    return true;
}

void loadDrawerFontOrFallback(const std::string& key, const std::string& defaultPath, SkFont& font,
                              const std::string& failMessage, const std::string& prefix) {
    if (loadDrawerFont(key, defaultPath, font)) return;
    Logger::Log(failMessage, Logger::Warning);
    // An empty or "classic" key has just tried defaultPath, so a second attempt is made only for
    // other keys. The last resort is Skia's default typeface.
    const bool wasDefault = key.empty() || key == "classic";
    if (!wasDefault && loadDrawerFont("", defaultPath, font)) {
        Logger::Log(prefix + "font \"" + key + "\" not found, drawing with " + defaultPath, Logger::Warning);
        return;
    }
    font.setTypeface(SkTypeface::MakeDefault());
    font.setSubpixel(true);
    Logger::Log(prefix + "font \"" + key + "\" not found, drawing with the built-in font", Logger::Warning);
}

// 11 to 13 take "th" whatever the hundreds: 112 has lastTwo 12 and gives "112th", while 21 gives
// "21st". Negative numbers keep "th" too.
std::string formatOrdinal(int n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", n);
    const char* suffix = "th";
    const int lastTwo = n % 100;
    if (n >= 0 && !(lastTwo >= 11 && lastTwo <= 13)) {
        switch (n % 10) {
            case 1: suffix = "st"; break;
            case 2: suffix = "nd"; break;
            case 3: suffix = "rd"; break;
            default: break;
        }
    }
    return std::string(digits) + suffix;
}

namespace {

// The range is checked before the cast, because converting a NaN or an out-of-range double to
// unsigned is undefined. Fractions are cut off: 0.5 gives 127.5 and so 127.
unsigned channel(double component) {
    const double v = component * 255.0;
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 255.0) return 255;
    return static_cast<unsigned>(v);
}

}  // namespace

// Packs alpha in the top byte, then red, green and blue: a=1, r=1, g=0.5, b=0 becomes 0xFFFF7F00.
SkColor toSkColor(const RgbaColor& c) {
    return channel(c.a) << 24 | channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b);
}

// Cuts fractions off, so 33 at scale 1.5 gives 49. NaN and products outside the int range give 0.
// The upper comparison must stay strict, since INT_MAX rounds up to 2147483648 as a float.
int scaledSide(float base, float scale) {
    const float product = base * scale;
    if (!(product > static_cast<float>(INT_MIN) && product < static_cast<float>(INT_MAX))) return 0;
    return static_cast<int>(product);
}

// Null when a side is zero or negative, which includes the 0 that scaledSide returns for an
// unusable product.
sk_sp<SkSurface> makeDrawerSurface(float baseWidth, float baseHeight, float scale) {
    const SkImageInfo info = SkImageInfo::Make(scaledSide(baseWidth, scale), scaledSide(baseHeight, scale),
                                               kN32_SkColorType, kPremul_SkAlphaType);
    return SkSurfaces::Raster(info, 0, nullptr);
}

void fillDrawerBackground(SkCanvas* canvas, float width, float height, SkColor color) {
    SkPaint paint;
    paint.setColor(color);
    paint.setStyle(SkPaint::kFill_Style);
    // kSrc overwrites the old pixels, alpha included. With normal blending a translucent colour
    // would let the previous frame show through.
    paint.setBlendMode(SkBlendMode::kSrc);
    canvas->drawRect(SkRect::MakeLTRB(0, 0, width, height), paint);
}

std::shared_ptr<Image> snapshotDrawerImage(SkSurface& surface) {
    auto image = std::make_shared<Image>();
    image->SetPremultiplied(true);
    // The snapshot keeps the pixels of this moment; later drawing on the surface does not alter
    // it.
    image->SetSkiaImage(nullptr, surface.makeImageSnapshot());
    return image;
}

// Only a new panel size triggers the calculation. With an unchanged w and h the old x and y stay,
// even if the anchor, position or frame arguments differ.
void DrawerPlacement::Update(int anchor, int posX, int posY, int w, int h, int frameWidth, int frameHeight) {
    if (w == lastWidth && h == lastHeight) return;
    lastWidth = w;
    lastHeight = h;
    const auto [px, py] = computeAnchorPosition(anchor, posX, posY, w, h, frameWidth, frameHeight);
    x = normalizePosition(px, frameWidth, true);
    y = normalizePosition(py, frameHeight, true);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which
    // limit was passed.
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t saturatingSub(int64_t a, int64_t b) {
    int64_t r;
    // Here the sign is reversed: subtracting a negative b can only overflow upwards, so 0 -
    // INT64_MIN gives INT64_MAX.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

std::string configText(const rapidjson::Value& config, const std::string& key) {
    // Going through c_str() ends the text at its first NUL character, which a JSON string can
    // contain as an escape.
    return std::string(ServiceConfig::GetString(config, key).c_str());
}

std::string optionalConfigText(const rapidjson::Value& config, const std::string& key) {
    return std::string(ServiceConfig::GetStringOr(config, key, "").c_str());
}

// Only the surface can make this fail; a font problem ends in a fallback.
bool setupDrawerFontAndSurface(const std::string& drawerName, const std::string& fontKey, SkFont& font,
                               sk_sp<SkSurface>& surface, float width, float height, float scale) {
    loadDrawerFontOrFallback(fontKey, drawerDefaultFont(), font, drawerName + " - cannot read specified font file",
                             drawerName + " - ");
    surface = makeDrawerSurface(width, height, scale);
    if (!surface) {
        Logger::Log(drawerName + " - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

// The null returned for an empty path or a failed load can go straight to drawDrawerLogo, which
// then draws nothing.
std::shared_ptr<Image> loadDrawerLogo(const std::string& path, int maxSide, const std::string& message) {
    auto logo = std::make_shared<Image>();
    if (path.empty() || !logo->LoadSkiaFit(path, maxSide, maxSide)) {
        Logger::Log(message, Logger::Warning);
        return nullptr;
    }
    return logo;
}

void drawDrawerLogo(SkCanvas* canvas, const std::shared_ptr<Image>& logo, float x, float y) {
    if (!logo) return;
    if (sk_sp<SkImage> frame = logo->GetSkiaFrame(0).first) canvas->drawImage(frame, x, y);
}

// Leaves the font at size 14, even when no seconds remain and nothing is drawn, so the caller must
// set its own size before further text.
void drawSecondsCounter(SkCanvas* canvas, SkFont& font, int secondsLeft, float width, float height) {
    font.setSize(14);
    canvas->translate(width - 125, height - 14);
    if (secondsLeft > 0) {
        SkPaint paint;
        paint.setColor(0xFFFFFFFF);
        paint.setBlendMode(SkBlendMode::kLighten);
        SkiaUtils::DrawText(canvas, "(" + std::to_string(secondsLeft) + ")", SkTextEncoding::kUTF8, font, paint, 1,
                            0, 0, 120);
    }
    // Undoes the translation above by hand, as there is no save and restore: for a 400 by 100
    // panel, (275, 86) is followed by (-275, -86). The two calls must change together.
    canvas->translate(125 - width, 14 - height);
}

void drawerText(SkCanvas* canvas, const std::string& text, const SkFont& font, const SkPaint& paint, int alignment,
                float x, float y, float width) {
    SkiaUtils::DrawText(canvas, text, SkTextEncoding::kUTF8, font, paint, alignment, x, y, width);
}
