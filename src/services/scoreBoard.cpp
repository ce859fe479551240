/*
 * Draws a match clock above two team blocks onto one Skia surface that is kept between pictures.
 * ReadOwnSettings takes in the clock's base values, LoadResources prepares font, logos and
 * surface, and Draw works out the time and returns a snapshot. LoadResources has to succeed before
 * Draw, which uses the logos without a null check. The clock is not counted up in steps but
 * derived anew from the current time at each draw, so a late redraw causes no drift.
 */
#include "services/scoreBoard.h"

#include <cstdio>

#include "services/baseball/drawerFrame.h"
#include "utils/logger.h"
#include "utils/overlay/image.h"
#include "utils/overlay/skiaUtils.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

constexpr float kWidth = 450;
constexpr float kHeight = 83;

// Floor modulo: the wait to the next whole second also holds before 1970.
int64_t floorMod(int64_t a, int64_t m) {
    const int64_t r = a % m;
    return r < 0 ? r + m : r;
}

void fillRect(SkCanvas* canvas, const SkRect& rect, SkColor color, SkBlendMode mode) {
    SkPaint paint;
    paint.setColor(color);
    paint.setStyle(SkPaint::kFill_Style);
    paint.setBlendMode(mode);
    canvas->drawRect(rect, paint);
}

}  // namespace

ScoreBoard::ScoreBoard(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : ScoreService(id, customName, kServiceScoreBoard, cameras, zIndex,
                   {"Scoreboard", {"font"}, "teamHomeShortname", "teamGuestShortname"}) {}

ScoreBoard::~ScoreBoard() {
    // The worker reads the members; it must be gone before they are.
    Stop(true);
}

// Reads all values first and changes the members only when the returned function runs, so a
// ConfigError here leaves them untouched.
std::function<void()> ScoreBoard::ReadOwnSettings(const rapidjson::Value& config) {
    const int64_t timestamp = GetInt64(config, "baseTimeTimestamp");
    const int playTime = GetInt(config, "baseTimePlaytime");
    const bool running = GetBool(config, "timeIsRunning");
    const int period = GetInt(config, "currentPeriod");
    const int periodLength = GetInt(config, "currentPeriodLength");
    const int periodPlayTime = GetInt(config, "currentPeriodPlaytime");
    return [=, this] {
        baseTimestamp = timestamp;
        basePlayTime = playTime;
        timeIsRunning = running;
        currentPeriod = period;
        currentPeriodLength = periodLength;
        currentPeriodPlayTime = periodPlayTime;
    };
}

bool ScoreBoard::LoadResources() {
    loadDrawerFontOrFallback(fontKeys[0], drawerPackageFont("RobotoMono-Medium.ttf"), font,
                             "ScoreBoard - cannot read specified font file", "ScoreBoard - ");
    if (!LoadLogos(scaledSide(45, scale), scaledSide(43, scale), "ScoreBoard - cannot read home team logo",
                   "ScoreBoard - cannot read guest team logo")) {
        return false;
    }
    surface = makeDrawerSurface(kWidth, kHeight, scale);
    if (!surface) {
        Logger::Log("ScoreBoard - cannot allocate memory for the output image", Logger::Error);
        return false;
    }
    return true;
}

// The period's end is its start plus its length, in play time. With 2820000 ms played, 120000 of
// them in a period of 2700000, the period began at 2700000 and ends at 5400000. At 5490000 the
// result is 5400000 (90:00) and an overtime of 90000 (1:30). A stopped clock ignores nowMs.
std::pair<int64_t, int64_t> ScoreBoard::GetClockTimes(int64_t nowMs) const {
    int64_t played = basePlayTime;
    if (timeIsRunning) played = saturatingAdd(played, saturatingSub(nowMs, baseTimestamp));
    // In 64 bits: three int terms cannot overflow here.
    const int64_t periodEnd = int64_t{basePlayTime} - currentPeriodPlayTime + currentPeriodLength;
    const int64_t shown = played < periodEnd ? played : periodEnd;
    const int64_t overtime = played >= periodEnd ? saturatingSub(played, periodEnd) : 0;
    return {shown, overtime};
}

// Expects 0 or more; Draw clamps the play time for this. Part seconds are cut off and minutes do
// not roll over into hours: 65999 gives "1:05", and " 1:05" when padded.
std::string ScoreBoard::FormatClock(int64_t t, bool padMinutes) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(t / 60000));
    std::string minutes = text;
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>((t % 60000) / 1000));
    std::string seconds = text;
    if (padMinutes) StringUtils::PadLeft(minutes, 2, ' ');
    StringUtils::PadLeft(seconds, 2, '0');
    return minutes + ":" + seconds;
}

// The result lies between 1 and 1000, so a redraw loop cannot spin on a wait of 0: 12300 gives
// 700, and 12000 gives 1000.
int ScoreBoard::NextRedrawWait(int64_t nowMs) { return static_cast<int>(1000 - floorMod(nowMs, 1000)); }

std::shared_ptr<Image> ScoreBoard::Draw() {
    if (!surface) return nullptr;
    SkCanvas* canvas = surface->getCanvas();
    canvas->scale(scale, scale);

    fillRect(canvas, SkRect::MakeLTRB(0, 0, 450, 30), 0xff000000, SkBlendMode::kSrcOver);
    // The font is shared by the clock and the team blocks, so each part sets its size before
    // drawing.
    font.setSize(24);
    SkPaint text;
    text.setColor(0xffd2d2d2);
    // Both values come from one reading of the time and therefore fit together.
    auto [shown, overtime] = GetClockTimes();
    // Before the clock's start (a base time in the future) the clock shows 0:00.
    drawerText(canvas, FormatClock(shown < 0 ? 0 : shown, true), font, text, 2, 175, 25, 100);
    // Nothing is added exactly at the period's end; during the first second after it the text is
    // "+0:00".
    if (overtime > 0) {
        text.setColor(0xffffffff);
        drawerText(canvas, "+" + FormatClock(overtime, false), font, text, 1, 290, 25, 150);
    }

    // kSrc replaces the pixels of the previous picture. Blended over them, a translucent team
    // colour would grow denser with each redraw.
    fillRect(canvas, SkRect::MakeLTRB(0, 30, 225, 83), toSkColor(teams.homeBackgroundColor), SkBlendMode::kSrc);
    font.setSize(38);
    text.setColor(toSkColor(teams.homeTextColor));
    drawerText(canvas, teams.homeName, font, text, 2, 70, 70, 85);
    drawerText(canvas, std::to_string(teams.homeScore), font, text, 2, 169, 70, 50);

    fillRect(canvas, SkRect::MakeLTRB(225, 30, 450, 83), toSkColor(teams.guestBackgroundColor), SkBlendMode::kSrc);
    text.setColor(toSkColor(teams.guestTextColor));
    drawerText(canvas, teams.guestName, font, text, 2, 295, 70, 85);
    drawerText(canvas, std::to_string(teams.guestScore), font, text, 2, 231, 70, 50);

    // The scaling must not outlast the call, or the next one would multiply it: 2 would become 4.
    // The logos were requested at their scaled size, so they are placed in surface pixels.
    canvas->resetMatrix();
    const float s = scale;
    if (sk_sp<SkImage> logo = homeLogo->GetSkiaFrame(0).first) {
        // Centres the logo in the 53 unit high block. At scale 2 a logo 86 pixels high starts at
        // 60 + (106 - 86) / 2 = 70.
        canvas->drawImage(logo, 6 * s, 30 * s + (53 * s - logo->height()) / 2);
    }
    if (sk_sp<SkImage> logo = guestLogo->GetSkiaFrame(0).first) {
        canvas->drawImage(logo, surface->width() - logo->width() - 6 * s, 30 * s + (53 * s - logo->height()) / 2);
    }
    return snapshotDrawerImage(*surface);
}
