/*
 * Draws one line of text onto a dark band and returns it as a new picture; the first Draw makes
 * the font and surface and later ones reuse them, so a changed scale needs Reset first.
 */
#include "services/baseball/errorWidget.h"

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"

ErrorWidget::ErrorWidget() : baseWidth(300), baseHeight(50) {}

bool ErrorWidget::Setup(float scale) {
    if (surface) return true;
    // No font key here: a missing file leaves the library's default face.
    font.setTypeface(SkTypeface::MakeFromFile(drawerDefaultFont().c_str(), 0));
    font.setSubpixel(true);
    surface = makeDrawerSurface(baseWidth, baseHeight, scale);
    if (!surface) {
        Logger::Log("ErrorWidget - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

std::shared_ptr<Image> ErrorWidget::Draw(const std::string& text, float scale) {
    if (!Setup(scale)) return nullptr;
    SkCanvas* canvas = surface->getCanvas();
    // The surface's canvas keeps its matrix between calls, so without this each Draw would add its
    // scale and shift to those of the last.
    canvas->resetMatrix();
    canvas->scale(scale, scale);
    SkPaint paint;
    paint.setColor(0xFFFFFFFF);
    font.setSize(18);
    fillDrawerBackground(canvas, baseWidth, baseHeight, 0xAA000000);
    canvas->translate(0, 34);
    SkiaUtils::DrawText(canvas, text, SkTextEncoding::kUTF8, font, paint, 2, 0, 0, baseWidth);
    return snapshotDrawerImage(*surface);
}
