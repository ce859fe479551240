// The panels made of the shared blocks only, and the layout factory.
#include "services/weather/accuWeatherLayouts.h"

// BeginFrame hands back both the cairo context and the surface behind it, so surface stays unset
// until that call, and a null context ends the draw with null. The blocks then go on in order,
// each drawing from the current origin, and the caller gets what EndFrame returns.
cairo_surface_t* AccuWeatherLayout0::Draw(const CurrentConditions& cc, const Forecast& forecast) {
    cairo_surface_t* surface;
    cairo_t* cr = BeginFrame(surface);
    if (!cr) return nullptr;
    DrawCurrentConditions(cr, cc, Day(forecast, 0));
    // Offsets are in design units: the footer's origin goes to 235 of the panel's 278, which
    // leaves it 43 units.
    cairo_translate(cr, 0, 235);
    // The footer's time is the one stored with the conditions, not the clock at drawing time; the
    // cast makes it an unsigned 32-bit value.
    DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherGrey);
    return EndFrame(cr, surface);
}

// Current conditions, the next-days row 220 units down with an optional
// snowfall or rainfall line, and the grey footer at FOOTER.
#define QV_NARROW_WITH_ROW(N, SNOW, RAIN, FOOTER)                                               \
    cairo_surface_t* AccuWeatherLayout##N::Draw(const CurrentConditions& cc, const Forecast& forecast) { \
        cairo_surface_t* surface;                                                               \
        cairo_t* cr = BeginFrame(surface);                                                      \
        if (!cr) return nullptr;                                                                \
        DrawCurrentConditions(cr, cc, Day(forecast, 0));                                        \
        cairo_translate(cr, 0, 220);                                                            \
        DrawForecastRow(cr, forecast, SNOW, RAIN);                                              \
        cairo_translate(cr, 0, -220);                                                           \
        cairo_translate(cr, 0, FOOTER);                                                         \
        DrawFooter(cr, static_cast<uint32_t>(cc.epochTime), kWeatherGrey);                      \
        return EndFrame(cr, surface);                                                           \
    }

// Footer offsets count from the panel's top, as the row's shift of 220 is undone before they
// apply; that holds only while DrawForecastRow gives back the origin it was called with. Panel 1
// has its footer at 335 of 375, and the snowfall or rainfall line moves it 53 units down, to 388
// of 430, in panels 2 and 11.
QV_NARROW_WITH_ROW(1, false, false, 335)
QV_NARROW_WITH_ROW(2, true, false, 388)
QV_NARROW_WITH_ROW(11, false, true, 388)

// The wide current conditions with the next-days row beside them, and the
// wide footer.
#define QV_WIDE_WITH_ROW(N, SNOW, RAIN)                                                          \
    cairo_surface_t* AccuWeatherLayout##N::Draw(const CurrentConditions& cc, const Forecast& forecast) { \
        cairo_surface_t* surface;                                                               \
        cairo_t* cr = BeginFrame(surface);                                                      \
        if (!cr) return nullptr;                                                                \
        DrawCurrentConditionsWide(cr, cc, Day(forecast, 0));                                    \
        cairo_translate(cr, 420, 8);                                                            \
        DrawForecastRow(cr, forecast, SNOW, RAIN);                                              \
        cairo_translate(cr, -420, -8);                                                          \
        cairo_translate(cr, 0, 170);                                                            \
        DrawFooterWide(cr, static_cast<uint32_t>(cc.epochTime));                                \
        return EndFrame(cr, surface);                                                           \
    }

QV_WIDE_WITH_ROW(3, true, false)
QV_WIDE_WITH_ROW(12, false, true)

namespace {

// One instance for each layout class gives the makers the same signature, so that plain function
// pointers can sit in one table. T must derive publicly from AccuWeatherLayout and take the
// settings in its constructor.
template <class T>
std::shared_ptr<AccuWeatherLayout> makeLayout(const WeatherLayoutSettings& settings) {
    return std::make_shared<T>(settings);
}

}  // namespace

std::shared_ptr<AccuWeatherLayout> createWeatherLayout(const std::string& name, const WeatherLayoutSettings& settings) {
    using Maker = std::shared_ptr<AccuWeatherLayout> (*)(const WeatherLayoutSettings&);
    // Static, so the table is set up once and not per call. A new panel can be reached by name
    // only after it has a row here.
    static const struct {
        const char* name;
        Maker make;
    } kLayouts[] = {
        {"0", makeLayout<AccuWeatherLayout0>},
        {"1", makeLayout<AccuWeatherLayout1>},
        {"2", makeLayout<AccuWeatherLayout2>},
        {"3", makeLayout<AccuWeatherLayout3>},
        {"4", makeLayout<AccuWeatherLayout4>},
        {"5", makeLayout<AccuWeatherLayout5>},
        {"6", makeLayout<AccuWeatherLayout6>},
        {"7", makeLayout<AccuWeatherLayout7>},
        {"8", makeLayout<AccuWeatherLayout8>},
        {"9", makeLayout<AccuWeatherLayout9>},
        {"10", makeLayout<AccuWeatherLayout10>},
        {"11", makeLayout<AccuWeatherLayout11>},
        {"12", makeLayout<AccuWeatherLayout12>},
        {"13", makeLayout<AccuWeatherLayout13>},
    };
    for (const auto& entry : kLayouts) {
        // Comparing a std::string with the entry covers the whole text, so "1" can't pick "10" and
        // "01" matches nothing.
        if (name == entry.name) return entry.make(settings);
    }
    return nullptr;
}
