#pragma once

#include <memory>
#include <string>

#include "skia/skia.h"

class Image;

// Before the game: a heading, "VS" and both teams side by side with logos
// and labels, home on the left. 670 x 316 base units.
class PregameLogosDrawer {
public:
    struct DrawerInput {
        std::string homeLabel;
        std::string awayLabel;
        std::string homeLogoPath;  // "file://..."
        std::string guestLogoPath;
        std::string title;
        std::string font;  // font key
        float scale = 1.0f;
    };

    PregameLogosDrawer() = default;
    bool Setup(const DrawerInput& input);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::shared_ptr<DrawerInput>& input);
    void Reset() { surface.reset(); }
    // Both logos fitted into 200 x 200; one that cannot be read is logged and left out.
    void LoadLogos(const DrawerInput& input);

private:
    float baseWidth = 670;
    float baseHeight = 316;
    std::shared_ptr<Image> homeLogo;
    std::shared_ptr<Image> guestLogo;
    SkFont font;
    sk_sp<SkSurface> surface;
};
