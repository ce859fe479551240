#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "skia/skia.h"

class Image;

// The line score: the half-inning label, one column per inning shown and
// the columns R, H and E, away team above home team. 1000 x 200 base units.
class InningsDetailDrawer {
public:
    struct DrawerInput {
        int32_t inning = 0;
        int32_t inningsCount = 0;  // inning columns shown, ending at the current inning
        bool homeBatting = false;  // "Bottom of " when true, "Top of " when false
        std::string awayLabel;
        std::string homeLabel;
        std::vector<std::string> homeLineScore;  // one text per column
        std::vector<std::string> awayLineScore;
        bool matchFinished = false;  // label "Final"
        int32_t secondsLeft = 0;     // "(n)" when above 0
        std::string font;            // font key
        float scale = 1.0f;
    };

    InningsDetailDrawer() = default;
    bool Setup(const DrawerInput& input);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::shared_ptr<DrawerInput>& input);
    void Reset() { surface.reset(); }

    // The inning numbers shown, then "R", "H" and "E".
    static std::vector<std::string> ColumnHeaders(int32_t inning, int32_t inningsCount);

private:
    float baseWidth = 1000;
    float baseHeight = 200;
    SkFont font;
    sk_sp<SkSurface> surface;
};
