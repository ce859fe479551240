#pragma once

// What every Skia-drawn score picture shares: fonts by key, colours, the
// output surface sized base size times scale, the dark background and the
// snapshot handed to the camera.

#include <cstdint>
#include <memory>
#include <string>

#include "services/serviceConfig.h"
#include "skia/skia.h"

class Image;

// Fonts of the package, under its tools/fonts/ folder.
std::string drawerPackageFont(const std::string& fileName);
// Roboto-Regular.ttf: the default of the drawers and of the score overview's texts.
std::string drawerDefaultFont();

// "classic" or empty: defaultPath; "digital": the package's DS-DIGIB.ttf;
// anything else is a font file's path. On success the typeface is set with
// subpixel positioning and the size is kept; on failure the font is unchanged.
bool loadDrawerFont(const std::string& key, const std::string& defaultPath, SkFont& font);

// loadDrawerFont, and when that fails: `failMessage` (warning), then the
// caller's default font, else the library's built-in face, each fallback
// with its own warning behind `prefix`. A picture with a wrong font key is
// still drawn.
void loadDrawerFontOrFallback(const std::string& key, const std::string& defaultPath, SkFont& font,
                              const std::string& failMessage, const std::string& prefix);

// 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st ...; negative numbers take "th".
std::string formatOrdinal(int n);

// 0xAARRGGBB from components in 0..1: each times 255, truncated. Components
// outside 0..1 (parseColor keeps what the text says) are clamped, so a bad
// component never spills into its neighbour's byte.
SkColor toSkColor(const RgbaColor& color);

// int(base x scale) with the product in single precision, truncated; 0 when it
// does not fit an int, so an absurd scale fails like an empty size.
int scaledSide(float base, float scale);

// A premultiplied 32-bit BGRA raster of int(baseWidth x scale) by
// int(baseHeight x scale); none when that size is empty or too large.
sk_sp<SkSurface> makeDrawerSurface(float baseWidth, float baseHeight, float scale);

// The rectangle (0, 0) to (width, height) in `color`, replacing what is there
// (blend mode source), so each frame starts from a known background.
void fillDrawerBackground(SkCanvas* canvas, float width, float height, SkColor color);

// A new picture holding a copy of the surface's pixels. The pixels are
// premultiplied and the picture says so, so the output un-premultiplies them
// on the way to the camera.
std::shared_ptr<Image> snapshotDrawerImage(SkSurface& surface);

// Position of a picture of w x h anchored in a frame of frameWidth x frameHeight,
// normalised by the frame size minus one: what the score services show at.
struct DrawerPlacement {
    int lastWidth = -1;
    int lastHeight = -1;
    double x = -1.0;
    double y = -1.0;
    // Recomputes only when the picture's size changed since the last call.
    void Update(int anchor, int posX, int posY, int w, int h, int frameWidth, int frameHeight);
};

// a + b and a - b of 64-bit milliseconds, held at the type's limits instead
// of overflowing (a clock configured with absurd timestamps).
int64_t saturatingAdd(int64_t a, int64_t b);
int64_t saturatingSub(int64_t a, int64_t b);

// A configuration string up to its first NUL character.
std::string configText(const rapidjson::Value& config, const std::string& key);
std::string optionalConfigText(const rapidjson::Value& config, const std::string& key);

// The font and surface every widget drawer prepares: the font by key (with
// the fallback above, messages under `drawerName`), then a surface of
// int(width x scale) by int(height x scale). False, with
// "<drawerName> - cannot allocate memory for the output image" logged, when
// the surface cannot be made.
bool setupDrawerFontAndSurface(const std::string& drawerName, const std::string& fontKey, SkFont& font,
                               sk_sp<SkSurface>& surface, float width, float height, float scale);

// A logo fitted into maxSide x maxSide; null after logging `message`
// (warning) when the path is empty or the picture cannot be read.
std::shared_ptr<Image> loadDrawerLogo(const std::string& path, int maxSide, const std::string& message);

// Frame 0 of a loaded logo with its top-left corner at (x, y); nothing for none.
void drawDrawerLogo(SkCanvas* canvas, const std::shared_ptr<Image>& logo, float x, float y);

// "(n)" right-aligned in the bottom right corner of a width x height widget,
// font size 14, white lightening what is below; nothing when n <= 0.
void drawSecondsCounter(SkCanvas* canvas, SkFont& font, int secondsLeft, float width, float height);

// One line of UTF-8 text through SkiaUtils::DrawText: alignment 0 left,
// 1 right, 2 centre; y is the baseline; the font shrinks to fit the width.
void drawerText(SkCanvas* canvas, const std::string& text, const SkFont& font, const SkPaint& paint, int alignment,
                float x, float y, float width);
