#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/serviceConfig.h"
#include "skia/skia.h"

class Image;

// The batting player's panel in the batting team's colour: that team's
// logo, the position, number and name, a line of statistics and a seconds
// counter. 850 x 200 base units.
class PlayerStatsDrawer {
public:
    struct DrawerInput {
        bool homeBatting = false;  // home logo and colour when true, guest ones when false
        std::string homeLogoPath;  // "file://..."
        std::string guestLogoPath;
        RgbaColor homeColor;  // its alpha is not used
        RgbaColor guestColor;
        std::string position;
        std::string playerName;
        int32_t playerNumber = 0;
        std::string statsLine;
        int32_t secondsLeft = 0;  // "(n)" when above 0
        std::string font;         // font key
        float scale = 1.0f;
    };

    PlayerStatsDrawer() = default;
    bool Setup(const DrawerInput& input);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::shared_ptr<DrawerInput>& input);
    void Reset() { surface.reset(); }
    // Both logos fitted into 200 x 200; one that cannot be read is logged and left out.
    void LoadLogos(const DrawerInput& input);

private:
    float baseWidth = 850;
    float baseHeight = 200;
    std::shared_ptr<Image> homeLogo;
    std::shared_ptr<Image> guestLogo;
    SkFont font;
    sk_sp<SkSurface> surface;
};
