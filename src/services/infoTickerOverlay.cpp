/*
 * Draws a ticker band with an optional clock box and a text that is either paged or crawling. Run
 * calls Pass over and over; Pass fetches the source text and weather when they are due (Refresh),
 * fills in the placeholders (Build), paints the band (DrawTicker) and shows it. The page position,
 * cut lines and crawl offset carry over from one pass to the next. Pass holds textLock throughout,
 * downloads included, so SetText, SetClock and ParseConfiguration wait until it is done.
 */
#include "services/infoTickerOverlay.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>

#include "api/httpServer.h"
#include "appContext.h"
#include "services/weather/accuWeatherAPIUtils.h"
#include "utils/camera.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

// A product of configured numbers truncated toward zero, held in int range
// so that an absurd document cannot overflow it.
int truncToInt(double value) {
    // std::clamp lets NaN through, and converting NaN to int is undefined.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

// "7 °C": the reading rounded, halves away from zero.
std::string temperatureText(const CurrentConditions& conditions) {
    const double rounded = std::round(static_cast<double>(conditions.temperature));
    // An answer beyond any real temperature prints no number.
    const std::string number = std::isfinite(rounded) && std::fabs(rounded) < 1e6
                                   ? std::to_string(static_cast<int>(rounded))
                                   : std::string("-");
    return number + " \xC2\xB0" + conditions.temperatureUnit;
}

}  // namespace

InfoTickerOverlay::InfoTickerOverlay(int id, const std::string& customName, const std::vector<int>& cameras,
                                     int zIndex)
    : Service(id, customName, kServiceInfoTicker, cameras, zIndex) {}

InfoTickerOverlay::~InfoTickerOverlay() {
    // The worker reads every member; it must be gone before they are.
    Stop(true);
}

void InfoTickerOverlay::SetClock(Clock newClock) {
    // Pass reads the clock under the same lock, so it cannot be swapped in the middle of a pass.
    std::lock_guard<std::mutex> guard(textLock);
    clock = std::move(newClock);
}

// Takes no lock itself: Pass and DrawTicker call it with textLock held. This time is printed, so
// it counts from the epoch; Run paces itself by the steady clock instead.
int64_t InfoTickerOverlay::NowMs() const { return clock ? clock() : systemNowMs(); }

// ------------------------------------------------------------ configuration

bool InfoTickerOverlay::ParseConfiguration(const rapidjson::Value& config) {
    std::lock_guard<std::mutex> guard(textLock);
    std::string fontWord;
    try {
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        showClock = GetInt(config, "showClock");
        clockType = GetString(config, "clockType");
        textColor = parseColor(GetString(config, "textColor"));
        bgColor = parseColor(GetString(config, "bgColor"));
        weatherLocation = GetString(config, "weatherLocation");
        weatherLang = GetString(config, "weatherLang");
        weatherUnits = GetString(config, "weatherUnits");
        numberOfLines = GetInt(config, "numberOfLines");
        switchingTime = GetInt(config, "switchingTime");
        fontSize = GetInt(config, "fontSize");
        sourceType = GetString(config, "sourceType");
        source = GetString(config, "source");
        coordSystem = GetStringOr(config, "coordSystem", "bottom");
        posY = GetDoubleOr(config, "pos_y", 0.05);
        crawlLeft = GetBoolOr(config, "crawlLeft", false);
        crawlSpeed = GetDoubleOr(config, "crawlSpeed", 1.0);
        fontWord = GetString(config, "font");
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid InfoTicker service configuration: ") + error.what(), Logger::Error);
        return false;
    }

    // An empty word keeps the font of an earlier configuration. The classic face is loaded when
    // there is none or when the named one failed to load.
    if (!fontWord.empty()) {
        font = CairoUtils::LoadFont(FontPath(fontWord));
    }
    if (!font) {
        font = CairoUtils::LoadFont(FontPath("classic"));
    }

    // Zero times make the next pass fetch and build again, and page 0 is needed for that because
    // Pass looks for new text only there. The old lines may stay until then: Refresh clears them.
    lastRefresh = 0;
    lastBuild = 0;
    pageStart = 0;
    crawlOffset = 0.0;
    crawlTextWidth = 0;
    // Sizes in pixels derived from the font and picture. Font size 40 gives a line height of 48, a
    // top padding of 6 and a bottom padding of 12; width 1920 gives a margin of 38.
    lineHeight = truncToInt(fontSize * 1.2);
    margin = truncToInt(width * 0.02);
    // Doubled in 64 bits first, as twice a large int would overflow.
    doubleMargin = clampToInt(2 * int64_t{margin});
    topPadding = truncToInt(fontSize * 0.15);
    bottomPadding = truncToInt(fontSize * 0.3);
    textGap = fontSize;
    doubleTextGap = clampToInt(2 * int64_t{fontSize});
    return true;
}

// ------------------------------------------------------------- HTTP updates

std::string InfoTickerOverlay::SetText(const HttpRequestState& state) {
    // The source type is read under the lock too: the configuration may be
    // replaced on the main loop at the same time.
    std::lock_guard<std::mutex> guard(textLock);
    if (sourceType != "text") {
        return "Source type has to be text";
    }
    source = state.GetMethod() == "GET" ? state.GetArgument("text") : state.GetBody();
    // The worker cannot start a pass before textLock is released, so it also sees the two resets
    // below, whatever the moment it wakes.
    SetWake();
    lastRefresh = 0;
    pageStart = 0;
    // An empty string means the text was accepted; a refusal returns its message.
    return {};
}

// ------------------------------------------------------------------ worker

void InfoTickerOverlay::Refresh(int64_t nowSeconds) {
    ClearLines();
    // Set before the download, so a source that fails is tried again after the normal interval and
    // not on every pass.
    lastRefresh = nowSeconds;
    if (sourceType == "text") {
        rawText = source;
    } else if (sourceType == "url") {
        // A page larger than any ticker text is refused whole; the last text stays.
        // A stop aborts it: removing the ticker does not wait for a slow page.
        auto response = HttpManager::Get(source, "", 10, HttpManager::AbortWhenSet(StopFlag()), kMaxSourceBytes);
        if (response && response->curlCode == 0) {
            rawText = response->body;
        }
    } else {
        Logger::Log("InfoTicker: unknown source type", Logger::Error);
    }
    if (IsStopRequested()) return;
    if (!weatherLocation.empty() && !weatherLang.empty() && !weatherUnits.empty()) {
        FetchWeather();
    }
}

// Makes up to two requests, and only for placeholders found in the raw text: #temperature needs
// the current conditions, the other three the one-day forecast. The results stay in members until
// a later answer replaces them.
void InfoTickerOverlay::FetchWeather() {
    const bool wantsCurrent = rawText.find("#temperature") != std::string::npos;
    const bool wantsForecast = rawText.find("#sunrise") != std::string::npos ||
                               rawText.find("#sunset") != std::string::npos ||
                               rawText.find("#weathertext") != std::string::npos;
    if (!wantsCurrent && !wantsForecast) return;

    AppContext& context = getAppContext();
    std::string serverUrl;
    if (context.paramsManager) {
        auto params = context.paramsManager->GetWatchedParams();
        serverUrl = params["ServerURL"];
    }
    const std::string serial = context.camera ? context.camera->GetSerialNumber() : std::string();
    StringUtils::ToLower(weatherUnits);
    using AccuWeatherAPIUtils::Units;
    // Every word other than "metric" counts as imperial.
    const Units units = weatherUnits == "metric" ? Units::Metric : Units::Imperial;
    const std::string cacheId = std::to_string(GetId());

    // Each answer is read into a copy: a malformed or partial one leaves the
    // last good reading in use.
    if (wantsCurrent) {
        const std::string body = AccuWeatherAPIUtils::WeatherRequest(
            AccuWeatherAPIUtils::Current, serverUrl, serial, weatherLocation, weatherLang, units, cacheId,
            StopFlag());
        // A stop aborts the request; nothing to report then.
        if (IsStopRequested()) return;
        CurrentConditions reading = currentConditions;
        if (parseCurrentConditions(reading, body, units)) {
            currentConditions = reading;
        } else {
            Logger::Log("InfoTicker: invalid current conditions response: " + HttpManager::BodyForLog(body),
                        Logger::Error);
        }
    }
    if (wantsForecast) {
        const std::string body = AccuWeatherAPIUtils::WeatherRequest(
            AccuWeatherAPIUtils::OneDay, serverUrl, serial, weatherLocation, weatherLang, units, cacheId,
            StopFlag());
        if (IsStopRequested()) return;
        Forecast reading;
        if (parseDailyForecasts(reading, body, units, 1)) {
            forecast = reading;
        } else {
            Logger::Log("InfoTicker: invalid forecast response: " + HttpManager::BodyForLog(body), Logger::Error);
        }
    }
}

// Starts from rawText each time, not from the last result, so the placeholders are still there to
// be filled with new values.
void InfoTickerOverlay::Build(int64_t nowSeconds) {
    // localtime_r alone keeps the zone it read first; tzset picks up a zone
    // changed on the camera since.
    tzset();
    lastBuild = nowSeconds;
    const std::string previous = std::move(displayText);
    displayText = rawText;
    const std::time_t now = static_cast<std::time_t>(nowSeconds);
    const bool clock24 = clockType == "24h";
    // Longer placeholders first, so "#time" and "#date" do not eat them.
    const struct {
        const char* placeholder;
        std::function<std::string()> text;
    } timeAndDate[] = {
        {"#timesec", [&] { return formatTime(now, clock24, true); }},
        {"#time12", [&] { return formatTime(now, false, false); }},
        {"#time24", [&] { return formatTime(now, true, false); }},
        {"#dateuk", [&] { return formatDate(now, 1); }},
        {"#time", [&] { return formatTime(now, clock24, false); }},
        {"#dateus", [&] { return formatDate(now, 2); }},
        {"#date", [&] { return formatDate(now, 0); }},
    };
    for (const auto& entry : timeAndDate) {
        // The text is formatted only for a placeholder that occurs.
        if (displayText.find(entry.placeholder) == std::string::npos) continue;
        displayText = StringUtils::ReplaceAll(displayText, entry.placeholder, entry.text());
        // A new time or date can change the widths, so the lines are cut and the crawl text
        // measured again.
        ClearLines();
    }
    if (displayText.find("#temperature") != std::string::npos) {
        displayText = StringUtils::ReplaceAll(displayText, "#temperature", temperatureText(currentConditions));
    }
    // Until a forecast has been read there is no day 0 to index, and #sunrise and #sunset stay in
    // the text as written.
    if (!forecast.days.empty()) {
        const auto sunTime = [&](int epoch) {
            // Epoch 0 stands for a time not known and prints a dash, not a time of day in 1970.
            return epoch == 0 ? std::string("-") : formatTime(static_cast<std::time_t>(epoch), clock24, false);
        };
        if (displayText.find("#sunrise") != std::string::npos) {
            displayText = StringUtils::ReplaceAll(displayText, "#sunrise", sunTime(forecast.days[0].sunRise));
        }
        if (displayText.find("#sunset") != std::string::npos) {
            displayText = StringUtils::ReplaceAll(displayText, "#sunset", sunTime(forecast.days[0].sunSet));
        }
    }
    if (displayText.find("#weathertext") != std::string::npos) {
        displayText = StringUtils::ReplaceAll(displayText, "#weathertext", forecast.headline);
    }
    // The lines are cut from the text shown: a text refreshed in an earlier
    // pass than this build would otherwise keep the old lines until the next
    // refresh a minute later.
    if (displayText != previous) {
        ClearLines();
    }
}

// Top row of the band in pixels. With height 1080, posY 0.05 and a band 66 high, anchor 7 measures
// from the bottom: 1080 - 54 - 66 = 960. Every other anchor measures from the top and gives 54.
int InfoTickerOverlay::BandTop(int imageHeight) const {
    if (anchorFromName(coordSystem) == 7) {
        return truncToInt(height - height * posY - imageHeight);
    }
    return truncToInt(height * posY);
}

void InfoTickerOverlay::BandPosition(int imageHeight, double& x, double& y) const {
    x = normalizePosition(margin, width, true);
    // With a height of 1 the division by height - 1 below would be by zero.
    if (height <= 1) {
        y = -1.0;
        return;
    }
    // Maps rows 0 to height - 1 onto -1 to 1: row 960 of 1080 becomes about 0.779.
    y = BandTop(imageHeight) / static_cast<double>(height - 1) * 2.0 - 1.0;
    y = std::max(y, -1.0);
    // Keeps the lower edge inside the picture: a band 66 high in 1080 may start at 948 / 1080,
    // about 0.878, at most. Applied last, so this limit wins over -1 when the band is taller than
    // the picture.
    y = std::min(y, (height - 2.0 * imageHeight) / height);
}

int InfoTickerOverlay::Pass() {
    std::lock_guard<std::mutex> guard(textLock);
    const int64_t nowMs = NowMs();
    // Rounds down for times before the epoch too: -1 ms belongs to second -1, where a plain
    // division would give 0.
    const int64_t nowSeconds = nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000;
    // New text is taken in only at the first page, so a text of several pages is not swapped
    // halfway through. When crawling pageStart stays 0, and every pass checks.
    if (pageStart == 0) {
        ClearWake();
        // Both sides are whole seconds, so this is true once kRefreshSeconds or more have gone by.
        if (nowSeconds - lastRefresh > kRefreshSeconds - 1) {
            Refresh(nowSeconds);
            // Stopped while fetching: nothing more to show.
            if (IsStopRequested()) return 0;
        }
        // At most one build a second while there is text; crawling passes can come much more often
        // than that.
        if (displayText.empty() || nowSeconds > lastBuild) {
            Build(nowSeconds);
        }
    }
    // Also moves on to the next page or crawl step, so it must run just once per pass.
    cairo_surface_t* surface = DrawTicker(displayText);
    if (!surface) {
        Logger::Log("InfoTicker: create image error", Logger::Error);
    } else {
        auto image = std::make_shared<Image>();
        image->SetCairoSurface(surface);
        double x = 0.0, y = 0.0;
        BandPosition(image->GetHeight(), x, y);
        ShowImage(image, width, height, x, y);
    }
    // The time until the next pass: a fixed step for the crawl, otherwise the seconds a page stays
    // up.
    return crawlLeft ? kCrawlPeriodMs : clampToInt(int64_t{switchingTime} * 1000);
}

void InfoTickerOverlay::Run() {
    while (!IsStopRequested()) {
        const int64_t start = steadyNowMs();
        const int period = Pass();
        // The pass's own time is taken off the period: 5000 ms less a pass of 1200 leaves 3800. A
        // pass longer than its period still leaves a pause of 10 ms, in which textLock is free for
        // other threads.
        const int64_t wait = std::max<int64_t>(int64_t{period} - (steadyNowMs() - start), 10);
        WaitFor(clampToInt(wait));
    }
}

// ------------------------------------------------------------------ drawing

void InfoTickerOverlay::ClearLines() {
    lines.clear();
    // The width belongs to the crawl line just dropped; 0 means not measured yet.
    crawlTextWidth = 0;
}

// Paints the band and returns a surface that the caller then holds, or null when the size is
// unusable or cairo fails. The page or crawl state is advanced for the next call.
cairo_surface_t* InfoTickerOverlay::DrawTicker(const std::string& text) {
    const int64_t bandWidth = int64_t{width} - doubleMargin;
    const int64_t bandHeight = int64_t{topPadding} + int64_t{numberOfLines} * lineHeight + bottomPadding;
    // Checked in 64 bits before the sizes are narrowed to int, so large configured numbers end
    // here and do not wrap.
    if (bandWidth <= 0 || bandHeight <= 0 || bandWidth > CairoUtils::kMaxSurfaceSide ||
        bandHeight > CairoUtils::kMaxSurfaceSide) {
        return nullptr;
    }
    const int bandW = static_cast<int>(bandWidth);
    const int bandH = static_cast<int>(bandHeight);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bandW, bandH);
    // cairo returns an object even on failure, so the status tells, not the pointer, and that
    // object has to be released too.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    // No text is drawn without the service's own face.
    cairo_font_face_t* face = font ? font->fontFace : nullptr;
    const bool clock24 = clockType == "24h";
    const int rows = numberOfLines;

    int clockWidth = 0;
    if (showClock != 0) {
        if (face) cairo_set_font_face(cr, face);
        cairo_set_font_size(cr, fontSize);
        cairo_text_extents_t extents;
        // Measured on a fixed sample, not on the current time, so the box keeps its width while
        // the digits change.
        cairo_text_extents(cr, clock24 ? "00:00" : "00:00 AM", &extents);
        clockWidth = clampToInt(int64_t{truncToInt(extents.width)} + doubleTextGap);
        cairo_rectangle(cr, 0, 0, clockWidth, bandH);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_fill(cr);
        if (face) {
            const int64_t nowMs = NowMs();
            const std::time_t now = static_cast<std::time_t>(nowMs >= 0 ? nowMs / 1000 : (nowMs - 999) / 1000);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            // Centers one line in the rows: with 3 rows, line height 48 and top padding 6 it is 6
            // + 72 - 24 = 54, the top of the middle row.
            const int y = clampToInt(int64_t{topPadding} + int64_t{lineHeight} * rows / 2 - lineHeight / 2);
            CairoUtils::DrawTextFitted(cr, formatTime(now, clock24, false), 0, y, clockWidth, fontSize, 2, 0);
        }
    }
    clockBoxWidth = clockWidth;
    const int64_t areaWidth = bandWidth - clockWidth;  // c: the text area beside the clock
    cairo_rectangle(cr, clockWidth, 0, static_cast<double>(areaWidth), bandH);
    cairo_set_source_rgba(cr, bgColor.r, bgColor.g, bgColor.b, bgColor.a);
    cairo_fill(cr);

    // The text keeps a gap on both sides. A band of 1844 with a clock box of 180 leaves an area of
    // 1664; with gaps of 40 the line box is 1584 wide and starts at 220.
    const int64_t lineBox = areaWidth - doubleTextGap;
    const int64_t lineX = int64_t{clockWidth} + textGap;
    if (face && !crawlLeft) {
        cairo_set_font_face(cr, face);
        cairo_set_font_size(cr, fontSize);
        cairo_set_source_rgba(cr, textColor.r, textColor.g, textColor.b, textColor.a);
        // Wrapped once and kept for the following pages, since pageStart is an index into these
        // lines.
        if (lines.empty()) {
            CairoUtils::WrapText(lines, cr, text, clampToInt(lineBox));
        }
        const int64_t count = static_cast<int64_t>(lines.size());
        // Slots past the last line stay empty: the loop stops at the text's end.
        for (int64_t i = 0; i < rows && pageStart + i < count; ++i) {
            CairoUtils::DrawTextFitted(cr, lines[static_cast<size_t>(pageStart + i)], clampToInt(lineX),
                                       clampToInt(int64_t{topPadding} + int64_t{lineHeight} * i), clampToInt(lineBox),
                                       fontSize, 0, 0);
        }
        // Five lines on two rows start at 0, 2, 4 and then 0 again; that return to 0 lets Pass
        // take in new text. Without the test on rows a negative count would move the start below
        // zero.
        pageStart = pageStart + rows < count && rows > 0 ? pageStart + rows : 0;
    } else if (face) {
        if (lines.empty()) {
            // The crawl is a single line, so line breaks become spaces. The UTF-8 is made valid
            // because cairo puts a context into an error state on a malformed string.
            lines.push_back(StringUtils::ValidUtf8(StringUtils::ReplaceChar(text, '\n', " ")));
        }
        const int64_t stripHeight = int64_t{lineHeight} + bottomPadding;
        cairo_surface_t* strip = nullptr;
        if (lineBox > 0 && stripHeight > 0 && lineBox <= CairoUtils::kMaxSurfaceSide &&
            stripHeight <= CairoUtils::kMaxSurfaceSide) {
            // The text is drawn on a surface of its own, as wide as the line box, so its ends are
            // cut there and do not run over the clock or the gaps.
            strip = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(lineBox),
                                               static_cast<int>(stripHeight));
        }
        if (strip && cairo_surface_status(strip) == CAIRO_STATUS_SUCCESS) {
            cairo_t* sc = cairo_create(strip);
            cairo_set_font_face(sc, face);
            cairo_set_font_size(sc, fontSize);
            cairo_set_source_rgba(sc, textColor.r, textColor.g, textColor.b, textColor.a);
            if (crawlTextWidth == 0) {
                // Measured once per crawl line, with the face it is drawn in.
                cairo_text_extents_t extents;
                cairo_text_extents(sc, lines[0].c_str(), &extents);
                crawlTextWidth = truncToInt(extents.width);
            }
            // At offset 0 the text starts just past the right edge; a growing offset moves it to
            // the left.
            cairo_move_to(sc, static_cast<double>(lineBox) - crawlOffset, lineHeight);
            cairo_show_text(sc, lines[0].c_str());
            cairo_destroy(sc);
            cairo_surface_flush(strip);
            cairo_set_source_surface(cr, strip, static_cast<double>(lineX), 0);
            cairo_paint(cr);
        }
        if (strip) cairo_surface_destroy(strip);
        // The step grows with the text area: 1664 pixels at speed 1.0 give 1.664 pixels a pass.
        crawlOffset += static_cast<double>(areaWidth) / 1000.0 * crawlSpeed;
        // By then the text has left on the left side: a text 500 wide in a box of 1584 starts over
        // at an offset of 2084.
        if (crawlOffset >= static_cast<double>(crawlTextWidth) + static_cast<double>(lineBox)) {
            crawlOffset = 0.0;
        }
    }
    cairo_surface_flush(surface);
    cairo_destroy(cr);
    return surface;
}
