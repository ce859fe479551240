#pragma once

#include <memory>
#include <string>

#include "skia/skia.h"

class Image;

// A 300 x 50 dark band with one centred white line of text, shown in place of
// a widget whose data could not be had.
class ErrorWidget {
public:
    ErrorWidget();

    // Font and surface, once; false (logged) when the surface cannot be made.
    bool Setup(float scale);
    // Null when Setup fails.
    std::shared_ptr<Image> Draw(const std::string& text, float scale);
    // The next Draw prepares everything again (for a new scale).
    void Reset() { surface.reset(); }

private:
    float baseWidth;
    float baseHeight;
    SkFont font;
    sk_sp<SkSurface> surface;
};
