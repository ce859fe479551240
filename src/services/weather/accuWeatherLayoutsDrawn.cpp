// The hand-drawn panels: small temperature and clock panels, sun and moon
// times, the detailed current conditions, the wind panels and the snow panel.
#include <ctime>

#include "services/weather/accuWeatherLayouts.h"
#include "utils/overlay/image.h"

namespace {

constexpr RgbaColor kGreyLight{0.7, 0.7, 0.7, 1.0};
constexpr RgbaColor kGreyDark{0.6, 0.6, 0.6, 1.0};

}  // namespace

// ------------------------------------------------------------ shared pieces

void AccuWeatherLayout::DrawConditionsHeader(cairo_t* cr, const CurrentConditions& cc) {
    // Callers must still have the origin at the panel's top left, since the positions here are
    // fixed. Font and colour stay in force from one call to the next; the light font is left set
    // at the end, which DrawWindRows and panel 10 build on.
    UseLightFont(cr);
    SetColor(cr, kWeatherGrey);
    TextItem(cr, placeName, 18, 10, 220, 25, 0);
    // This is the clock at the moment of drawing, whereas the footer is given the time stored with
    // the conditions.
    TextItem(cr, ClockText(std::time(nullptr)), 245, 10, 85, 25, 1);
    // A missing icon is skipped and the texts are still drawn. The position is measured in the
    // scaled space, so 30 and 77 at 0.7 come out at 21 and 53.9 design units.
    if (auto icon = LoadIcon(WeatherIconPath(cc.weatherIcon))) PaintInScaledSpace(cr, *icon, 0.7, 30, 77);
    SetColor(cr, kWeatherWhite);
    UseMainFont(cr);
    TextItem(cr, TemperatureText(cc.temperature, cc.temperatureUnit), 140, 50, 110, 45, 1);
    UseLightFont(cr);
    TextItem(cr, MaximumText(cc.maxTemperature, cc.maxTemperatureUnit), 250, 57, 55, 18, 1);
    TextItem(cr, MinimumText(cc.minTemperature, cc.minTemperatureUnit), 250, 77, 55, 18, 1);
}

// No font is chosen here: the rows take the one in force, which is the light font when
// DrawConditionsHeader has just run. Only the gust row moves with gustTop, 165 in panel 13 and 175
// in panel 9; the direction and speed texts stay at 115.
void AccuWeatherLayout::DrawWindRows(cairo_t* cr, const CurrentConditions& cc, int gustTop) {
    if (auto direction = LoadIcon(WindIconPath(cc.windDirection))) PaintAt(cr, *direction, 160, 110);
    // Painting an image can replace cairo's current source, so the text colour is set again
    // afterwards.
    SetColor(cr, kWeatherWhite);
    TextItem(cr, cc.windDirectionLocalized, 200, 115, 40, 18, 2);
    TextItem(cr, SpeedText(cc.windSpeed, cc.windSpeedUnit), 245, 115, 60, 18, 1);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, Translate("Wind gusts"), 18, gustTop, 170, 18, 0);
    if (auto gust = LoadIcon("accuweatherIcons/wind_icon_2.png")) PaintAt(cr, *gust, 292, gustTop - 3);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, SpeedText(cc.windGust, cc.windGustUnit), 190, gustTop, 60, 18, 1);
}

// Serves the sun and the moon panel alike and handles the whole frame, so their Draw methods only
// pick the times, words and icon and pass the result on, null included.
cairo_surface_t* AccuWeatherLayout::DrawRiseAndSet(int rise, int set, const char* riseWord, const char* setWord,
                                                   const char* iconPath) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    const std::string riseText = EventTimeText(rise);
    const std::string setText = EventTimeText(set);
    UseMainFont(cr);
    SetColor(cr, kWeatherGrey);
    // The words are dictionary keys, so the colon is added after the lookup; a key with the colon
    // in it would be a different word.
    TextItem(cr, Translate(riseWord) + ":", 18, 10, 145, 19, 0);
    TextItem(cr, Translate(setWord) + ":", 18, 35, 145, 19, 0);
    TextItem(cr, riseText, 165, 10, 75, 19, 1);
    TextItem(cr, setText, 165, 35, 75, 19, 1);
    SetColor(cr, kGreyDark);
    TextItem(cr, Translate("Duration") + ": " + DurationText(rise, set), 18, 60, 155, 15, 0);
    DrawLogo(cr, 18, 108, 0.8);
    if (auto icon = LoadIcon(iconPath)) PaintInScaledSpace(cr, *icon, 0.4, 475, 175, false);
    return EndFrame(cr, surface);
}

// ------------------------------------------------------------------ panels

cairo_surface_t* AccuWeatherLayout4::Draw(const CurrentConditions& cc, const Forecast&) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    if (auto icon = LoadIcon(WeatherIconPath(cc.weatherIcon))) PaintInScaledSpace(cr, *icon, 0.4, 45, 35);
    UseMainFont(cr);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, TemperatureText(cc.temperature, cc.temperatureUnit), 80, 10, 110, 45, 1);
    DrawLogo(cr, 80, 70, 1.0);
    return EndFrame(cr, surface);
}

cairo_surface_t* AccuWeatherLayout5::Draw(const CurrentConditions& cc, const Forecast&) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    UseMainFont(cr);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, TemperatureText(cc.temperature, cc.temperatureUnit), 112, 10, 110, 45, 1);
    UseLightFont(cr);
    SetColor(cr, kGreyLight);
    TextItem(cr, ClockText(std::time(nullptr)), 18, 15, 90, 23, 0);
    DrawLogo(cr, 18, 45, 0.8);
    return EndFrame(cr, surface);
}

cairo_surface_t* AccuWeatherLayout6::Draw(const CurrentConditions&, const Forecast& forecast) {
    const ForecastDay& today = Day(forecast, 0);
    return DrawRiseAndSet(today.sunRise, today.sunSet, "Sunrise", "Sunset", "accuweatherIcons/1.png");
}

cairo_surface_t* AccuWeatherLayout7::Draw(const CurrentConditions&, const Forecast& forecast) {
    const ForecastDay& today = Day(forecast, 0);
    return DrawRiseAndSet(today.moonRise, today.moonSet, "Moonrise", "Moonset", "accuweatherIcons/33.png");
}

cairo_surface_t* AccuWeatherLayout8::Draw(const CurrentConditions& cc, const Forecast& forecast) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    const ForecastDay& today = Day(forecast, 0);
    UseLightFont(cr);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, placeName, 18, 10, 220, 25, 0);
    TextItem(cr, ClockText(std::time(nullptr)), 245, 10, 85, 25, 1);
    UseMainFont(cr);
    TextItem(cr, TemperatureText(cc.temperature, cc.temperatureUnit), 18, 60, 110, 45, 0);
    UseLightFont(cr);
    TextItem(cr, MaximumText(cc.maxTemperature, cc.maxTemperatureUnit), 128, 67, 55, 18, 1);
    TextItem(cr, MinimumText(cc.minTemperature, cc.minTemperatureUnit), 128, 87, 55, 18, 1);
    // The percentage belongs to its icon: if the picture fails to load, both are left out and the
    // space stays empty. The wind speed below works the same way.
    if (auto pop = LoadIcon("accuweatherIcons/pop_icon.png")) {
        PaintScaledAt(cr, *pop, 220, 60, 0.8);
        SetColor(cr, kWeatherWhite);
        TextItem(cr, PercentText(today.precipitationProbability), 208, 92, 60, 19, 2);
    }
    if (auto wind = LoadIcon("accuweatherIcons/wind_icon_2.png")) {
        PaintScaledAt(cr, *wind, 290, 60, 0.8);
        SetColor(cr, kWeatherWhite);
        TextItem(cr, SpeedText(cc.windSpeed, cc.windSpeedUnit), 270, 92, 60, 19, 1);
    }
    UseLightFont(cr);
    SetColor(cr, kWeatherWhite);
    WrappedBox(cr, forecast.headline, 18, 130, 312, 50, 20, 2, true);
    auto sunrise = LoadIcon("accuweatherIcons/sunrise.png");
    auto sunset = LoadIcon("accuweatherIcons/sunset.png");
    // One missing picture drops the whole block, with both icons, the line between them and both
    // times.
    if (sunrise && sunset) {
        PaintScaledAt(cr, *sunrise, 55, 200, 0.8);
        PaintScaledAt(cr, *sunset, 250, 200, 0.8);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.2);
        // The half coordinate centres a line one unit wide on a single pixel row, 232 to 233, when
        // the scale is 1; at 232 it would spread over two.
        Line(cr, 150, 232.5, 200, 232.5);
        // Without this the times would be drawn with the line's 0.2 opacity.
        SetColor(cr, kWeatherWhite);
        UseLightFont(cr);
        TextItem(cr, EventTimeText(today.sunRise), 47, 250, 60, 19, 2);
        TextItem(cr, EventTimeText(today.sunSet), 242, 250, 60, 19, 2);
    }
    cairo_translate(cr, 0, 287);
    DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherWhite);
    return EndFrame(cr, surface);
}

cairo_surface_t* AccuWeatherLayout13::Draw(const CurrentConditions& cc, const Forecast&) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    DrawConditionsHeader(cr, cc);
    DrawWindRows(cr, cc, 165);
    cairo_translate(cr, 0, 200);
    DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherGrey);
    return EndFrame(cr, surface);
}

cairo_surface_t* AccuWeatherLayout9::Draw(const CurrentConditions& cc, const Forecast& forecast) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    cairo_matrix_t base;
    // The day loop moves the origin, so the transform is kept to come back to the panel's top.
    // Restoring it also preserves whatever scale BeginFrame set, which a reset to the identity
    // would lose.
    cairo_get_matrix(cr, &base);
    DrawConditionsHeader(cr, cc);
    DrawWindRows(cr, cc, 175);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
    Line(cr, 0, 222.5, 348, 222.5);
    cairo_translate(cr, 0, 240);
    // Index 0 is today, so the next days start at 1. Each pass begins 50 units lower, at 240, 290
    // and 340, and the positions inside are relative to that row.
    for (size_t i = 1; i <= 3; i++) {
        const ForecastDay& day = Day(forecast, i);
        UseMainFont(cr);
        SetColor(cr, kWeatherWhite);
        TextItem(cr, WeekdayText(day.epochDate), 18, 10, 80, 20, 0);
        UseLightFont(cr);
        TextItem(cr, MaximumText(day.maxTemperature, day.maxTemperatureUnit), 155, 0, 55, 18, 1);
        TextItem(cr, MinimumText(day.minTemperature, day.minTemperatureUnit), 155, 20, 55, 18, 1);
        if (auto icon = LoadIcon(WeatherIconPath(day.icon))) PaintScaledAt(cr, *icon, 120, 8, 0.25);
        if (auto direction = LoadIcon(WindIconPath(day.windDirection))) PaintAt(cr, *direction, 232, 8);
        SetColor(cr, kWeatherWhite);
        TextItem(cr, SpeedText(day.windSpeed, day.windSpeedUnit), 270, 12, 60, 18, 1);
        cairo_translate(cr, 0, 50);
    }
    cairo_set_matrix(cr, &base);
    // The loop ended at 390; counted from the top again, 397 puts the footer 7 units below the
    // last row and leaves it 43 of 440.
    cairo_translate(cr, 0, 397);
    DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherGrey);
    return EndFrame(cr, surface);
}

cairo_surface_t* AccuWeatherLayout10::Draw(const CurrentConditions& cc, const Forecast& forecast) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    const ForecastDay& today = Day(forecast, 0);
    // Both pictures are loaded once and used again for each day below. If one is missing, today's
    // figure is still drawn without it, but the daily figures that go with it are left out.
    auto snow = LoadIcon("accuweatherIcons/snow.png");
    auto chance = LoadIcon("accuweatherIcons/22.png");
    DrawConditionsHeader(cr, cc);
    if (snow) PaintAt(cr, *snow, 140, 117);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, Translate("Snowfall"), 160, 115, 90, 18, 0);
    TextItem(cr, AmountText(today.snow, today.snowUnit), 250, 115, 55, 18, 1);
    if (auto direction = LoadIcon(WindIconPath(cc.windDirection))) PaintAt(cr, *direction, 20, 200);
    SetColor(cr, kWeatherWhite);
    WrappedBox(cr, Translate("Wind speed and direction"), 18, 155, 155, 40, 17, 1, false);
    TextItem(cr, SpeedText(cc.windSpeed, cc.windSpeedUnit), 65, 205, 60, 18, 0);
    if (chance) PaintScaledAt(cr, *chance, 180, 200, 0.25);
    SetColor(cr, kWeatherWhite);
    WrappedBox(cr, Translate("Snowfall probability"), 175, 155, 155, 40, 17, 1, false);
    TextItem(cr, PercentText(today.snowProbability), 230, 205, 60, 18, 0);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.1);
    Line(cr, 0, 252.5, 348, 252.5);
    cairo_matrix_t kept;
    cairo_get_matrix(cr, &kept);
    cairo_translate(cr, 0, 240);
    // The row's own snowfall and rainfall lines stay off, as the loop below draws the snow chance
    // and amount itself, counting from the origin the row was given.
    DrawForecastRow(cr, forecast, false, false);
    UseLightFont(cr);  // what the row leaves in force
    for (size_t i = 1; i <= 3; i++) {
        const ForecastDay& day = Day(forecast, i);
        if (chance) {
            PaintScaledAt(cr, *chance, 20, 120, 0.25);
            SetColor(cr, kWeatherWhite);
            TextItem(cr, PercentText(day.snowProbability), 55, 120, 50, 19, 1);
        }
        if (snow) {
            PaintAt(cr, *snow, 32, 167);
            SetColor(cr, kWeatherWhite);
            TextItem(cr, AmountText(day.snow, day.snowUnit), 55, 165, 50, 19, 1);
        }
        // This stands outside the icon checks, so the columns keep their places at 0, 112 and 224
        // even when a picture is missing.
        cairo_translate(cr, 112, 0);
    }
    // Takes back the 240 down and the 336 across in one step, so that 437 counts from the panel's
    // top.
    cairo_set_matrix(cr, &kept);
    cairo_translate(cr, 0, 437);
    DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherGrey);
    return EndFrame(cr, surface);
}
