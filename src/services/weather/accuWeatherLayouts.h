#pragma once

#include <memory>
#include <string>

#include "services/weather/accuWeatherLayout.h"

// The fourteen weather panels, by the "layout" value "0" to "13". Each fixes
// its design size (times the scale gives pixels), the weather data it needs
// (AccuWeatherAPIUtils::DataFlag bits) and what it draws.

// 348 x 278: current conditions, footer.
class AccuWeatherLayout0 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 278;
    static constexpr unsigned kFlags = 3;
    explicit AccuWeatherLayout0(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 375: current conditions, next three days, footer.
class AccuWeatherLayout1 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 375;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout1(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 430: as 1, the days with their snowfall.
class AccuWeatherLayout2 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 430;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout2(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 785 x 213: wide current conditions beside the next days with snowfall, wide footer.
class AccuWeatherLayout3 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 785, kHeight = 213;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout3(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 210 x 102: weather icon, temperature, logo.
class AccuWeatherLayout4 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 210, kHeight = 102;
    static constexpr unsigned kFlags = 1;
    explicit AccuWeatherLayout4(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 240 x 77: temperature, clock, logo.
class AccuWeatherLayout5 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 240, kHeight = 77;
    static constexpr unsigned kFlags = 1;
    explicit AccuWeatherLayout5(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 258 x 135: sunrise, sunset, day length.
class AccuWeatherLayout6 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 258, kHeight = 135;
    static constexpr unsigned kFlags = 2;
    explicit AccuWeatherLayout6(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 258 x 135: moonrise, moonset, time between them.
class AccuWeatherLayout7 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 258, kHeight = 135;
    static constexpr unsigned kFlags = 2;
    explicit AccuWeatherLayout7(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 330: current conditions with today's forecast, headline and sun times.
class AccuWeatherLayout8 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 330;
    static constexpr unsigned kFlags = 3;
    explicit AccuWeatherLayout8(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 440: current conditions with wind, the next three days with wind.
class AccuWeatherLayout9 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 440;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout9(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 480: current conditions with snow and wind, the next days with snow.
class AccuWeatherLayout10 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 480;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout10(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 430: as 1, the days with their rainfall.
class AccuWeatherLayout11 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 430;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout11(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 785 x 213: as 3, the days with their rainfall.
class AccuWeatherLayout12 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 785, kHeight = 213;
    static constexpr unsigned kFlags = 5;
    explicit AccuWeatherLayout12(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// 348 x 240: current conditions with wind and gusts.
class AccuWeatherLayout13 : public AccuWeatherLayout {
public:
    static constexpr double kWidth = 348, kHeight = 240;
    static constexpr unsigned kFlags = 1;
    explicit AccuWeatherLayout13(const WeatherLayoutSettings& settings)
        : AccuWeatherLayout(settings, PixelSize(kWidth, settings.scale), PixelSize(kHeight, settings.scale)) {}
    cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) override;
    unsigned GetDataFlags() override { return kFlags; }
};

// The layout named by a "layout" value, exactly "0" to "13"; null for any other text.
std::shared_ptr<AccuWeatherLayout> createWeatherLayout(const std::string& name, const WeatherLayoutSettings& settings);
