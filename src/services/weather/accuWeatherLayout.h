#pragma once

#include <cairo.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "services/serviceConfig.h"
#include "services/weather/accuWeatherAPIUtils.h"
#include "services/weather/weatherData.h"

class Dictionary;
class ImageDataCairo;
namespace CairoUtils {
struct FontData;
}

// What the weather service hands its panel layout once per run.
struct WeatherLayoutSettings {
    std::string placeName;  // "title" when set, else "locationName"
    std::string clockType;  // "24h" for 24-hour times, anything else 12-hour
    AccuWeatherAPIUtils::Units units = AccuWeatherAPIUtils::Units::Metric;
    RgbaColor bgStartColor;  // gradient from the bottom-left corner ...
    RgbaColor bgEndColor;    // ... to the top-right one
    double scale = 1.0;      // design units to pixels
    std::shared_ptr<Dictionary> dictionary;
    std::shared_ptr<CairoUtils::FontData> lightFont;
    std::shared_ptr<CairoUtils::FontData> mainFont;
};

// Base of the fourteen weather panels. Every panel is drawn in design units
// on a rounded gradient background scaled by the configured scale; the blocks
// here (current conditions, next-days row, footers, logo) are shared by
// several panels. Icons come from the package's tools/accuweatherIcons/ and
// are decoded at every drawing; a missing icon leaves it (and what the panel
// ties to it) out.
//
// A layout belongs to one weather worker and is used on its thread only.
class AccuWeatherLayout {
public:
    AccuWeatherLayout(const WeatherLayoutSettings& settings, unsigned width, unsigned height);
    virtual ~AccuWeatherLayout();
    AccuWeatherLayout(const AccuWeatherLayout&) = delete;
    AccuWeatherLayout& operator=(const AccuWeatherLayout&) = delete;

    // A new surface the caller owns, or null when no picture of the layout's
    // size can be made.
    virtual cairo_surface_t* Draw(const CurrentConditions& conditions, const Forecast& forecast) = 0;
    // Bits of AccuWeatherAPIUtils::DataFlag the panel needs.
    virtual unsigned GetDataFlags() = 0;

    // Pixel size: the design size times the scale, truncated.
    std::pair<unsigned, unsigned> GetSize() const { return {width, height}; }
    static unsigned PixelSize(double designSize, double scale);

    // "%a" in the C locale ("Mon"), before translation.
    static std::string FormatWeekday(std::time_t t);
    // "March  5, 9:05 AM" (the day padded with a blank; one leading 0 of the
    // time dropped).
    static std::string FormatDateTime(std::time_t t, bool clock24);

    // Value texts of the panels. Numbers no weather can have (not finite, or
    // beyond a million) print "-" in place of the number.
    static std::string TemperatureText(float value, const std::string& unit);  // rounded, "21 °C"
    static std::string MinimumText(float value, const std::string& unit);      // rounded down
    static std::string MaximumText(float value, const std::string& unit);      // rounded up
    static std::string SpeedText(float value, const std::string& unit);        // rounded, "4 m/s"
    static std::string AmountText(float value, const std::string& unit);       // rounded, "3 cm"
    static std::string PercentText(int value);                                 // "40 %"
    // Clock text of a local time ("%R" for "24h", else "%I:%M %p", one leading
    // 0 dropped); the event form gives "-" for the time 0.
    std::string ClockText(std::time_t t) const;
    std::string EventTimeText(int t) const;
    // "tools/accuweatherIcons/wind/<direction>.png" for a compass word (one to
    // four of the letters N, E, S, W), "" for any other text: the downloaded
    // word becomes part of a file name.
    static std::string WindIconPath(const std::string& direction);
    // Time from rise to set as "14:34 hr" (the word translated); "-" unless
    // both times are known and the set does not come before the rise.
    std::string DurationText(int rise, int set) const;

    bool DrawLogo(cairo_t* cr, int x, int y, double s);
    bool DrawFooter(cairo_t* cr, uint32_t t, const RgbaColor& textColor);
    bool DrawFooterWide(cairo_t* cr, uint32_t t);
    // Tomorrow and the two days after it in three columns 112 units apart.
    bool DrawForecastRow(cairo_t* cr, const Forecast& forecast, bool snowLine, bool rainLine);
    bool DrawCurrentConditions(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day);
    bool DrawCurrentConditionsWide(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day);

protected:
    // The frame: a surface of the pixel size with the rounded gradient
    // background and a context scaled to design units. Null context (and no
    // surface) when the size is 0 or beyond what the overlay takes.
    cairo_t* BeginFrame(cairo_surface_t*& surface);
    // Flushes, releases the context and hands back the surface.
    static cairo_surface_t* EndFrame(cairo_t* cr, cairo_surface_t* surface);

    // Pieces of the hand-drawn panels: the current-conditions header (place,
    // clock, icon, temperature, 24-hour range), the wind and gust rows with
    // the gust row's top at gustTop, and the whole rise/set panel.
    void DrawConditionsHeader(cairo_t* cr, const CurrentConditions& cc);
    void DrawWindRows(cairo_t* cr, const CurrentConditions& cc, int gustTop);
    cairo_surface_t* DrawRiseAndSet(int rise, int set, const char* riseWord, const char* setWord,
                                    const char* iconPath);

    // Drawing rules shared by the panels.
    static void SetColor(cairo_t* cr, const RgbaColor& color);
    void UseMainFont(cairo_t* cr) const;
    void UseLightFont(cairo_t* cr) const;
    // One fitted line; align 0 left, 1 right, 2 centre.
    static void TextItem(cairo_t* cr, const std::string& text, int x, int y, int width, int size, int align);
    // Word-wrapped, left-aligned.
    static void WrappedBox(cairo_t* cr, const std::string& text, int x, int y, int width, int height, int size,
                           int lineSpacing, bool shrink);
    static void Line(cairo_t* cr, double x0, double y0, double x1, double y1);
    std::string Translate(const std::string& word) const;
    // The weekday of a Unix time, translated.
    std::string WeekdayText(int epochDate) const;
    // The first frame of tools/<relativePath>, or null.
    static std::shared_ptr<ImageDataCairo> LoadIcon(const std::string& relativePath);
    // "tools/accuweatherIcons/<n>.png".
    static std::string WeatherIconPath(int number);
    // At (x, y) unscaled.
    static void PaintAt(cairo_t* cr, const ImageDataCairo& icon, double x, double y);
    // Translated to (x, y), then scaled by k; the transform is put back.
    static void PaintScaledAt(cairo_t* cr, const ImageDataCairo& icon, double x, double y, double k);
    // Scaled by k first and painted at (x, y) of the scaled space; the
    // transform is put back unless `restore` is false.
    static void PaintInScaledSpace(cairo_t* cr, const ImageDataCairo& icon, double k, double x, double y,
                                   bool restore = true);
    // Element i of the days, or an all-zero day when the forecast is shorter.
    static const ForecastDay& Day(const Forecast& forecast, size_t i);

    std::string placeName;
    std::string clockType;
    AccuWeatherAPIUtils::Units units;
    RgbaColor bgStartColor;
    RgbaColor bgEndColor;
    double scale;
    std::shared_ptr<Dictionary> dictionary;
    std::shared_ptr<CairoUtils::FontData> lightFont;
    std::shared_ptr<CairoUtils::FontData> mainFont;
    unsigned width;   // pixels
    unsigned height;  // pixels

private:
    bool DrawCurrentConditionsAt(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day, bool wide);
};

// Colours of the panels' texts.
inline constexpr RgbaColor kWeatherWhite{1.0, 1.0, 1.0, 1.0};
inline constexpr RgbaColor kWeatherGrey{0.8, 0.8, 0.8, 1.0};
