/*
 * Turns weather values into short display texts and draws the blocks that weather panels share
 * onto a cairo surface. A picture starts with BeginFrame, which paints the background in pixels
 * and leaves the context scaled to design units; the blocks then draw in those units, and EndFrame
 * releases the context and hands the surface over. The context carries transform, font face and
 * source from one call to the next. Painting an icon replaces the source, so text that follows an
 * icon needs its colour set again. Blocks that depend on an icon return false when it cannot be
 * loaded, and whatever they drew before that stays on the surface.
 */
#include "services/weather/accuWeatherLayout.h"

#include <climits>
#include <cmath>
#include <cstdio>

#include "services/weather/dictionary.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/overlay/image.h"
#include "utils/rootPath.h"
#include "utils/stringUtils.h"

namespace {

constexpr RgbaColor kLightBlue{0.4, 0.85, 1.0, 1.0};
const char* const kDegrees = " \xC2\xB0";  // " °"

// "%d" of a rounded value, or "-" for a value no weather answer can mean.
std::string WholeNumber(double rounded) {
    // Checked before the cast below, because converting a NaN, an infinity or a number outside the
    // int range is undefined behaviour. The limit also keeps the text short: "-1000000" and its
    // terminator fit easily into 16 bytes.
    if (!std::isfinite(rounded) || std::fabs(rounded) > 1e6) return "-";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(rounded));
    return buffer;
}

}  // namespace

// Width and height are taken as final pixels and are not multiplied by the scale here. They have
// to match settings.scale, since the blocks draw in design units times that scale and anything
// beyond the surface is cut off. The shared pointers keep the dictionary and both fonts alive as
// long as the layout.
AccuWeatherLayout::AccuWeatherLayout(const WeatherLayoutSettings& settings, unsigned width, unsigned height)
    : placeName(settings.placeName),
      clockType(settings.clockType),
      units(settings.units),
      bgStartColor(settings.bgStartColor),
      bgEndColor(settings.bgEndColor),
      scale(settings.scale),
      dictionary(settings.dictionary),
      lightFont(settings.lightFont),
      mainFont(settings.mainFont),
      width(width),
      height(height) {}

AccuWeatherLayout::~AccuWeatherLayout() = default;

// With a scale of 0.75, a design size of 335 gives 251.25 and so 251 pixels.
unsigned AccuWeatherLayout::PixelSize(double designSize, double scale) {
    const double pixels = designSize * scale;
    // Written as a negated comparison because every comparison with NaN is false; a plain "pixels
    // <= 0.0" would let NaN through to the cast.
    if (!(pixels > 0.0)) return 0;  // negative or NaN
    // Too large a product is clamped, as casting it to unsigned would be undefined.
    if (pixels >= static_cast<double>(UINT_MAX)) return UINT_MAX;
    return static_cast<unsigned>(pixels);
}

// ------------------------------------------------------------------ texts

std::string AccuWeatherLayout::FormatWeekday(std::time_t t) {
    struct tm local {};
    // localtime_r fails when the year does not fit struct tm; the text is then empty rather than
    // made from an unfilled structure.
    if (!localtime_r(&t, &local)) return {};
    char buffer[100];
    const size_t length = std::strftime(buffer, sizeof buffer, "%a", &local);
    return std::string(buffer, length);
}

std::string AccuWeatherLayout::FormatDateTime(std::time_t t, bool clock24) {
    struct tm local {};
    if (!localtime_r(&t, &local)) return {};
    char buffer[100];
    // %e pads a one-digit day with a blank, so the fifth of March gives "March  5," with two
    // blanks, and the time follows after one more.
    const size_t length = std::strftime(buffer, sizeof buffer, "%B %e,", &local);
    if (length == 0) return {};
    return std::string(buffer, length) + " " + formatTime(t, clock24, false);
}

// Halves round away from zero: 20.5 shows as 21 and -0.5 as -1. A value such as -0.4 becomes
// negative zero, which the integer cast in WholeNumber prints as "0", not "-0".
std::string AccuWeatherLayout::TemperatureText(float value, const std::string& unit) {
    return WholeNumber(std::round(static_cast<double>(value))) + kDegrees + unit;
}

std::string AccuWeatherLayout::MinimumText(float value, const std::string& unit) {
    return WholeNumber(std::floor(static_cast<double>(value))) + kDegrees + unit;
}

std::string AccuWeatherLayout::MaximumText(float value, const std::string& unit) {
    return WholeNumber(std::ceil(static_cast<double>(value))) + kDegrees + unit;
}

std::string AccuWeatherLayout::SpeedText(float value, const std::string& unit) {
    return WholeNumber(std::round(static_cast<double>(value))) + " " + unit;
}

std::string AccuWeatherLayout::AmountText(float value, const std::string& unit) {
    return SpeedText(value, unit);
}

std::string AccuWeatherLayout::PercentText(int value) { return std::to_string(value) + " %"; }

std::string AccuWeatherLayout::ClockText(std::time_t t) const { return formatTime(t, clockType == "24h", false); }

std::string AccuWeatherLayout::EventTimeText(int t) const {
    return t == 0 ? std::string("-") : ClockText(static_cast<std::time_t>(t));
}

std::string AccuWeatherLayout::DurationText(int rise, int set) const {
    // A moon that sets before it rises on the same day has no span here.
    if (rise == 0 || set == 0 || set < rise) return "-";
    // The subtraction is unsigned because the difference of two ints can overflow when rise is
    // negative; as set is not before rise, the unsigned result is the true span. For 52440 seconds
    // the hours are 52440 / 3600 = 14 and the minutes 2040 / 60 = 34, giving "14:34". Left-over
    // seconds are dropped.
    const uint32_t d = static_cast<uint32_t>(set) - static_cast<uint32_t>(rise);
    std::string minutes = std::to_string((d % 3600) / 60);
    // Without the padding, 3900 seconds would read "1:5" instead of "1:05".
    StringUtils::PadLeft(minutes, 2, '0');
    return std::to_string(d / 3600) + ":" + minutes + " " + Translate("hr");
}

std::string AccuWeatherLayout::WindIconPath(const std::string& direction) {
    if (direction.empty() || direction.size() > 4) return {};
    for (char c : direction) {
        // Letting just these four letters through keeps "/" and "." out of the path, so the name
        // cannot lead outside the wind folder. The empty result for other words is accepted by
        // LoadIcon, which turns it into null.
        if (c != 'N' && c != 'E' && c != 'S' && c != 'W') return {};
    }
    return "accuweatherIcons/wind/" + direction + ".png";
}

// ----------------------------------------------------------- drawing rules

void AccuWeatherLayout::SetColor(cairo_t* cr, const RgbaColor& c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// Without a loaded font the context keeps the face it already has, so text is still drawn. The
// same holds for UseLightFont.
void AccuWeatherLayout::UseMainFont(cairo_t* cr) const {
    if (mainFont && mainFont->fontFace) cairo_set_font_face(cr, mainFont->fontFace);
}

void AccuWeatherLayout::UseLightFont(cairo_t* cr) const {
    if (lightFont && lightFont->fontFace) cairo_set_font_face(cr, lightFont->fontFace);
}

void AccuWeatherLayout::TextItem(cairo_t* cr, const std::string& text, int x, int y, int width, int size, int align) {
    CairoUtils::DrawTextFitted(cr, text, x, y, width, size, align, 0);
}

void AccuWeatherLayout::WrappedBox(cairo_t* cr, const std::string& text, int x, int y, int width, int height,
                                   int size, int lineSpacing, bool shrink) {
    CairoUtils::DrawTextWrapped(cr, text, x, y, width, height, size, lineSpacing, 0, shrink);
}

// Uses the context's current source as its colour. The width of 1 is in user space, so under the
// frame's scale the line grows with the panel. Stroking also clears the path, leaving nothing
// behind for the next shape.
void AccuWeatherLayout::Line(cairo_t* cr, double x0, double y0, double x1, double y1) {
    cairo_set_line_width(cr, 1.0);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// Without a dictionary the word comes back unchanged, so callers need no check of their own.
std::string AccuWeatherLayout::Translate(const std::string& word) const {
    return dictionary ? dictionary->Translate(word) : word;
}

std::string AccuWeatherLayout::WeekdayText(int epochDate) const {
    return Translate(FormatWeekday(static_cast<std::time_t>(epochDate)));
}

std::shared_ptr<ImageDataCairo> AccuWeatherLayout::LoadIcon(const std::string& relativePath) {
    if (relativePath.empty()) return nullptr;
    auto icon = CairoUtils::LoadImageFile(RootPath::ToolsDir() + relativePath);
    // The paint helpers use frames[0] unchecked; this test is what makes every icon returned from
    // here fit for them.
    if (!icon || icon->frames.empty() || icon->frames[0] == nullptr) return nullptr;
    return icon;
}

std::string AccuWeatherLayout::WeatherIconPath(int number) {
    return "accuweatherIcons/" + std::to_string(number) + ".png";
}

// The position is in the context's current space, so the frame's scale applies to the icon as
// well. The icon stays set as the context's source afterwards.
void AccuWeatherLayout::PaintAt(cairo_t* cr, const ImageDataCairo& icon, double x, double y) {
    cairo_set_source_surface(cr, icon.frames[0], x, y);
    cairo_paint(cr);
}

void AccuWeatherLayout::PaintScaledAt(cairo_t* cr, const ImageDataCairo& icon, double x, double y, double k) {
    cairo_matrix_t kept;
    cairo_get_matrix(cr, &kept);
    // Translating before scaling keeps x and y free of k: the corner lands at (x, y) whatever the
    // factor, and the icon alone shrinks or grows.
    cairo_translate(cr, x, y);
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, icon.frames[0], 0, 0);
    cairo_paint(cr);
    // Puts back the transform and nothing else; the source is still the icon, so a text drawn next
    // needs SetColor first.
    cairo_set_matrix(cr, &kept);
}

void AccuWeatherLayout::PaintInScaledSpace(cairo_t* cr, const ImageDataCairo& icon, double k, double x, double y,
                                           bool restore) {
    cairo_matrix_t kept;
    cairo_get_matrix(cr, &kept);
    // Scaling comes first here, so the position is multiplied too: with k = 0.5, an x of 40 lands
    // at 20 in the caller's units.
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, icon.frames[0], x, y);
    cairo_paint(cr);
    // Without the restore, the factor k stays on the context and applies to everything drawn after
    // it, until the caller resets the transform.
    if (restore) cairo_set_matrix(cr, &kept);
}

const ForecastDay& AccuWeatherLayout::Day(const Forecast& forecast, size_t i) {
    // Static, so the reference handed out for a missing day stays valid after the call. A
    // reference to a real day lives only as long as the forecast's vector is left unchanged.
    static const ForecastDay kNone;
    return i < forecast.days.size() ? forecast.days[i] : kNone;
}

// ------------------------------------------------------------------- frame

cairo_t* AccuWeatherLayout::BeginFrame(cairo_surface_t*& surface) {
    // Cleared first so that each failing exit leaves the caller with a null surface and nothing to
    // release.
    surface = nullptr;
    if (width == 0 || height == 0 || width > CairoUtils::kMaxSurfaceSide || height > CairoUtils::kMaxSurfaceSide) {
        return nullptr;
    }
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // Cairo reports a failed creation through an error surface rather than a null pointer, and
        // that object is released like any other.
        cairo_surface_destroy(surface);
        surface = nullptr;
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    // Cairo's y axis points down, so (0, height) is the bottom-left corner, where the start colour
    // sits, and (width, 0) the top-right one.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, height, width, 0);
    cairo_pattern_add_color_stop_rgba(gradient, 0, bgStartColor.r, bgStartColor.g, bgStartColor.b, bgStartColor.a);
    cairo_pattern_add_color_stop_rgba(gradient, 1, bgEndColor.r, bgEndColor.g, bgEndColor.b, bgEndColor.a);
    // The background is drawn before the context is scaled, so width and height are used as pixels
    // and the corner radius has to be multiplied by hand: 10 design units at scale 1.5 are 15
    // pixels.
    CairoUtils::RoundedRectangle(cr, 0, 0, width, height, 10 * scale);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    // The context holds its own reference to the gradient, so this gives up just the local one.
    cairo_pattern_destroy(gradient);
    // From here on coordinates are design units. Moving this above the background would apply the
    // scale to its pixel size a second time.
    cairo_scale(cr, scale, scale);
    return cr;
}

// Destroying the context drops its own reference to the surface; the one from BeginFrame remains
// and passes to the caller. The flush completes pending drawing before the pixels are read
// directly.
cairo_surface_t* AccuWeatherLayout::EndFrame(cairo_t* cr, cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    cairo_destroy(cr);
    return surface;
}

// ------------------------------------------------------------------ blocks

bool AccuWeatherLayout::DrawLogo(cairo_t* cr, int x, int y, double s) {
    if (auto logo = LoadIcon("accuweatherIcons/logo.png")) PaintScaledAt(cr, *logo, x, y, s);
    return true;
}

// Coordinates are relative to the context's current origin, so a caller places the footer by
// translating first.
bool AccuWeatherLayout::DrawFooter(cairo_t* cr, uint32_t t, const RgbaColor& textColor) {
    if (auto refresh = LoadIcon("accuweatherIcons/refresh.png")) PaintAt(cr, *refresh, 18, 14);
    UseMainFont(cr);
    // Set after the refresh icon, which has replaced the source.
    SetColor(cr, textColor);
    TextItem(cr, FormatDateTime(static_cast<std::time_t>(t), clockType == "24h"), 43, 13, 165, 14, 0);
    return DrawLogo(cr, 220, 13, 1);
}

bool AccuWeatherLayout::DrawFooterWide(cairo_t* cr, uint32_t t) {
    if (auto refresh = LoadIcon("accuweatherIcons/refresh.png")) PaintAt(cr, *refresh, 18, 14);
    UseMainFont(cr);
    SetColor(cr, kWeatherGrey);
    TextItem(cr, FormatDateTime(static_cast<std::time_t>(t), clockType == "24h"), 43, 13, 165, 13, 0);
    return DrawLogo(cr, 655, 13, 1);
}

bool AccuWeatherLayout::DrawForecastRow(cairo_t* cr, const Forecast& forecast, bool snowLine, bool rainLine) {
    cairo_matrix_t kept;
    cairo_get_matrix(cr, &kept);
    // Starts at 1 because element 0 is the current day. The translation at the end of each pass
    // adds up, putting the columns at 0, 112 and 224 units.
    for (size_t i = 1; i <= 3; i++) {
        const ForecastDay& day = Day(forecast, i);
        UseMainFont(cr);
        SetColor(cr, kWeatherWhite);
        TextItem(cr, WeekdayText(day.epochDate), 25, 30, 80, 25, 2);
        UseLightFont(cr);
        TextItem(cr, MaximumText(day.maxTemperature, day.maxTemperatureUnit), 53, 65, 52, 18, 1);
        TextItem(cr, MinimumText(day.minTemperature, day.minTemperatureUnit), 53, 85, 52, 18, 1);
        auto icon = LoadIcon(WeatherIconPath(day.icon));
        if (!icon) {
            // The columns already drawn have moved the origin, so the transform is put back on
            // this early exit as well.
            cairo_set_matrix(cr, &kept);
            return false;
        }
        PaintScaledAt(cr, *icon, 20, 73, 0.25);
        if (snowLine || rainLine) {
            UseLightFont(cr);
            SetColor(cr, kLightBlue);
            // When both flags are set, the snow line wins and rain is not shown.
            TextItem(cr, Translate(snowLine ? "Snowfall" : "Rainfall"), 25, 120, 80, 18, 2);
            TextItem(cr, snowLine ? AmountText(day.snow, day.snowUnit) : AmountText(day.rain, day.rainUnit), 25, 140, 80,
                     18, 2);
        }
        cairo_translate(cr, 112, 0);
    }
    cairo_set_matrix(cr, &kept);
    return true;
}

bool AccuWeatherLayout::DrawCurrentConditions(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day) {
    return DrawCurrentConditionsAt(cr, cc, day, false);
}

bool AccuWeatherLayout::DrawCurrentConditionsWide(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day) {
    return DrawCurrentConditionsAt(cr, cc, day, true);
}

// Draws both forms of the block; they differ in the boxes, icon positions and a few scales and
// alignments. Precipitation probability comes from the forecast day, everything else measured from
// the current conditions. A missing weather icon ends it before anything is drawn, while a missing
// precipitation or wind icon leaves the earlier parts in place.
bool AccuWeatherLayout::DrawCurrentConditionsAt(cairo_t* cr, const CurrentConditions& cc, const ForecastDay& day,
                                                bool wide) {
    // Boxes as {x, y, width, size} of the narrow and the wide block.
    struct Box {
        int x, y, w, s;
    };
    const Box place = wide ? Box{20, 10, 310, 25} : Box{18, 10, 220, 25};
    const Box clock = wide ? Box{680, 10, 85, 25} : Box{245, 10, 85, 25};
    const Box temperature = wide ? Box{170, 40, 110, 45} : Box{165, 50, 110, 45};
    const Box maximum = wide ? Box{280, 47, 55, 18} : Box{275, 57, 55, 18};
    const Box minimum = wide ? Box{280, 67, 55, 18} : Box{275, 77, 55, 18};
    const Box feels = wide ? Box{195, 100, 140, 19} : Box{180, 110, 150, 19};
    const Box text = wide ? Box{185, 130, 150, 19} : Box{190, 140, 140, 19};
    const Box precipitation = wide ? Box{355, 77, 60, 19} : Box{208, 202, 60, 19};
    const Box wind = wide ? Box{355, 129, 60, 19} : Box{270, 202, 60, 19};

    auto icon = LoadIcon(WeatherIconPath(cc.weatherIcon));
    if (!icon) return false;
    if (wide) {
        PaintScaledAt(cr, *icon, 35, 50, 0.8);
    } else {
        PaintAt(cr, *icon, 30, 65);
    }
    UseLightFont(cr);
    SetColor(cr, kWeatherGrey);
    TextItem(cr, placeName, place.x, place.y, place.w, place.s, 0);
    // Shows the time of drawing, not the time of the weather observation.
    TextItem(cr, ClockText(std::time(nullptr)), clock.x, clock.y, clock.w, clock.s, 1);
    UseMainFont(cr);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, TemperatureText(cc.temperature, cc.temperatureUnit), temperature.x, temperature.y, temperature.w,
             temperature.s, 1);
    UseLightFont(cr);
    TextItem(cr, MaximumText(cc.maxTemperature, cc.maxTemperatureUnit), maximum.x, maximum.y, maximum.w, maximum.s, 1);
    TextItem(cr, MinimumText(cc.minTemperature, cc.minTemperatureUnit), minimum.x, minimum.y, minimum.w, minimum.s, 1);
    SetColor(cr, kWeatherWhite);
    std::string realFeel = "-";
    // This value keeps one decimal and so cannot go through WholeNumber; the same limits are
    // repeated here. They also bound the text, as "-1000000.0" fits well within the 32 bytes.
    if (std::isfinite(cc.realFeelTemperature) && std::fabs(cc.realFeelTemperature) <= 1e6f) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(cc.realFeelTemperature));
        realFeel = buffer;
    }
    TextItem(cr, Translate("Feels like") + ": " + realFeel + kDegrees + cc.realFeelTemperatureUnit, feels.x, feels.y,
             feels.w, feels.s, 1);
    TextItem(cr, cc.weatherText, text.x, text.y, text.w, text.s, 1);

    auto pop = LoadIcon("accuweatherIcons/pop_icon.png");
    if (!pop) return false;
    PaintScaledAt(cr, *pop, wide ? 368 : 220, wide ? 45 : 170, 0.8);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, PercentText(day.precipitationProbability), precipitation.x, precipitation.y, precipitation.w,
             precipitation.s, 2);
    const std::string windText = SpeedText(cc.windSpeed, cc.windSpeedUnit);
    auto windIcon = LoadIcon("accuweatherIcons/wind_icon.png");
    if (!windIcon) return false;
    PaintScaledAt(cr, *windIcon, wide ? 368 : 290, wide ? 103 : 170, 0.8);
    SetColor(cr, kWeatherWhite);
    TextItem(cr, windText, wind.x, wind.y, wind.w, wind.s, wide ? 2 : 1);
    return true;
}
