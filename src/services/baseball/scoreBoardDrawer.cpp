/*
 * Paints the scoreboard by moving one canvas origin from block to block, with each private Draw
 * method painting relative to it. Setup prepares the font, footer picture and surface once, and
 * they serve later Draw calls until Reset. The font object is shared and its size changes along
 * the way, so a block depends on the size set last. Play time and arrow shape come from two free
 * functions that hold no state.
 */
#include "services/baseball/scoreBoardDrawer.h"

#include <climits>
#include <cstdio>

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"
#include "utils/stringUtils.h"

namespace {

constexpr float kWidth = 400;
constexpr float kHeight = 200;
constexpr float kFooterHeight = 35;

bool hasFooter(const ScoreBoardDrawer::DrawerInput& input) {
    return !input.footerImgPath.empty() || !input.footerText.empty();
}

std::string decimal(long long n) {
    // The longest value, the lowest 64-bit number, takes 20 characters with its sign, so 24 bytes
    // hold it with the closing zero.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", n);
    return text;
}

}  // namespace

std::string formatPlayTime(int64_t t) {
    // Before the clock's start the board shows the start, not negative digits.
    if (t < 0) t = 0;
    // Whole minutes only, the rest is cut off: 3900000 ms gives 1 hour and 65 % 60 = 5 minutes,
    // shown as "(1:05 h)". Hours are neither padded nor wrapped at 24.
    const long long hours = t / 3600000;
    std::string minutes = decimal((t / 60000) % 60);
    StringUtils::PadLeft(minutes, 2, '0');
    return "(" + decimal(hours) + ":" + minutes + " h)";
}

SkPath makeTrianglePath(float s) {
    SkPath path;
    // Skia's y axis points down, so the apex at -s / 2 is the upper one. Base and height are both
    // s, and the middle of that box is the origin, so a turn by 180 degrees flips the arrow
    // without shifting it.
    path.moveTo(-s / 2, s / 2);
    path.lineTo(0, -s / 2);
    path.lineTo(s / 2, s / 2);
    path.lineTo(-s / 2, s / 2);
    path.close();
    return path;
}

bool ScoreBoardDrawer::Setup(const DrawerInput& input) {
    if (surface) return true;
    loadDrawerFontOrFallback(input.font, drawerDefaultFont(), font,
                             "ScoreBoardDrawer - cannot read specified font file", "ScoreBoardDrawer - ");
    footerImage = std::make_shared<Image>();
    // Only the height is limited, to the 35 units of the footer band. Unlike a missing font, an
    // unreadable picture stops Setup before the surface exists, so Draw returns null and the next
    // Draw tries again.
    if (!input.footerImgPath.empty() && !footerImage->LoadSkiaFit(input.footerImgPath, INT_MAX, 35)) {
        Logger::Log("ScoreBoardDrawer - cannot read footer image", Logger::Warning);
        return false;
    }
    // The height is settled here for the life of the surface, so adding or removing the footer in
    // a later input needs Reset first.
    const float height = hasFooter(input) ? kHeight + kFooterHeight : kHeight;
    surface = makeDrawerSurface(kWidth, height, input.scale);
    if (!surface) {
        Logger::Log("ScoreBoardDrawer - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

std::shared_ptr<Image> ScoreBoardDrawer::Draw(const std::shared_ptr<DrawerInput>& input) {
    if (!input || !Setup(*input)) return nullptr;
    SkCanvas* canvas = surface->getCanvas();
    canvas->resetMatrix();
    canvas->scale(input->scale, input->scale);
    fillDrawerBackground(canvas, kWidth, kHeight, 0xAA000000);

    // The moves below accumulate: guest row at y 0, home row at 67, bases at (276, 8), status at
    // (0, 134) and footer at (0, 200), which is kHeight. Changing one move shifts every block
    // after it.
    DrawTeamRow(canvas, input->guestName, input->guestBackgroundColor, input->guestTextColor, input->guestScore);
    canvas->translate(0, 67);
    DrawTeamRow(canvas, input->homeName, input->homeBackgroundColor, input->homeTextColor, input->homeScore);
    canvas->translate(276, -59);
    DrawBases(canvas, input->bases);
    canvas->translate(-276, 126);
    DrawStatus(canvas, *input);
    canvas->translate(0, 66);
    DrawFooter(canvas, *input);
    return snapshotDrawerImage(*surface);
}

void ScoreBoardDrawer::DrawTeamRow(SkCanvas* canvas, const std::string& name, const RgbaColor& background,
                                   const RgbaColor& text, int32_t score) {
    font.setSize(33);
    fillDrawerBackground(canvas, 230, 67, toSkColor(background));
    SkPaint paint;
    paint.setColor(toSkColor(text));
    drawerText(canvas, name, font, paint, 0, 15, 50, 140);
    drawerText(canvas, decimal(score), font, paint, 2, 160, 50, 60);
}

void ScoreBoardDrawer::DrawBases(SkCanvas* canvas, const std::vector<bool>& bases) {
    // Top corners of the squares for first, second and third base. Each 50 unit square turns by 45
    // degrees about that corner and reaches about 35 to either side and 71 down, so first base
    // lies right, second on top and third left.
    static const SkPoint kCorners[3] = {{78, 39}, {39, 0}, {0, 39}};
    for (size_t i = 0; i < 3; i++) {
        // A list shorter than three is accepted; the bases it lacks are drawn as empty outlines.
        const bool occupied = i < bases.size() && bases[i];
        SkPaint paint;
        paint.setAntiAlias(true);
        paint.setStrokeWidth(2);
        paint.setStyle(occupied ? SkPaint::kStrokeAndFill_Style : SkPaint::kStroke_Style);
        paint.setColor(occupied ? 0xFFFFFF00 : 0xFFFFFFFF);
        canvas->save();
        canvas->translate(kCorners[i].fX, kCorners[i].fY);
        canvas->rotate(45);
        canvas->drawRect(SkRect::MakeLTRB(0, 0, 50, 50), paint);
        canvas->restore();
    }
}

void ScoreBoardDrawer::DrawStatus(SkCanvas* canvas, const DrawerInput& input) {
    SkPaint paint;
    paint.setColor(0xFFD2D2D2);
    paint.setAntiAlias(true);
    paint.setStyle(SkPaint::kFill_Style);
    std::string label;
    // A finished match shows neither arrow, outs nor count. "Final" is drawn at the size 33 that
    // DrawTeamRow left in the shared font.
    if (input.matchFinished) {
        label = "Final";
    } else {
        // Save and restore keep the move and the turn to the arrow alone; the texts below count
        // from the block's own origin.
        canvas->save();
        canvas->translate(25, 36);
        canvas->rotate(input.homeInning ? 0 : 180);
        canvas->drawPath(makeTrianglePath(23), paint);
        canvas->restore();

        font.setSize(30);
        const std::string outs = decimal(input.outs);
        drawerText(canvas, outs + (outs == "1" ? " Out" : " Outs"), font, paint, 2, 155, 48, 110);
        drawerText(canvas, decimal(input.balls) + "-" + decimal(input.strikes), font, paint, 2, 290, 48, 50);
        label = formatOrdinal(input.inning);
    }
    drawerText(canvas, label, font, paint, 0, 50, 48, 70);
    font.setSize(15);
    drawerText(canvas, formatPlayTime(input.playTime), font, paint, 2, 341, 58, 53);
}

void ScoreBoardDrawer::DrawFooter(SkCanvas* canvas, const DrawerInput& input) {
    if (!hasFooter(input)) return;
    fillDrawerBackground(canvas, kWidth, kFooterHeight, toSkColor(input.footerBackgroundColor));
    float offset = 0;
    if (!input.footerImgPath.empty() && footerImage) {
        if (sk_sp<SkImage> frame = footerImage->GetSkiaFrame(0).first) {
            canvas->drawImage(frame, 0, 0);
            // The text starts 5 after the picture and its width shrinks by the same offset, so it
            // ends at 395 either way: a picture 100 wide gives a start of 105 and a width of 290.
            offset = static_cast<float>(frame->width());
        }
    }
    if (!input.footerText.empty()) {
        font.setSize(17);
        SkPaint paint;
        paint.setColor(toSkColor(input.footerTextColor));
        drawerText(canvas, input.footerText, font, paint, 2, offset + 5, 25, 390 - offset);
    }
}
