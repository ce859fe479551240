#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/mappingZone.h"
#include "services/service.h"
#include "services/serviceConfig.h"

class HttpRequestState;
class Image;
namespace CairoUtils {
struct FontData;
}

// A background (a filled rectangle or an image) with text zones, clocks and
// timers drawn on it, redrawn once a second (every 40 ms when a zone shows
// hundredths). HTTP updates change zone texts, indexes, colours, timer
// targets, the position and the background while it runs.
//
// Threads: the worker (Run), the main loop (ParseConfiguration, while the
// worker is stopped) and HTTP threads (HandleHttpRequest). `lock` serialises
// them: the worker holds it for one whole pass and releases it before waiting.
class CustomGraphics : public Service {
public:
    using ZoneList = std::vector<std::shared_ptr<MappingZone>>;
    // Milliseconds since the Unix epoch, system clock. Replaceable in tests.
    using Clock = std::function<int64_t()>;

    CustomGraphics(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~CustomGraphics() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // "" on success, otherwise the error text the route puts behind
    // "HttpServer: Error - ".
    std::string HandleHttpRequest(const HttpRequestState& state);

    // One drawing pass without showing: the picture and its normalised
    // position, or null when there is nothing to show (no usable background).
    // Takes the lock. The worker's pass and the benchmark use it.
    std::shared_ptr<Image> DrawFrame(double& x, double& y);

    int GetRedrawPeriod();
    void SetClock(Clock clock);

    // Placeholders "#timesec", "#timemsec", "#time12", "#time24", "#dateuk",
    // "#dateus" and "#date" replaced at `nowMs`.
    static std::string ResolvePlaceholders(const std::string& text, bool clock24h, int64_t nowMs);

    // Read access for tests (take no lock: call while nothing else runs).
    std::shared_ptr<ZoneList> GetZones() const { return zones; }
    int GetAnchor() const { return anchor; }
    int GetPosX() const { return pos_x; }
    int GetPosY() const { return pos_y; }
    const std::string& GetBackgroundType() const { return backgroundType; }
    const std::string& GetBackgroundPath() const { return backgroundPath; }
    const std::string& GetBackgroundBytes() const { return backgroundBytes; }
    RgbaColor GetAreaColor() const { return areaColor; }
    int GetAreaWidth() const { return areaWidth; }
    int GetAreaHeight() const { return areaHeight; }
    const std::string& GetAreaCorners() const { return areaCorners; }

private:
    void ParseZoneCommon(MappingZone& zone, const rapidjson::Value& object);
    std::shared_ptr<PlainZone> ParsePlainZone(const rapidjson::Value& object);
    std::shared_ptr<TimerZone> ParseTimerZone(const rapidjson::Value& object);
    std::shared_ptr<Image> CreateBackground();
    void DrawZones(cairo_t* cr, int64_t nowMs);
    std::shared_ptr<Image> DrawFrameLocked(int64_t nowMs, double& x, double& y);
    std::string UpdateText(const HttpRequestState& state);
    std::string UpdateImage(const HttpRequestState& state);
    int64_t NowMs() const;

    std::map<std::string, std::shared_ptr<CairoUtils::FontData>> fontCache;
    int pos_x = 0;
    int pos_y = 0;
    int width = 0;
    int height = 0;
    int anchor = 0;
    std::string clockFormat;
    std::string backgroundType;
    RgbaColor areaColor;
    int areaWidth = 0;
    int areaHeight = 0;
    std::string areaCorners;
    std::string backgroundPath;
    std::string backgroundBytes;  // posted over HTTP; wins over the path when set
    std::shared_ptr<ZoneList> zones;
    std::mutex lock;
    std::shared_ptr<Image> background;
    std::shared_ptr<Image> drawnFrames[2];  // drawn again in a later pass once nobody else holds them
    Clock clock;
};
