#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/serviceConfig.h"
#include "services/weather/weatherData.h"

class HttpRequestState;
class Image;
namespace CairoUtils {
struct FontData;
}

// A text band across the frame: pages of wrapped lines that switch every
// switchingTime seconds, or one line crawling from right to left (25 pictures
// a second), with an optional clock box at its left end. The text comes from
// the configuration, from "/infoticker.cgi" or from a URL fetched at most once
// a minute; time, date and weather placeholders in it are filled in.
//
// Threads: the worker (Run), the main loop (ParseConfiguration, while the
// worker is stopped) and HTTP threads (SetText). `textLock` serialises them:
// the worker holds it for a whole pass, fetches included.
class InfoTickerOverlay : public Service {
public:
    // Milliseconds since the Unix epoch, system clock. Replaceable in tests.
    using Clock = std::function<int64_t()>;

    // Longest text taken from the URL source.
    static constexpr size_t kMaxSourceBytes = 256 * 1024;
    // Seconds between two refreshes of the text and the weather.
    static constexpr int kRefreshSeconds = 60;
    // Milliseconds of one crawl picture.
    static constexpr int kCrawlPeriodMs = 40;

    InfoTickerOverlay(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~InfoTickerOverlay() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // "/infoticker.cgi": "" on success, else the error text the route puts
    // behind "HttpServer: Error - ".
    std::string SetText(const HttpRequestState& state);

    // One band picture (ARGB32, owned by the caller); advances the page or the
    // crawl. Null when no picture of the configured size can be made.
    cairo_surface_t* DrawTicker(const std::string& text);
    void ClearLines();

    // One worker pass without the wait: refresh, build, draw and show. Returns
    // the time the worker waits after it, in milliseconds, before subtracting
    // what the pass took.
    int Pass();

    void SetClock(Clock clock);

    // Read access for tests (take no lock: call while the worker is stopped).
    const std::string& GetDisplayText() const { return displayText; }
    const std::string& GetRawText() const { return rawText; }
    const std::vector<std::string>& GetLines() const { return lines; }
    int64_t GetPageStart() const { return pageStart; }
    double GetCrawlOffset() const { return crawlOffset; }
    int GetCrawlTextWidth() const { return crawlTextWidth; }
    int GetClockBoxWidth() const { return clockBoxWidth; }
    const std::string& GetSource() const { return source; }
    const std::string& GetCoordSystem() const { return coordSystem; }
    double GetPosY() const { return posY; }
    bool GetCrawlLeft() const { return crawlLeft; }
    double GetCrawlSpeed() const { return crawlSpeed; }
    int GetMargin() const { return margin; }
    const CurrentConditions& GetCurrentConditions() const { return currentConditions; }
    const Forecast& GetForecast() const { return forecast; }
    // Pixel top of a band of `imageHeight` in the frame, and the normalised
    // position handed to the camera.
    int BandTop(int imageHeight) const;
    void BandPosition(int imageHeight, double& x, double& y) const;

private:
    int64_t NowMs() const;
    void Refresh(int64_t nowSeconds);
    void FetchWeather();
    void Build(int64_t nowSeconds);

    std::string coordSystem = "bottom";
    double posY = 0.05;
    int width = 0;   // frame size, pixels
    int height = 0;
    int showClock = 0;
    std::string clockType;
    RgbaColor textColor;
    RgbaColor bgColor;
    std::string weatherLocation;  // location key of the weather service
    std::string weatherLang;
    std::string weatherUnits;
    int numberOfLines = 0;
    int switchingTime = 0;  // seconds per page
    bool crawlLeft = false;
    double crawlSpeed = 1.0;  // factor: 1 crosses the text area in 40 s
    int fontSize = 0;         // pixels
    std::string sourceType;   // "text" or "url"
    std::string source;

    std::mutex textLock;
    std::string rawText;
    std::string displayText;
    int64_t lastRefresh = 0;  // seconds since the epoch; 0: never
    int64_t lastBuild = 0;
    CurrentConditions currentConditions;
    Forecast forecast;
    std::vector<std::string> lines;
    int crawlTextWidth = 0;  // pixels; 0: not measured
    int64_t pageStart = 0;
    double crawlOffset = 0.0;  // pixels moved
    int clockBoxWidth = 0;     // of the last picture
    std::shared_ptr<CairoUtils::FontData> font;
    int lineHeight = 0;
    int margin = 0;
    int doubleMargin = 0;
    int topPadding = 0;
    int bottomPadding = 0;
    int textGap = 0;
    int doubleTextGap = 0;
    Clock clock;
};
