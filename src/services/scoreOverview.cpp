/*
 * Paints a wide match banner with two name bars, a two-coloured middle disc for the score, an
 * optional description and a white circle for each logo. LoadResources prepares two fonts, the
 * logos and a surface that Draw reuses for each picture, so it has to succeed first. Draw relies
 * on painting order: the discs cover the inner and outer ends of the bars, and the logos come
 * last. The layout is mirrored about x = 770, half the width.
 */
#include "services/scoreOverview.h"

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"

using namespace ServiceConfig;

namespace {

constexpr float kWidth = 1540;
constexpr float kHeight = 245;

SkPaint fillPaint(SkColor color, SkBlendMode mode) {
    SkPaint paint;
    paint.setColor(color);
    paint.setStyle(SkPaint::kFill_Style);
    paint.setBlendMode(mode);
    return paint;
}

void drawBoxed(SkCanvas* canvas, const std::string& text, const SkFont& font, const SkPaint& paint,
               const SkRect& box) {
    SkiaUtils::DrawTextInBox(canvas, text, SkTextEncoding::kUTF8, font, paint, 2, box);
}

}  // namespace

ScoreOverview::ScoreOverview(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : ScoreService(id, customName, kServiceScoreOverview, cameras, zIndex,
                   {"ScoreOverview", {"textFont", "scoreFont"}, "teamHomeName", "teamGuestName"}) {}

ScoreOverview::~ScoreOverview() {
    // The worker reads the members; it must be gone before they are.
    Stop(true);
}

std::function<void()> ScoreOverview::ReadOwnSettings(const rapidjson::Value& config) {
    const bool visible = GetBool(config, "scoreVisible");
    std::string label = configText(config, "description");
    // The function keeps its own copy of the text, so it does not depend on the configuration
    // still existing when it runs.
    return [this, visible, label = std::move(label)] {
        scoreVisible = visible;
        description = label;
    };
}

bool ScoreOverview::LoadResources() {
    // The index has to match the order of the font keys in the constructor: 0 is the text font, 1
    // the score font.
    loadDrawerFontOrFallback(fontKeys[1], drawerPackageFont("Play-Bold.ttf"), scoreFont,
                             "ScoreOverview - cannot read specified score font file", "ScoreOverview - ");
    loadDrawerFontOrFallback(fontKeys[0], drawerDefaultFont(), textFont,
                             "ScoreOverview - cannot read specified text font file", "ScoreOverview - ");
    // A square of 135 has a diagonal of about 191, so even a full square logo fits the white
    // circle of 194.
    const int logoSide = scaledSide(135, scale);
    if (!LoadLogos(logoSide, logoSide, "ScoreOverview - cannot read home team logo",
                   "ScoreOverview - cannot read guest team logo")) {
        return false;
    }
    surface = makeDrawerSurface(kWidth, kHeight, scale);
    if (!surface) {
        Logger::Log("ScoreOverview - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

std::shared_ptr<Image> ScoreOverview::Draw() {
    if (!surface) return nullptr;
    SkCanvas* canvas = surface->getCanvas();
    // Undone by resetMatrix below; otherwise the scale would multiply from one picture to the next
    // on the reused surface.
    canvas->scale(scale, scale);
    const SkPaint homePaint = fillPaint(toSkColor(teams.homeBackgroundColor), SkBlendMode::kSrc);
    const SkPaint guestPaint = fillPaint(toSkColor(teams.guestBackgroundColor), SkBlendMode::kSrc);
    SkPaint text;

    // The bar runs 14 units under the logo circle, which ends at 194, and 14 under the middle
    // disc, which starts at 673. The name's box from 204 to 663 stays clear of both.
    canvas->drawRect(SkRect::MakeLTRB(180, 103, 687, 193), homePaint);
    textFont.setSize(52);
    text.setColor(toSkColor(teams.homeTextColor));
    drawerText(canvas, teams.homeName, textFont, text, 2, 204, 165, 459);
    canvas->drawRect(SkRect::MakeLTRB(853, 103, 1360, 193), guestPaint);
    text.setColor(toSkColor(teams.guestTextColor));
    drawerText(canvas, teams.guestName, textFont, text, 2, 877, 165, 459);

    // The middle disc: guest colour on its left half, home colour on its right.
    const SkRect disc = SkRect::MakeLTRB(673, 51, 867, 245);
    SkPath left;
    // Skia's angles run clockwise from the right, so 90 is the bottom and a sweep of 180 passes
    // the left side to the top. Closing the path draws the straight edge down the middle.
    left.arcTo(disc, 90, 180, true);
    left.close();
    canvas->drawPath(left, guestPaint);
    SkPath right;
    right.arcTo(disc, 270, 180, true);
    right.close();
    canvas->drawPath(right, homePaint);

    text.setColor(0xffffffff);
    // The fitted fonts below are separate objects, so scoreFont stays at this size and each
    // picture starts its fit from 82 again.
    scoreFont.setSize(82);
    if (scoreVisible) {
        const std::string home = std::to_string(teams.homeScore), guest = std::to_string(teams.guestScore);
        // Both numbers at one size: the guest's fit starts from the home's.
        const SkFont homeFit = SkiaUtils::FitFontToWidth(home, SkTextEncoding::kUTF8, scoreFont, 65).second;
        const SkFont both = SkiaUtils::FitFontToWidth(guest, SkTextEncoding::kUTF8, homeFit, 65).second;
        drawBoxed(canvas, home, both, text, SkRect::MakeLTRB(690, 107, 755, 189));
        // The colon's box is centred on 770, with a gap of 5 units to the 65 wide number boxes on
        // both sides.
        drawBoxed(canvas, ":", both, text, SkRect::MakeLTRB(760, 107, 780, 189));
        drawBoxed(canvas, guest, both, text, SkRect::MakeLTRB(785, 107, 850, 189));
    } else {
        drawerText(canvas, "VS", scoreFont, text, 2, 690, 177, 150);
    }

    if (!description.empty()) {
        // Set before measuring, because the box is sized from the text. The next picture sets the
        // size back to 52 for the names.
        textFont.setSize(27);
        const float w = textFont.measureText(description.data(), description.size(), SkTextEncoding::kUTF8);
        // The box adds 20 units on each side of the text and is centred on 770: a text 160 wide
        // gives a box from 670 to 870.
        const float left = 770 - (w + 40) / 2;
        canvas->drawRect(SkRect::MakeLTRB(left, 0, left + w + 40, 43), homePaint);
        drawerText(canvas, description, textFont, text, 2, left, 32, w + 40);
    }

    // Drawn after the bars so that the circles cover their outer ends.
    const SkPaint white = fillPaint(0xffffffff, SkBlendMode::kSrcOver);
    canvas->drawCircle(97, 148, 97, white);
    canvas->drawCircle(1443, 148, 97, white);

    // The logos were loaded at their scaled size, so from here on coordinates are surface pixels
    // and are multiplied by the scale by hand.
    canvas->resetMatrix();
    const float s = scale;
    const float d = 194 * s;
    if (sk_sp<SkImage> logo = homeLogo->GetSkiaFrame(0).first) {
        // Centres the logo in the square around its circle. At scale 1 a logo of 135 by 135 lands
        // at 29.5 and 80.5.
        canvas->drawImage(logo, (d - logo->width()) / 2, 51 * s + (d - logo->height()) / 2);
    }
    if (sk_sp<SkImage> logo = guestLogo->GetSkiaFrame(0).first) {
        // 1346 is the left edge of the guest circle, its centre 1443 less the radius 97.
        canvas->drawImage(logo, 1346 * s + (d - logo->width()) / 2, 51 * s + (d - logo->height()) / 2);
    }
    return snapshotDrawerImage(*surface);
}
