/*
 * Paints three rows of player texts, each with a left and a right part, and returns them as a
 * picture. Setup makes font and surface once; Draw then moves the canvas origin along the rows,
 * each shift being relative to the last, so changing one moves everything after it.
 */
#include "services/baseball/playerDetailDrawer.h"

#include "services/baseball/drawerFrame.h"
#include "utils/overlay/image.h"

bool PlayerDetailDrawer::Setup(const DrawerInput& input) {
    if (surface) return true;
    return setupDrawerFontAndSurface("PlayerDetailDrawer", input.font, font, surface, baseWidth, baseHeight,
                                     input.scale);
}

std::shared_ptr<Image> PlayerDetailDrawer::Draw(const std::shared_ptr<DrawerInput>& input) {
    if (!input || !Setup(*input)) return nullptr;
    const float w = baseWidth;
    font.setSize(24);
    SkCanvas* canvas = surface->getCanvas();
    canvas->resetMatrix();
    canvas->scale(input->scale, input->scale);
    fillDrawerBackground(canvas, w, baseHeight, 0xAA000000);
    SkPaint paint;
    paint.setColor(0xFFFFFFFF);

    const float size = font.getSize();
    // Baselines fall at 29, 65 (24 + 12 further) and about 86.8 of the 100 units.
    canvas->translate(10, size + 5);
    drawerText(canvas, input->pitcherName, font, paint, 0, 0, 0, 0.65f * w);
    canvas->translate(0.65f * w, 0);
    // The box starts at 10 + 260 and is 140 - 20 wide, so right-aligned text ends at 390, leaving
    // the left margin's 10 units.
    drawerText(canvas,
               "P: " + std::to_string(input->pitchCount) + " / " + std::to_string(input->strikeCount) + "S", font,
               paint, 1, 0, 0, 0.35f * w - 20);
    canvas->translate(-0.65f * w, size + 12);
    drawerText(canvas, input->batterOrder + ". " + input->batterName, font, paint, 0, 0, 0, 0.7f * w);
    canvas->translate(0.7f * w, 0);
    drawerText(canvas, input->batterStats, font, paint, 1, 0, 0, 0.3f * w - 20);

    // A copy, so the member font keeps its size.
    SkFont small = font;
    small.setSize(0.66f * size);
    canvas->translate(-0.7f * w, small.getSize() + 6);
    std::string number = std::to_string(input->onDeckNumber);
    if (number == "0") number = "N/A";
    drawerText(canvas, "#" + number + " " + input->onDeckName, small, paint, 0, 0, 0, 0.7f * w);
    canvas->translate(0.7f * w, 0);
    drawerText(canvas, "On Deck", small, paint, 1, 0, 0, 0.3f * w - 20);
    return snapshotDrawerImage(*surface);
}
