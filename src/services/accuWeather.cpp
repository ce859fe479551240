/*
 * Fetches weather data for one location and shows it as a panel on the camera overlay.
 * ParseConfiguration fills the members from the service's JSON, Prepare turns them into a layout,
 * a unit system and a normalized position, and Pass requests, parses, draws and shows one panel.
 * Run ties the last two together: Prepare once, then Pass until a stop is requested. Pass uses the
 * layout without a check, so it may only follow a Prepare that returned true.
 */
#include "services/accuWeather.h"

#include <algorithm>
#include <ctime>

#include "appContext.h"
#include "services/serviceConfig.h"
#include "services/weather/accuWeatherLayouts.h"
#include "services/weather/dictionary.h"
#include "utils/camera.h"
#include "utils/httpManager.h"
#include "utils/logger.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/paramsManager.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

// The dictionary object is made here and kept for the life of the service: ParseConfiguration
// loads the language into it and Prepare hands the same object to the layout.
AccuWeather::AccuWeather(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex)
    : Service(id, customName, kServiceAccuWeather, cameras, zIndex), dictionary(std::make_shared<Dictionary>()) {}

AccuWeather::~AccuWeather() {
    // The worker reads every member; it must be gone before they are.
    Stop(true);
}

// Values go straight into the members, so a ConfigError halfway leaves the fields read before it
// already changed; the fonts and the dictionary are then untouched.
bool AccuWeather::ParseConfiguration(const rapidjson::Value& config) {
    AppContext& context = getAppContext();
    serialNumber = context.camera ? context.camera->GetSerialNumber() : std::string();
    std::string fontWord;
    try {
        location = GetString(config, "location");
        locationName = GetString(config, "locationName");
        title = GetString(config, "title");
        clockType = GetString(config, "clockType");
        lang = GetString(config, "lang");
        units = GetStringOr(config, "units", "");
        if (units.empty()) units = "metric";
        bgStartColor = GetString(config, "bgStartColor");
        bgEndColor = GetString(config, "bgEndColor");
        pos_x = GetInt(config, "pos_x");
        pos_y = GetInt(config, "pos_y");
        width = GetInt(config, "width");
        height = GetInt(config, "height");
        anchor = anchorFromName(GetString(config, "coordSystem"));
        layoutName = GetString(config, "layout");
        scale = GetDouble(config, "scale");
        fontWord = GetString(config, "font");
    } catch (const ConfigError& error) {
        Logger::Log(std::string("Invalid AccuWeather service configuration: ") + error.what(), Logger::Error);
        return false;
    }

    const std::string lightPath = RootPath::ToolsDir() + "fonts/OpenSans-Light.ttf";
    // "classic" pairs two different files, a main and a light one; any other font name serves as
    // both. An empty name loads nothing here and leaves the choice to the check below.
    if (fontWord == "classic") {
        mainFont = CairoUtils::LoadFont(FontPath("classic"));
        lightFont = CairoUtils::LoadFont(lightPath);
    } else if (!fontWord.empty()) {
        mainFont = CairoUtils::LoadFont(FontPath(fontWord));
        lightFont = mainFont;
    }
    // If either font is missing both are replaced, so a panel does not mix a configured font with
    // a classic one.
    if (!mainFont || !lightFont) {
        mainFont = CairoUtils::LoadFont(FontPath("classic"));
        lightFont = CairoUtils::LoadFont(lightPath);
    }
    dictionary->Load(lang);
    return true;
}

// Everything made here stays fixed for the whole run: a changed ServerURL, for instance, is picked
// up only by the next Prepare. False ends the worker before its first pass.
bool AccuWeather::Prepare() {
    if (location.empty()) {
        Logger::Log("Location key is empty", Logger::Error);
        return false;
    }
    AppContext& context = getAppContext();
    serverUrl.clear();
    if (context.paramsManager) {
        auto params = context.paramsManager->GetWatchedParams();
        serverUrl = params["ServerURL"];
    }
    // Lower case first, so "Metric" and "METRIC" match below. Whatever is not "metric" then counts
    // as imperial.
    StringUtils::ToLower(units);

    WeatherLayoutSettings settings;
    settings.placeName = title.empty() ? locationName : title;
    settings.clockType = clockType;
    requestUnits = units == "metric" ? AccuWeatherAPIUtils::Units::Metric : AccuWeatherAPIUtils::Units::Imperial;
    settings.units = requestUnits;
    settings.bgStartColor = parseColor(bgStartColor);
    settings.bgEndColor = parseColor(bgEndColor);
    settings.scale = scale;
    settings.dictionary = dictionary;
    settings.lightFont = lightFont;
    settings.mainFont = mainFont;
    layout = createWeatherLayout(layoutName, settings);
    if (!layout) {
        Logger::Log("Cannot create weather layout", Logger::Error);
        return false;
    }
    // The anchor calculation needs the panel's size, so the layout must exist before this point.
    const auto [w, h] = layout->GetSize();
    const auto [x, y] = computeAnchorPosition(anchor, pos_x, pos_y, clampToInt(w), clampToInt(h), width, height);
    xn = normalizePosition(x, width, false);
    yn = normalizePosition(y, height, false);
    return true;
}

// A failed request, parse or drawing returns the full kPassMs without calling ShowImage, so the
// next try comes a minute later.
int AccuWeather::Pass() {
    ClearWake();
    const int64_t start = steadyNowMs();
    // Local times follow a time zone changed on the camera since the last pass.
    tzset();
    // The layout decides what is fetched. A part it does not ask for reaches Draw as a
    // default-constructed object.
    const unsigned flags = layout->GetDataFlags();
    const AccuWeatherAPIUtils::Units units = requestUnits;
    const std::string cacheId = std::to_string(GetId());
    CurrentConditions conditions;
    Forecast forecast;
    if (flags & AccuWeatherAPIUtils::Current) {
        const std::string body = AccuWeatherAPIUtils::WeatherRequest(
            AccuWeatherAPIUtils::Current, serverUrl, serialNumber, location, lang, units, cacheId, StopFlag());
        // A stop aborts the request; nothing to report then.
        if (IsStopRequested()) return kPassMs;
        if (!parseCurrentConditions(conditions, body, units)) {
            Logger::Log("AccuWeather invalid current conditions response: " + HttpManager::BodyForLog(body),
                        Logger::Error);
            return kPassMs;
        }
    }
    if (flags & (AccuWeatherAPIUtils::OneDay | AccuWeatherAPIUtils::FiveDays)) {
        // Five days win when both forecast flags are set, so one request is enough; the parser is
        // told to expect the matching 5 or 1 days.
        const bool five = flags & AccuWeatherAPIUtils::FiveDays;
        const auto kind = five ? AccuWeatherAPIUtils::FiveDays : AccuWeatherAPIUtils::OneDay;
        const std::string body = AccuWeatherAPIUtils::WeatherRequest(kind, serverUrl, serialNumber, location, lang,
                                                                     units, cacheId, StopFlag());
        if (IsStopRequested()) return kPassMs;
        if (!parseDailyForecasts(forecast, body, units, five ? 5 : 1)) {
            Logger::Log("AccuWeather invalid forecast response: " + HttpManager::BodyForLog(body), Logger::Error);
            return kPassMs;
        }
    }
    cairo_surface_t* surface = layout->Draw(conditions, forecast);
    if (!surface) {
        Logger::Log("Create image error", Logger::Error);
        return kPassMs;
    }
    auto image = std::make_shared<Image>();
    image->SetCairoSurface(surface);
    ShowImage(image, width, height, xn, yn);
    const int64_t elapsed = steadyNowMs() - start;
    Logger::Log("Elapsed time: " + std::to_string(elapsed) + " ms", Logger::Debug);
    // Subtracting the work keeps the starts a minute apart: 1500 ms of work gives a wait of 58500.
    // The cap stops the result from going negative, so a pass of 75000 ms gives 0 and Run begins
    // the next one at once.
    return static_cast<int>(kPassMs - std::min<int64_t>(elapsed, kPassMs));
}

void AccuWeather::Run() {
    if (!Prepare()) return;
    while (!IsStopRequested()) {
        const int wait = Pass();
        if (wait > 0) WaitFor(wait);
    }
}
