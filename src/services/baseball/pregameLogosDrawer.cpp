/*
 * Paints the pregame picture on a surface that Setup creates once and later Draw calls reuse until
 * Reset. Font and logos are loaded together with that surface, so changing them or the scale takes
 * a Reset, while the title and labels are read anew on each Draw.
 */
#include "services/baseball/pregameLogosDrawer.h"

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"

bool PregameLogosDrawer::Setup(const DrawerInput& input) {
    if (surface) return true;
    loadDrawerFontOrFallback(input.font, drawerDefaultFont(), font,
                             "PregameLogosDrawer - cannot read specified font file", "PregameLogosDrawer - ");
    LoadLogos(input);
    surface = makeDrawerSurface(baseWidth, baseHeight, input.scale);
    if (!surface) {
        Logger::Log("PregameLogosDrawer - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

void PregameLogosDrawer::LoadLogos(const DrawerInput& input) {
    homeLogo = loadDrawerLogo(input.homeLogoPath, 200, "PregameLogosDrawer - cannot read home team logo image");
    guestLogo = loadDrawerLogo(input.guestLogoPath, 200, "PregameLogosDrawer - cannot read guest team logo image");
}

std::shared_ptr<Image> PregameLogosDrawer::Draw(const std::shared_ptr<DrawerInput>& input) {
    if (!input || !Setup(*input)) return nullptr;
    const float w = baseWidth, h = baseHeight;
    font.setSize(28);
    SkCanvas* canvas = surface->getCanvas();
    // The canvas belongs to the kept surface and still holds the moves of the previous Draw;
    // without the reset they would add up.
    canvas->resetMatrix();
    canvas->scale(input->scale, input->scale);
    SkPaint paint;
    paint.setColor(0xFFFFFFFF);
    fillDrawerBackground(canvas, w, h, 0xAA000000);

    canvas->translate(0, 43);
    drawerText(canvas, input->title, font, paint, 2, 0, 0, w);
    canvas->translate(0, h / 2 - 29);
    drawerText(canvas, "VS", font, paint, 2, 0, 0, w);
    canvas->translate(10, h / 2 - 29);
    drawerText(canvas, input->homeLabel, font, paint, 2, 0, 0, 0.4f * w);
    canvas->translate(0.6f * w - 20, 0);
    drawerText(canvas, input->awayLabel, font, paint, 2, 0, 0, 0.4f * w);
    // This goes from the away label's origin (392, 301) to (144, 158), the middle of the home
    // label's 268 wide box, which starts at 10. Drawing at -100, -100 centres a 200 x 200 logo
    // there; the next move of 382 does the same for the guest at 526.
    canvas->translate(20 - 0.4f * w, 15 - h / 2);
    drawDrawerLogo(canvas, homeLogo, -100, -100);
    canvas->translate(0.6f * w - 20, 0);
    drawDrawerLogo(canvas, guestLogo, -100, -100);
    return snapshotDrawerImage(*surface);
}
