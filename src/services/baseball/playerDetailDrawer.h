#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "skia/skia.h"

class Image;

// Three lines about the game's players: the pitcher with pitches and
// strikes, the batter with batting order and statistics, the batter on deck.
// 400 x 100 base units.
class PlayerDetailDrawer {
public:
    struct DrawerInput {
        int32_t pitchCount = 0;
        int32_t strikeCount = 0;
        std::string pitcherName;
        std::string batterName;
        std::string batterOrder;
        std::string batterStats;
        std::string onDeckName;
        int32_t onDeckNumber = 0;  // 0 shows as "N/A"
        std::string font;          // font key
        float scale = 1.0f;
    };

    PlayerDetailDrawer() = default;
    bool Setup(const DrawerInput& input);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::shared_ptr<DrawerInput>& input);
    void Reset() { surface.reset(); }

private:
    float baseWidth = 400;
    float baseHeight = 100;
    SkFont font;
    sk_sp<SkSurface> surface;
};
