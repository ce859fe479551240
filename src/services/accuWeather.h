#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/service.h"
#include "services/weather/accuWeatherAPIUtils.h"

class AccuWeatherLayout;
class Dictionary;
namespace CairoUtils {
struct FontData;
}

// A weather panel for one location, in one of fourteen layouts, redrawn once
// a minute from the answers of the weather proxy (each kept for 15 minutes
// in the cache files of this service's id).
//
// Threads: ParseConfiguration runs on the main loop while the worker is
// stopped; the worker alone requests, reads and draws.
class AccuWeather : public Service {
public:
    AccuWeather(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~AccuWeather() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // What Run does before its first pass (false: the worker ends), and one
    // pass; Pass returns the milliseconds to wait before the next one.
    bool Prepare();
    int Pass();

    const std::shared_ptr<AccuWeatherLayout>& GetLayout() const { return layout; }
    const std::shared_ptr<Dictionary>& GetDictionary() const { return dictionary; }
    const std::string& GetUnits() const { return units; }
    const std::shared_ptr<CairoUtils::FontData>& GetMainFont() const { return mainFont; }
    const std::shared_ptr<CairoUtils::FontData>& GetLightFont() const { return lightFont; }
    double GetNormalizedX() const { return xn; }
    double GetNormalizedY() const { return yn; }

    // Milliseconds between the starts of two passes, and after a failed one.
    static constexpr int kPassMs = 60000;

private:
    std::string serialNumber;
    std::string location;  // the weather service's location key
    std::string locationName;
    std::string title;
    std::string clockType;
    std::string lang;
    std::string units;
    std::string bgStartColor;
    std::string bgEndColor;
    int pos_x = 0;
    int pos_y = 0;
    int width = 0;   // frame in which the panel is anchored, pixels
    int height = 0;
    int anchor = 0;
    std::string layoutName;
    double scale = 1.0;
    std::shared_ptr<CairoUtils::FontData> mainFont;
    std::shared_ptr<CairoUtils::FontData> lightFont;
    std::shared_ptr<Dictionary> dictionary;

    // Held by a running worker, made by Prepare.
    std::string serverUrl;
    AccuWeatherAPIUtils::Units requestUnits = AccuWeatherAPIUtils::Units::Metric;
    std::shared_ptr<AccuWeatherLayout> layout;
    double xn = -1.0;
    double yn = -1.0;
};
