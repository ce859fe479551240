#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/serviceConfig.h"
#include "skia/skia.h"

class Image;

// The baseball scoreboard: guest row above home row (name, runs), the bases
// as a diamond, the half-inning arrow with the inning, outs, the ball-strike
// count and the play time, and an optional footer band with a picture and a
// text. 400 x 200 base units, 400 x 235 with a footer; one base unit is
// `scale` pixels.
class ScoreBoardDrawer {
public:
    struct DrawerInput {
        std::string homeName;
        RgbaColor homeBackgroundColor;
        RgbaColor homeTextColor;
        int32_t homeScore = 0;
        std::string guestName;
        RgbaColor guestBackgroundColor;
        RgbaColor guestTextColor;
        int32_t guestScore = 0;
        std::string footerImgPath;  // "file://..."; empty: no footer picture
        std::string footerText;     // empty: no footer text
        RgbaColor footerBackgroundColor;
        RgbaColor footerTextColor;
        std::vector<bool> bases = std::vector<bool>(3, false);  // first, second, third; always three
        int32_t inning = 0;
        int32_t outs = 0;
        int32_t balls = 0;
        int32_t strikes = 0;
        bool matchFinished = false;
        bool homeInning = false;  // true: arrow up
        int64_t playTime = 0;     // milliseconds
        std::string font;         // font key
        float scale = 1.0f;
    };

    ScoreBoardDrawer() = default;

    // Font, footer picture and surface, once (until Reset). The surface's
    // height follows the footer fields of this first input.
    bool Setup(const DrawerInput& input);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::shared_ptr<DrawerInput>& input);
    void Reset() { surface.reset(); }

private:
    void DrawTeamRow(SkCanvas* canvas, const std::string& name, const RgbaColor& background,
                     const RgbaColor& text, int32_t score);
    void DrawBases(SkCanvas* canvas, const std::vector<bool>& bases);
    void DrawStatus(SkCanvas* canvas, const DrawerInput& input);
    void DrawFooter(SkCanvas* canvas, const DrawerInput& input);

    SkFont font;
    sk_sp<SkSurface> surface;
    std::shared_ptr<Image> footerImage;
};

// "(H:MM h)" of a play time in milliseconds; a negative time shows as 0:00.
std::string formatPlayTime(int64_t milliseconds);

// A triangle of side s with its apex up, centred on the origin.
SkPath makeTrianglePath(float s);
