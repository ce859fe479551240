/*
 * Paints the panel on a Skia surface that is built on first use and then reused. Draw calls Setup,
 * which loads the font, then both logos, then the surface, and returns at once while a surface
 * exists. A new font, logo path or scale therefore needs Reset first, while texts, colours and the
 * batting side are taken from the input of each Draw.
 */
#include "services/baseball/playerStatsDrawer.h"

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"

bool PlayerStatsDrawer::Setup(const DrawerInput& input) {
    // The surface doubles as the "loaded" mark. It is created last, so a failed allocation leaves
    // it null and the next Draw loads everything again.
    if (surface) return true;
    // The logos come between font and surface; a missing font falls back and never stops here.
    loadDrawerFontOrFallback(input.font, drawerDefaultFont(), font,
                             "PlayerStatsDrawer - cannot read specified font file", "PlayerStatsDrawer - ");
    LoadLogos(input);
    surface = makeDrawerSurface(baseWidth, baseHeight, input.scale);
    if (!surface) {
        Logger::Log("PlayerStatsDrawer - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

void PlayerStatsDrawer::LoadLogos(const DrawerInput& input) {
    const int side = static_cast<int>(baseHeight);
    homeLogo = loadDrawerLogo(input.homeLogoPath, side, "PlayerStatsDrawer - cannot read home team logo image");
    guestLogo = loadDrawerLogo(input.guestLogoPath, side, "PlayerStatsDrawer - cannot read guest team logo image");
}

std::shared_ptr<Image> PlayerStatsDrawer::Draw(const std::shared_ptr<DrawerInput>& input) {
    if (!input || !Setup(*input)) return nullptr;
    const float w = baseWidth, h = baseHeight;
    SkCanvas* canvas = surface->getCanvas();
    canvas->resetMatrix();
    canvas->scale(input->scale, input->scale);
    // The team colour at a fixed alpha of 170, whatever the colour's own.
    const SkColor team = toSkColor(input->homeBatting ? input->homeColor : input->guestColor);
    fillDrawerBackground(canvas, w, h, 0xAA000000 | (team & 0x00FFFFFF));
    SkPaint paint;
    paint.setColor(0xFFFFFFFF);
    drawSecondsCounter(canvas, font, input->secondsLeft, w, h);
    font.setSize(28);
    drawDrawerLogo(canvas, input->homeBatting ? homeLogo : guestLogo, 0, 0);

    // The moves add up: the position starts at x 770, y 40, the name at x 212.5 on the same line,
    // and the statistics 50 lower at y 90. The name may be 547.5 wide, so it ends at 760, 10 short
    // of the position.
    canvas->translate(w - 80, h / 4 - 10);
    drawerText(canvas, input->position, font, paint, 1, 0, 0, 70);
    canvas->translate(80 - 3 * w / 4, 0);
    drawerText(canvas, "#" + std::to_string(input->playerNumber) + " " + input->playerName, font, paint, 0, 0, 0,
               3 * w / 4 - 90);
    canvas->translate(0, h / 4);
    drawerText(canvas, input->statsLine, font, paint, 0, 0, 0, 3 * w / 4 - 10);
    return snapshotDrawerImage(*surface);
}
