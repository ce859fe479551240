// The weather panels: the dictionary and its files, the value and time
// texts, and every layout drawn from the stand-in's fixtures, checked by its
// size and a table of pixel regions (solid-colour icons tell which icon lies
// where; text regions must hold ink of the text's colour).

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

#include <rapidjson/document.h>

#include "panelTestSupport.h"
#include "services/weather/accuWeatherLayouts.h"
#include "services/weather/dictionary.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/stringUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace paneltest;

class WeatherPanelTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
        if (!LinkFonts(dir)) FAIL() << "no test font (fonts-dejavu-core)";
        WriteIcons(dir);
        ASSERT_TRUE(parseCurrentConditions(conditions, Fixture("current.json"), AccuWeatherAPIUtils::Units::Metric));
        ASSERT_TRUE(parseDailyForecasts(forecast, Fixture("forecast5.json"), AccuWeatherAPIUtils::Units::Metric, 5));
        dictionary = std::make_shared<Dictionary>();
    }
    void TearDown() override {
        unsetenv("QUILLVISTA_ROOT");
        ServiceFixture::TearDown();
    }
    std::shared_ptr<AccuWeatherLayout> Layout(const std::string& name, double scale = 1.0) {
        WeatherLayoutSettings s;
        s.placeName = "Springfield";
        s.clockType = "24h";
        s.bgStartColor = s.bgEndColor = RgbaColor{0, 0, 100 / 255.0, 1};
        s.scale = scale;
        s.dictionary = dictionary;
        s.mainFont = CairoUtils::LoadFont(dir + "/usr/local/packages/quillvista/tools/fonts/OpenSans-Regular.ttf");
        s.lightFont = CairoUtils::LoadFont(dir + "/usr/local/packages/quillvista/tools/fonts/OpenSans-Light.ttf");
        return createWeatherLayout(name, s);
    }
    void WriteDictionary(const std::string& code, const std::string& text) {
        fs::create_directories(dir + "/usr/local/packages/quillvista/tools/dict");
        std::ofstream(dir + "/usr/local/packages/quillvista/tools/dict/" + code) << text;
    }

    CurrentConditions conditions;
    Forecast forecast;
    std::shared_ptr<Dictionary> dictionary;
};

struct Surface {
    explicit Surface(cairo_surface_t* s) : s(s) {}
    ~Surface() {
        if (s) cairo_surface_destroy(s);
    }
    int Width() const { return cairo_image_surface_get_width(s); }
    int Height() const { return cairo_image_surface_get_height(s); }
    cairo_surface_t* s;
};

// ------------------------------------------------------------- dictionary

TEST_F(WeatherPanelTest, DictionaryLoadsByLanguageAndFallsBackToEnglish) {
    WriteDictionary("de", R"({"Rainfall":"Regen","Sun":"So","":"leer","Snowfall":3,"Feels like":"Gefühlt"})");
    WriteDictionary("fr", R"({"Sunset":"Coucher du soleil"})");
    WriteDictionary("ru", R"(["Rainfall","x"])");
    WriteDictionary("es", "{\"Rainfall\":");
    struct Case {
        const char* language;
        const char* word;
        const char* translation;
        const char* logged;  // "" for nothing at all
    } cases[] = {
        {"DE-de", "Rainfall", "Regen", "Installing "},
        {"de-de", "Snowfall", "Snowfall", "Installing "},  // a number is no translation
        {"de-de", "rainfall", "rainfall", "Installing "},  // case-sensitive
        {"de-de", "", "", "Installing "},                  // an empty word stays empty
        {"de", "Rainfall", "Rainfall", ""},                // no file code
        {"en-us", "Rainfall", "Rainfall", ""},
        {"fr-fr", "Sunset", "Coucher du soleil", "Installing "},
        {"ru-ru", "Rainfall", "Rainfall", "Invalid dictionary file."},
        {"es-es", "Rainfall", "Rainfall", "Invalid dictionary file."},
        {"ja-jp", "Rainfall", "Rainfall", "Translation not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.word);
        ClearLog();
        Dictionary d;
        d.Load(c.language);
        EXPECT_EQ(d.Translate(c.word), c.translation);
        if (*c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << Log();
        } else {
            EXPECT_EQ(Log(), "");
        }
    }
    // A second language leaves nothing of the first.
    Dictionary d;
    d.Load("de-de");
    EXPECT_EQ(d.Translate("Sun"), "So");
    d.Load("fr-fr");
    EXPECT_EQ(d.Translate("Sun"), "Sun");
    EXPECT_EQ(d.Translate("Sunset"), "Coucher du soleil");
    d.Load("en-us");
    EXPECT_EQ(d.Translate("Sunset"), "Sunset");
    EXPECT_TRUE(Logged("Installing " + dir + "/usr/local/packages/quillvista/tools/dict/fr dictionary."));
}

TEST(WeatherPanelFiles, EveryShippedDictionaryTranslatesEveryWord) {
    const char* words[] = {"Feels like", "Rainfall", "Snowfall", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat",
                           "Sunrise", "Sunset", "Moonrise", "Moonset", "Duration", "hr", "Wind gusts",
                           "Wind speed and direction", "Snowfall probability"};
    for (const char* language : {"cs-cz", "nl-nl", "fr-fr", "de-de", "ru-ru", "es-es", "zh-hk", "zh-cn", "ja-jp",
                                 "ko-kr", "sv-se"}) {
        SCOPED_TRACE(language);
        const std::string path = std::string(QV_SOURCE_DIR) + "/package/tools/dict/" + Dictionary::FileCode(language);
        rapidjson::Document d;
        d.Parse(tvtest::readFile(path).c_str());
        ASSERT_TRUE(d.IsObject()) << path;
        for (const char* word : words) {
            ASSERT_TRUE(d.HasMember(word) && d[word].IsString()) << word;
            EXPECT_GT(d[word].GetStringLength(), 0u) << word;
        }
    }
}

// ------------------------------------------------------------------ texts

TEST_F(WeatherPanelTest, ValueAndTimeTexts) {
    using L = AccuWeatherLayout;
    const std::string deg = " \xC2\xB0";
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string got, want;
    } cases[] = {
        {L::TemperatureText(2.5f, "C"), "3" + deg + "C"},
        {L::TemperatureText(-2.5f, "C"), "-3" + deg + "C"},
        {L::TemperatureText(-0.5f, "C"), "-1" + deg + "C"},
        {L::TemperatureText(21.5f, ""), "22" + deg},
        {L::MinimumText(-0.5f, "C"), "-1" + deg + "C"},
        {L::MinimumText(3.7f, "C"), "3" + deg + "C"},
        {L::MaximumText(-0.5f, "C"), "0" + deg + "C"},
        {L::MaximumText(12.1f, "C"), "13" + deg + "C"},
        {L::SpeedText(10.5f, "m/s"), "11 m/s"},
        {L::SpeedText(0.4f, "m/s"), "0 m/s"},
        {L::AmountText(2.5f, "cm"), "3 cm"},
        {L::PercentText(40), "40 %"},
        // Numbers no answer can mean print no number.
        {L::TemperatureText(inf, "C"), "-" + deg + "C"},
        {L::MaximumText(std::nanf(""), "C"), "-" + deg + "C"},
        {L::SpeedText(3e9f, "m/s"), "- m/s"},
        // 5 March 2026 09:05 UTC.
        {L::FormatDateTime(1772701500, false), "March  5, 9:05 AM"},
        {L::FormatDateTime(1772701500, true), "March  5, 9:05"},
        {L::FormatWeekday(1772701500), "Thu"},
        // Compass words name icon files; anything else names none.
        {L::WindIconPath("NNE"), "accuweatherIcons/wind/NNE.png"},
        {L::WindIconPath("W"), "accuweatherIcons/wind/W.png"},
        {L::WindIconPath(""), ""},
        {L::WindIconPath("../../x"), ""},
        {L::WindIconPath("NNEE1"), ""},
        {L::WindIconPath("nne"), ""},
        {L::WindIconPath("NORTH"), ""},
        {StringUtils::ValidUtf8("Gef\xC3\xBChlt"), "Gef\xC3\xBChlt"},
        {StringUtils::ValidUtf8("a\xC3(b\xFF\xE2\x82"), "a?(b??\?"},
        {StringUtils::ValidUtf8(std::string("x\0y", 3)), "x?y"},
        {StringUtils::ValidUtf8("\xED\xA0\x80"), "???"},  // a surrogate
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    auto layout = Layout("6");
    // 06:12:30 to 20:47:10 is 52480 seconds.
    const int day = 1797379200;  // 2026-12-16 00:00 UTC
    const int rise = day + 6 * 3600 + 12 * 60 + 30, set = day + 20 * 3600 + 47 * 60 + 10;
    EXPECT_EQ(layout->EventTimeText(rise), "6:12");
    EXPECT_EQ(layout->EventTimeText(set), "20:47");
    EXPECT_EQ(layout->EventTimeText(0), "-");
    EXPECT_EQ(layout->DurationText(rise, set), "14:34 hr");
    EXPECT_EQ(layout->DurationText(day, day + 9 * 3600 + 5 * 60), "9:05 hr");
    EXPECT_EQ(layout->DurationText(0, set), "-");
    EXPECT_EQ(layout->DurationText(rise, 0), "-");
    // A moon that set in the morning and rises in the evening: no span, not
    // about a million hours.
    EXPECT_EQ(layout->DurationText(set, rise), "-");
    EXPECT_EQ(layout->ClockText(day + 7 * 3600 + 5 * 60), "7:05");
    EXPECT_EQ(layout->ClockText(day + 13 * 3600 + 5 * 60), "13:05");
    WriteDictionary("de", R"({"hr":"Std."})");
    dictionary->Load("de-de");
    EXPECT_EQ(layout->DurationText(rise, set), "14:34 Std.");

    WeatherLayoutSettings twelve;
    twelve.clockType = "24H";
    AccuWeatherLayout5 five(twelve);
    EXPECT_EQ(five.ClockText(day + 13 * 3600 + 5 * 60), "1:05 PM");
    EXPECT_EQ(five.ClockText(day + 9 * 3600 + 5 * 60), "9:05 AM");
}

// ---------------------------------------------------------------- layouts

struct Region {
    int x0, y0, x1, y1;
    Rgb colour;
    int min;  // -1: every pixel of the region
    int max = 1 << 30;
};
constexpr int kAll = -1;

// Shared regions of the narrow current-conditions block.
std::vector<Region> NarrowBlock() {
    return {{32, 67, 128, 143, kWeatherIcon, kAll},  // icon at (30, 65), 100 x 80
            {18, 10, 238, 35, kGrey, 10},            // place name
            {165, 50, 275, 95, kWhite, 30},          // temperature
            {180, 110, 330, 129, kWhite, 10},        // "Feels like: 4.2 °C"
            {222, 172, 250, 200, kPop, kAll},        // 40 x 40 at (220, 170) scaled 0.8
            {292, 172, 320, 200, kWind, kAll}};
}

// The next-days row at (x, y): the icons 0.25 of 100 x 80 at (20, 73) in
// columns 112 apart.
std::vector<Region> Row(int x, int y) {
    std::vector<Region> r;
    for (int k = 0; k < 3; k++) r.push_back({x + 22 + 112 * k, y + 75, x + 43 + 112 * k, y + 91, kWeatherIcon, kAll});
    return r;
}

// The footer translated to y: refresh at (18, 14), logo at (220, 13) (or at
// (655, 13) for the wide one).
std::vector<Region> Footer(int y, bool wide = false, Rgb text = kGrey) {
    const int logo = wide ? 655 : 220;
    return {{20, y + 16, 36, y + 32, kRefresh, kAll},
            {logo + 2, y + 15, logo + 98, y + 31, kLogo, kAll},
            {43, y + 13, 208, y + 28, text, 5}};
}

// The header of the wind and snow panels.
std::vector<Region> Header() {
    return {{18, 10, 238, 35, kGrey, 10},
            {24, 57, 88, 107, kWeatherIcon, kAll},  // 0.7 x (100 x 80) from (21, 53.9)
            {140, 50, 250, 95, kWhite, 30}};
}

std::vector<Region> Join(std::initializer_list<std::vector<Region>> parts) {
    std::vector<Region> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(WeatherPanelTest, EveryLayoutDrawsItsPanel) {
    const Region snowLine{25, 340, 105, 380, kLightBlue, 5};
    const Region noLine{0, 0, 348, 430, kLightBlue, 0, 0};
    struct Case {
        const char* layout;
        double scale;
        int width, height;
        unsigned flags;
        std::vector<Region> regions;
    } cases[] = {
        {"0", 1, 348, 278, 3, Join({NarrowBlock(), Footer(235)})},
        {"1", 1, 348, 375, 5, Join({NarrowBlock(), Row(0, 220), Footer(335), {noLine}})},
        // Twice the size: the place name from (36, 20), the icon from (60, 130).
        {"1", 2, 696, 750, 5,
         {{36, 20, 476, 70, kGrey, 40}, {64, 134, 256, 286, kWeatherIcon, kAll}, {0, 0, 696, 750, kLightBlue, 0, 0}}},
        {"2", 1, 348, 430, 5, Join({NarrowBlock(), Row(0, 220), Footer(388), {snowLine}})},
        {"11", 1, 348, 430, 5, Join({NarrowBlock(), Row(0, 220), Footer(388), {snowLine}})},
        {"3", 1, 785, 213, 5,
         Join({{{37, 52, 113, 112, kWeatherIcon, kAll},  // 0.8 x (100 x 80) at (35, 50)
                {170, 40, 280, 85, kWhite, 30},
                {370, 47, 398, 75, kPop, kAll},
                {370, 105, 398, 133, kWind, kAll},
                {445, 128, 525, 168, kLightBlue, 5}},
               Row(420, 8), Footer(170, true)})},
        {"12", 1, 785, 213, 5,
         Join({{{37, 52, 113, 112, kWeatherIcon, kAll}, {445, 128, 525, 168, kLightBlue, 5}}, Row(420, 8),
               Footer(170, true)})},
        {"4", 1, 210, 102, 1,
         {{20, 16, 56, 44, kWeatherIcon, kAll}, {80, 10, 190, 55, kWhite, 30}, {82, 72, 178, 88, kLogo, kAll}}},
        {"4", 2, 420, 204, 1,
         {{38, 30, 114, 90, kWeatherIcon, kAll}, {160, 20, 380, 110, kWhite, 120}, {164, 144, 356, 176, kLogo, kAll}}},
        {"5", 1, 240, 77, 1,
         {{112, 10, 222, 55, kWhite, 30}, {18, 15, 108, 38, kGrey7, 10}, {20, 47, 96, 59, kLogo, kAll}}},
        {"5", 1.5, 360, 115, 1, {{30, 70, 144, 88, kLogo, kAll}}},
        {"6", 1, 258, 135, 2,
         {{18, 10, 163, 29, kGrey, 10},
          {165, 10, 240, 29, kGrey, 10},
          {165, 35, 240, 54, kGrey, 10},
          {18, 60, 173, 75, kGrey6, 5},
          {20, 110, 96, 122, kLogo, kAll},
          {192, 72, 228, 100, kWeatherIcon, kAll}}},  // 0.4 x (100 x 80) from (190, 70)
        {"7", 1, 258, 135, 2,
         {{18, 10, 163, 29, kGrey, 10}, {18, 60, 173, 75, kGrey6, 5}, {192, 72, 228, 100, kWeatherIcon, kAll}}},
        {"8", 1, 348, 330, 3,
         Join({{{18, 10, 238, 35, kWhite, 10},
                {18, 60, 128, 105, kWhite, 30},
                {222, 62, 250, 90, kPop, kAll},
                {292, 62, 320, 90, kWind2, kAll},
                {18, 130, 330, 180, kWhite, 20},  // the headline
                {57, 202, 101, 246, kSunrise, kAll},
                {252, 202, 296, 246, kSunset, kAll},
                {47, 250, 107, 269, kWhite, 5},
                {242, 250, 302, 269, kWhite, 5}},
               Footer(287, false, kWhite)})},
        {"13", 1, 348, 240, 1,
         Join({Header(),
               {{162, 112, 190, 140, kDirection, kAll},
                {200, 115, 240, 133, kWhite, 5},
                {18, 165, 188, 183, kWhite, 10},
                {294, 164, 330, 200, kWind2, kAll}},
               Footer(200)})},
        {"9", 1, 348, 440, 5,
         Join({Header(),
               {{162, 112, 190, 140, kDirection, kAll},
                {18, 175, 188, 193, kWhite, 10},
                {294, 174, 330, 210, kWind2, kAll}},
               {{122, 250, 143, 266, kWeatherIcon, kAll},
                {122, 300, 143, 316, kWeatherIcon, kAll},
                {122, 350, 143, 366, kWeatherIcon, kAll},
                {234, 250, 262, 278, kDirection, kAll},
                {234, 350, 262, 378, kDirection, kAll},
                {18, 250, 98, 270, kWhite, 10}},
               Footer(397)})},
        {"10", 1, 348, 480, 5,
         Join({Header(),
               {{141, 118, 157, 134, kSnow, kAll},
                {22, 202, 50, 230, kDirection, kAll},
                {182, 202, 203, 218, kWeatherIcon, kAll},  // 22.png 0.25 at (180, 200)
                {18, 155, 173, 195, kWhite, 10},
                {175, 155, 330, 195, kWhite, 10}},
               Row(0, 240),
               {{22, 362, 43, 378, kWeatherIcon, kAll},
                {134, 362, 155, 378, kWeatherIcon, kAll},
                {33, 408, 49, 424, kSnow, kAll},
                {257, 408, 273, 424, kSnow, kAll},
                {55, 405, 105, 424, kWhite, 5}},
               Footer(437)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("layout ") + c.layout + " scale " + std::to_string(c.scale));
        auto layout = Layout(c.layout, c.scale);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->GetDataFlags(), c.flags);
        EXPECT_EQ(layout->GetSize(), std::make_pair(unsigned(c.width), unsigned(c.height)));
        Surface panel(layout->Draw(conditions, forecast));
        ASSERT_TRUE(panel.s);
        ASSERT_EQ(panel.Width(), c.width);
        ASSERT_EQ(panel.Height(), c.height);
        // Rounded corners stay transparent; the background fills the rest.
        EXPECT_EQ(cgtest::PixelAt(panel.s, 0, 0).a, 0);
        EXPECT_EQ(cgtest::PixelAt(panel.s, c.width - 1, c.height - 1).a, 0);
        EXPECT_GT(Count(panel.s, 0, 0, c.width, c.height, kBackground), c.width * c.height / 3);
        for (const auto& r : c.regions) {
            const int n = Count(panel.s, r.x0, r.y0, r.x1, r.y1, r.colour);
            const int min = r.min == kAll ? (r.x1 - r.x0) * (r.y1 - r.y0) : r.min;
            EXPECT_GE(n, min) << "region " << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
            EXPECT_LE(n, r.max) << "region " << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
        }
    }
    EXPECT_FALSE(Layout("14"));
    EXPECT_FALSE(Layout("01"));
    EXPECT_FALSE(Layout(""));
}

TEST_F(WeatherPanelTest, MissingIconsLeaveOutWhatDependsOnThem) {
    // A weather icon without a file leaves the whole current-conditions block
    // out; the footer is still drawn.
    {
        CurrentConditions cc = conditions;
        cc.weatherIcon = 99;
        Surface panel(Layout("0")->Draw(cc, forecast));
        EXPECT_EQ(Count(panel.s, 0, 0, 348, 230, kWhite), 0);
        EXPECT_EQ(Count(panel.s, 0, 0, 348, 230, kPop), 0);
        EXPECT_EQ(Count(panel.s, 20, 251, 36, 267, kRefresh), 16 * 16);
    }
    // A missing icon in the second column of the row: the first column stays,
    // the later ones go, the footer is in its place.
    {
        Forecast f = forecast;
        f.days[2].icon = 98;
        Surface panel(Layout("1")->Draw(conditions, f));
        EXPECT_EQ(Count(panel.s, 22, 295, 43, 311, kWeatherIcon), 21 * 16);
        EXPECT_EQ(Count(panel.s, 112, 220, 348, 330, kWeatherIcon), 0);
        EXPECT_EQ(Count(panel.s, 20, 351, 36, 367, kRefresh), 16 * 16);
    }
    fs::remove(IconDir(dir) + "sunset.png");
    fs::remove(IconDir(dir) + "22.png");
    fs::remove(IconDir(dir) + "pop_icon.png");
    // Layout 8: without the sunset icon neither sun icon, line nor time.
    {
        Surface panel(Layout("8")->Draw(conditions, forecast));
        EXPECT_EQ(Count(panel.s, 0, 195, 348, 285, kSunrise), 0);
        EXPECT_EQ(Count(panel.s, 0, 195, 348, 285, kWhite), 0);
        EXPECT_EQ(Count(panel.s, 200, 85, 280, 115, kWhite), 0);  // no precipitation figure
        EXPECT_GT(Count(panel.s, 18, 130, 330, 180, kWhite), 20);  // the headline stays
    }
    // Layout 10: the columns show no probability without 22.png, but the
    // amounts with snow.png; the labels above are drawn regardless.
    {
        Surface panel(Layout("10")->Draw(conditions, forecast));
        EXPECT_EQ(Count(panel.s, 55, 358, 105, 382, kWhite), 0);
        EXPECT_GT(Count(panel.s, 55, 405, 105, 424, kWhite), 5);
        EXPECT_GT(Count(panel.s, 175, 155, 330, 195, kWhite), 10);
    }
    // A missing pop icon ends the narrow block after the weather text.
    {
        Surface panel(Layout("0")->Draw(conditions, forecast));
        EXPECT_GT(Count(panel.s, 180, 110, 330, 129, kWhite), 10);
        EXPECT_EQ(Count(panel.s, 200, 165, 348, 230, kWind), 0);
    }
}

TEST_F(WeatherPanelTest, MissingAndMalformedValuesDrawPlaceholders) {
    // Records as a reader leaves them after an answer without these members,
    // or with numbers and texts no answer should hold.
    CurrentConditions cc = conditions;
    cc.temperature = std::numeric_limits<float>::infinity();
    cc.realFeelTemperature = std::nanf("");
    cc.weatherText = "Sunny\xFF\xC3";  // invalid UTF-8 would stop every later text
    cc.windDirection = "../../../../etc/x";
    cc.windDirectionLocalized.clear();
    Forecast f = forecast;
    f.days[0].sunRise = 0;
    f.days[0].moonRise = f.days[0].moonSet + 3600;  // moonset before moonrise
    for (const char* name : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}) {
        SCOPED_TRACE(name);
        auto layout = Layout(name);
        Surface panel(layout->Draw(cc, f));
        ASSERT_TRUE(panel.s);
        EXPECT_EQ(cairo_surface_status(panel.s), CAIRO_STATUS_SUCCESS);
        // No direction icon for a text that is not a compass word.
        EXPECT_EQ(Count(panel.s, 0, 0, panel.Width(), 240, kDirection), 0);
        // An empty forecast (a layout that needs none, or a short answer)
        // draws the all-zero day, never reads past the end.
        Surface empty(layout->Draw(CurrentConditions{}, Forecast{}));
        ASSERT_TRUE(empty.s);
    }
    {
        // The texts after the invalid weather text are still drawn.
        Surface panel(Layout("0")->Draw(cc, f));
        EXPECT_GT(Count(panel.s, 208, 202, 268, 221, kWhite), 3);
        EXPECT_GT(Count(panel.s, 270, 202, 330, 221, kWhite), 3);
    }
    {
        // Sunrise 0 shows "-" while the sunset time is drawn.
        Surface panel(Layout("8")->Draw(cc, f));
        const int rise = Count(panel.s, 47, 250, 107, 269, kWhite);
        const int set = Count(panel.s, 242, 250, 302, 269, kWhite);
        EXPECT_GT(rise, 0);
        EXPECT_GT(set, 2 * rise);
    }
    // Sizes no overlay can show give no picture.
    for (double scale : {0.0, -1.0, 100.0, std::nan("")}) {
        auto layout = Layout("9", scale);
        EXPECT_EQ(layout->Draw(conditions, forecast), nullptr) << scale;
    }
    EXPECT_EQ(AccuWeatherLayout::PixelSize(348, 1.5), 522u);
    EXPECT_EQ(AccuWeatherLayout::PixelSize(375, 1.5), 562u);
    EXPECT_EQ(AccuWeatherLayout::PixelSize(102, 0.5), 51u);
    EXPECT_EQ(AccuWeatherLayout::PixelSize(348, -2), 0u);
}

TEST_F(WeatherPanelTest, TranslatedWordsReachThePanel) {
    // A wide translation of "Wind gusts" fills more of its box than the
    // English word; the weekdays of layout 9 are translated too.
    auto layout = Layout("13");
    Surface english(layout->Draw(conditions, forecast));
    Surface englishNine(Layout("9")->Draw(conditions, forecast));
    WriteDictionary("de", R"({"Wind gusts":"MMMMMMMMM","Thu":"MMMM"})");
    dictionary->Load("de-de");
    Surface german(layout->Draw(conditions, forecast));
    EXPECT_GT(Count(german.s, 18, 165, 188, 183, kWhite), Count(english.s, 18, 165, 188, 183, kWhite) + 20);
    // 17 December 2026 is a Thursday: the first row of layout 9.
    Surface nine(Layout("9")->Draw(conditions, forecast));
    EXPECT_GT(Count(nine.s, 18, 250, 98, 270, kWhite), Count(englishNine.s, 18, 250, 98, 270, kWhite) + 20);
}

}  // namespace
