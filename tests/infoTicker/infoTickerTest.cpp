// The info ticker: its configuration, band placement, pages and crawl with an
// injected clock, placeholders, text over "/infoticker.cgi", the URL source
// and the weather placeholders against the weather proxy stand-in.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "../api/httpTestClient.h"
#include "../customGraphics/testHelpers.h"
#include "../support/fakeParams.h"
#include "../weather/weatherProxy.h"
#include "api/httpServer.h"
#include "appContext.h"
#include "services/infoTickerOverlay.h"
#include "services/serviceManager.h"
#include "services/weather/accuWeatherAPIUtils.h"
#include "utils/httpManager.h"
#include "utils/overlay/cairoUtils.h"
#include "utils/paramsManager.h"

namespace {

namespace fs = std::filesystem;
using cgtest::PixelAt;

// 2026-12-16 09:05:30 UTC.
constexpr int64_t kMorningMs = 1797411930000;

using weathertest::WeatherProxy;

std::string Config(const std::string& font) {
    return R"({"width":1920,"height":1080,"showClock":0,"clockType":"24h","textColor":"255,255,255",)"
           R"("bgColor":"0,0,255","weatherLocation":"","weatherLang":"","weatherUnits":"","numberOfLines":1,)"
           R"("switchingTime":5,"fontSize":20,"sourceType":"text","source":"Hello","font":")" +
           font + "\"}";
}

class InfoTickerTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        font = cgtest::TestFont();
        if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
        setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
        fs::create_directories(dir + "/tmp");
        ticker = std::make_shared<InfoTickerOverlay>(4, "ticker", std::vector<int>{1}, 2);
        ticker->SetClock([this] { return nowMs.load(); });
    }
    void TearDown() override {
        if (ticker) ticker->Stop(false);
        ticker.reset();
        getAppContext().paramsManager.reset();
        unsetenv("QUILLVISTA_ROOT");
        ServiceFixture::TearDown();
    }
    // The base document with the members of `members` put in place of its own.
    rapidjson::Document Merged(const std::string& members) {
        rapidjson::Document base, add;
        base.Parse(Config(font).c_str());
        add.Parse(members.c_str());
        EXPECT_TRUE(add.IsObject()) << members;
        // Read through a const view: C++20 finds comparing mutable member iterators ambiguous.
        const rapidjson::Value& added = add;
        for (const auto& m : added.GetObject()) {
            base.RemoveMember(m.name.GetString());
            base.AddMember(rapidjson::Value(m.name, base.GetAllocator()), rapidjson::Value(m.value, base.GetAllocator()),
                           base.GetAllocator());
        }
        return base;
    }
    static std::string Text(const rapidjson::Value& value) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        value.Accept(writer);
        return buffer.GetString();
    }
    bool ConfigureWith(const std::string& members) { return ticker->ParseConfiguration(Merged(members)); }
    // The camera's weather server ("ServerURL") is the proxy.
    void AskWeatherOf(const WeatherProxy& proxy) {
        ASSERT_FALSE(proxy.url.empty());
        HttpManager::Init();
        auto params = std::make_shared<qvtest::FakeParams>();
        params->SetWatched("ServerURL", proxy.url);
        getAppContext().paramsManager = params;
    }
    // One band picture; the caller destroys it.
    struct Band {
        explicit Band(cairo_surface_t* s) : surface(s) {}
        ~Band() {
            if (surface) cairo_surface_destroy(surface);
        }
        int Width() const { return cairo_image_surface_get_width(surface); }
        int Height() const { return cairo_image_surface_get_height(surface); }
        // Pixels of the text colour (white) in the rectangle.
        int White(int x0, int y0, int x1, int y1) const { return cgtest::CountColor(surface, x0, y0, x1, y1, 255, 255, 255); }
        cairo_surface_t* surface;
    };

    std::string font;
    std::atomic<int64_t> nowMs{kMorningMs};
    std::shared_ptr<InfoTickerOverlay> ticker;
};

TEST_F(InfoTickerTest, ConfigurationKeysDefaultsAndMetrics) {
    // "font" is read last, after the optional keys, and is required.
    rapidjson::Document noFont;
    noFont.Parse(R"({"width":1920,"height":1080,"showClock":0,"clockType":"24h","textColor":"1,1,1","bgColor":"0,0,0",)"
                 R"("weatherLocation":"","weatherLang":"","weatherUnits":"","numberOfLines":1,"switchingTime":5,)"
                 R"("fontSize":20,"sourceType":"text","source":"x","crawlLeft":true})");
    EXPECT_FALSE(ticker->ParseConfiguration(noFont));
    EXPECT_TRUE(Logged("Invalid InfoTicker service configuration: Member 'font' is not of type string"));
    EXPECT_TRUE(ticker->GetCrawlLeft());  // keys before the failing one keep their new values

    struct Case {
        const char* members;
        bool ok;
        const char* logged;
    } cases[] = {
        {R"({"width":"1920"})", false, "Member 'width' is not of type int"},
        {R"({"source":null})", false, "Member 'source' is not of type string"},
        {R"({"crawlLeft":"yes","pos_y":"0.2","crawlSpeed":"fast","coordSystem":5})", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        ClearLog();
        EXPECT_EQ(ConfigureWith(c.members), c.ok);
        if (*c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << Log();
        }
    }
    // Optional keys of another kind take their defaults.
    EXPECT_FALSE(ticker->GetCrawlLeft());
    EXPECT_DOUBLE_EQ(ticker->GetPosY(), 0.05);
    EXPECT_DOUBLE_EQ(ticker->GetCrawlSpeed(), 1.0);
    EXPECT_EQ(ticker->GetCoordSystem(), "bottom");
    EXPECT_EQ(ticker->GetMargin(), 38);  // int(1920 x 0.02)

    // A font that does not load falls back to the package font: with neither
    // there is a band but no text.
    ASSERT_TRUE(ConfigureWith(R"({"font":"/nonexistent.ttf"})"));
    Band band(ticker->DrawTicker("WWWW"));
    ASSERT_TRUE(band.surface);
    EXPECT_EQ(band.White(0, 0, band.Width(), band.Height()), 0);
}

TEST_F(InfoTickerTest, BandSizeAndPlacement) {
    // fontSize 20: padding 3 + 24 per line + 6.
    ASSERT_TRUE(ConfigureWith(R"({"numberOfLines":2})"));
    Band band(ticker->DrawTicker("x"));
    ASSERT_TRUE(band.surface);
    EXPECT_EQ(band.Width(), 1920 - 2 * 38);
    EXPECT_EQ(band.Height(), 3 + 2 * 24 + 6);

    ASSERT_TRUE(ConfigureWith(R"({"pos_y":0.1,"coordSystem":"bottom"})"));
    EXPECT_EQ(ticker->BandTop(60), 912);
    double x = 0, y = 0;
    ticker->BandPosition(60, x, y);
    EXPECT_NEAR(x, 38.0 / 1919 * 2 - 1, 1e-9);
    EXPECT_NEAR(y, 912.0 / 1079 * 2 - 1, 1e-9);
    ASSERT_TRUE(ConfigureWith(R"({"pos_y":0.1,"coordSystem":"top"})"));
    EXPECT_EQ(ticker->BandTop(60), 108);
    // Never above the frame, never below its bottom edge.
    ASSERT_TRUE(ConfigureWith(R"({"pos_y":-1.0,"coordSystem":"top"})"));
    ticker->BandPosition(60, x, y);
    EXPECT_DOUBLE_EQ(y, -1.0);
    ASSERT_TRUE(ConfigureWith(R"({"pos_y":-1.0,"coordSystem":"bottom"})"));
    ticker->BandPosition(60, x, y);
    EXPECT_DOUBLE_EQ(y, (1080.0 - 120.0) / 1080.0);

    // Sizes no picture can have give none, without overflow or a stall.
    for (const char* members : {R"({"numberOfLines":2147483647})", R"({"fontSize":2147483647})",
                                R"({"width":0})", R"({"numberOfLines":-3})"}) {
        SCOPED_TRACE(members);
        ASSERT_TRUE(ConfigureWith(members));
        EXPECT_EQ(ticker->DrawTicker("text"), nullptr);
    }
    ClearLog();
    EXPECT_EQ(ticker->Pass(), 5000);
    EXPECT_TRUE(Logged("InfoTicker: create image error"));
    EXPECT_EQ(output->Displays(), 0u);
}

TEST_F(InfoTickerTest, PagesOfWrappedLinesSwitchInTurn) {
    ASSERT_TRUE(ConfigureWith(R"({"numberOfLines":2,"switchingTime":3})"));
    const std::string text = "One\nTwo\nThree\nFour\nFive";
    const int64_t expected[] = {2, 4, 0, 2, 4, 0};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        Band band(ticker->DrawTicker(text));
        ASSERT_TRUE(band.surface);
        EXPECT_EQ(ticker->GetLines().size(), 5u);
        EXPECT_EQ(ticker->GetPageStart(), expected[i]);
        // Line slots: 3..27 and 27..51. The last page has one line only.
        EXPECT_GT(band.White(0, 3, band.Width(), 27), 0);
        if (i % 3 == 2) {
            EXPECT_EQ(band.White(0, 28, band.Width(), band.Height()), 0);
        } else {
            EXPECT_GT(band.White(0, 28, band.Width(), band.Height()), 0);
        }
    }

    // Through the worker's pass: one page per pass, a refresh and a new build
    // only at the start of a cycle; the pass lasts the switching time.
    ASSERT_TRUE(ConfigureWith(R"({"numberOfLines":2,"switchingTime":3,"source":"A\nB\nC #timesec"})"));
    EXPECT_EQ(ticker->Pass(), 3000);
    EXPECT_EQ(ticker->GetDisplayText(), "A\nB\nC 9:05:30");
    nowMs += 3000;
    ticker->Pass();  // second page: no rebuild
    EXPECT_EQ(ticker->GetDisplayText(), "A\nB\nC 9:05:30");
    EXPECT_EQ(ticker->GetPageStart(), 0);
    nowMs += 3000;
    ticker->Pass();
    EXPECT_EQ(ticker->GetDisplayText(), "A\nB\nC 9:05:36");
    EXPECT_EQ(output->Displays(), 3u);

    ASSERT_TRUE(ConfigureWith(R"({"switchingTime":0})"));
    EXPECT_EQ(ticker->Pass(), 0);  // the worker waits its minimum of 10 ms
}

// Text from /infoticker.cgi or a URL may be in any encoding: a byte that is
// not UTF-8 is drawn as "?" and the rest of the picture is still drawn.
TEST_F(InfoTickerTest, TextThatIsNotUtf8IsDrawnWithMarksInItsPlace) {
    ASSERT_TRUE(ConfigureWith(R"({"numberOfLines":2})"));
    {
        Band band(ticker->DrawTicker("Caf\xE9\nTwo"));
        ASSERT_TRUE(band.surface);
        ASSERT_EQ(ticker->GetLines().size(), 2u);
        EXPECT_EQ(ticker->GetLines()[0], "Caf?");
        EXPECT_GT(band.White(0, 3, band.Width(), 27), 0);
        EXPECT_GT(band.White(0, 28, band.Width(), band.Height()), 0);
    }
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true})"));
    ticker->ClearLines();
    Band crawl(ticker->DrawTicker("Caf\xE9 au lait"));
    ASSERT_EQ(ticker->GetLines().size(), 1u);
    EXPECT_EQ(ticker->GetLines()[0], "Caf? au lait");
    EXPECT_GT(ticker->GetCrawlTextWidth(), 50);
}

TEST_F(InfoTickerTest, CrawlMovesByATenthOfAPercentOfTheAreaPerPicture) {
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true,"source":"Crawling\nalong"})"));
    const int area = 1920 - 2 * 38;  // no clock
    const int strip = area - 40;
    Band first(ticker->DrawTicker("Crawling\nalong"));
    ASSERT_EQ(ticker->GetLines().size(), 1u);
    EXPECT_EQ(ticker->GetLines()[0], "Crawling along");
    const int textWidth = ticker->GetCrawlTextWidth();
    EXPECT_GT(textWidth, 50);
    EXPECT_DOUBLE_EQ(ticker->GetCrawlOffset(), area / 1000.0);
    EXPECT_EQ(first.White(0, 0, first.Width(), first.Height()), 0);  // still outside the strip

    // Once the whole line has left the strip on the left, it starts again.
    int pictures = 1;
    double last = ticker->GetCrawlOffset();
    while (ticker->GetCrawlOffset() != 0.0 && pictures < 100000) {
        last = ticker->GetCrawlOffset();
        Band band(ticker->DrawTicker("Crawling\nalong"));
        ++pictures;
        if (pictures == 1000) {
            EXPECT_GT(band.White(0, 0, band.Width(), band.Height()), 0);
        }
    }
    EXPECT_EQ(ticker->GetCrawlOffset(), 0.0);
    EXPECT_LT(last, textWidth + strip);
    EXPECT_GE(last + area / 1000.0, textWidth + strip);

    // crawlSpeed 2 moves twice as far; 0 keeps the line at the right edge. An
    // empty text still runs its offset over the strip.
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true,"crawlSpeed":2.0})"));
    Band fast(ticker->DrawTicker("x"));
    EXPECT_DOUBLE_EQ(ticker->GetCrawlOffset(), 2 * area / 1000.0);
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true,"crawlSpeed":0})"));
    for (int i = 0; i < 3; ++i) Band still(ticker->DrawTicker("x"));
    EXPECT_DOUBLE_EQ(ticker->GetCrawlOffset(), 0.0);
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true})"));
    ticker->ClearLines();
    pictures = 0;
    do {
        Band band(ticker->DrawTicker(""));
        ++pictures;
    } while (ticker->GetCrawlOffset() != 0.0 && pictures < 5000);
    EXPECT_EQ(pictures, static_cast<int>(std::ceil(strip / (area / 1000.0))));

    // Through the worker: 40 ms per pass, and a time placeholder rebuilds the
    // line once a second without losing the offset.
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true,"source":"Now #timesec"})"));
    EXPECT_EQ(ticker->Pass(), 40);
    EXPECT_EQ(ticker->GetDisplayText(), "Now 9:05:30");
    nowMs += 40;
    ticker->Pass();
    const double offset = ticker->GetCrawlOffset();
    nowMs += 1000;
    ticker->Pass();
    EXPECT_EQ(ticker->GetDisplayText(), "Now 9:05:31");
    EXPECT_DOUBLE_EQ(ticker->GetCrawlOffset(), offset + area / 1000.0);
}

TEST_F(InfoTickerTest, ClockBoxAndHalfTransparentBand) {
    ASSERT_TRUE(ConfigureWith(R"({"showClock":1,"clockType":"24h","bgColor":"0,0,255,0.5","source":""})"));
    Band band(ticker->DrawTicker(""));
    ASSERT_TRUE(band.surface);
    // The box is as wide as "00:00" at size 20 plus twice the text gap.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    auto fontData = CairoUtils::LoadFont(font);
    cairo_set_font_face(cr, fontData->fontFace);
    cairo_set_font_size(cr, 20);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "00:00", &extents);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
    const int box = static_cast<int>(extents.width) + 40;
    EXPECT_EQ(ticker->GetClockBoxWidth(), box);
    // Opaque black with the white time "9:05" centred; the band beside it half transparent.
    EXPECT_EQ(PixelAt(band.surface, 1, 1).a, 255);
    EXPECT_EQ(PixelAt(band.surface, 1, 1).r, 0);
    EXPECT_GT(band.White(0, 0, box, band.Height()), 10);
    EXPECT_EQ(band.White(0, 0, 18, band.Height()), 0);  // "9:05" is narrower than "00:00"
    EXPECT_NEAR(PixelAt(band.surface, box + 5, 5).a, 128, 1);
    EXPECT_NEAR(PixelAt(band.surface, box + 5, 5).b, 255, 2);

    ASSERT_TRUE(ConfigureWith(R"({"showClock":1,"clockType":"12h"})"));
    Band twelve(ticker->DrawTicker(""));
    EXPECT_GT(ticker->GetClockBoxWidth(), box);  // "00:00 AM"
}

TEST_F(InfoTickerTest, PlaceholdersLongestFirst) {
    struct Case {
        const char* clockType;
        const char* source;
        const char* shown;
    } cases[] = {
        {"24h", "#time12 #time", "9:05 AM 9:05"},
        {"12h", "#time24|#time|#timesec", "9:05|9:05 AM|9:05:30 AM"},
        {"24h", "#dateuk #date #dateus", "16.12.2026 2026-12-16 12/16/2026"},
        {"24h", "#timesec #timesec", "9:05:30 9:05:30"},
        {"24h", "#sunrise #temperature #weathertext.", "#sunrise 0 \xC2\xB0 ."},  // no readings yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        std::string members = std::string(R"({"clockType":")") + c.clockType + R"(","source":")" + c.source + "\"}";
        ASSERT_TRUE(ConfigureWith(members));
        ticker->Pass();
        EXPECT_EQ(ticker->GetDisplayText(), c.shown);
    }
}

TEST_F(InfoTickerTest, TextOverHttpIsTakenAtTheNextCycle) {
    ASSERT_TRUE(ConfigureWith(R"({"numberOfLines":2})"));
    ticker->Pass();
    EXPECT_EQ(ticker->GetDisplayText(), "Hello");

    HttpRequestState get;
    get.method = "GET";
    get.SetArgument("text", "Fresh news");
    get.SetArgument("service_id", "4");
    EXPECT_EQ(ticker->SetText(get), "");
    EXPECT_TRUE(ticker->IsWakeSet());
    EXPECT_EQ(ticker->GetPageStart(), 0);
    ticker->Pass();  // same second as the last build: refreshed, not yet built
    EXPECT_FALSE(ticker->IsWakeSet());
    EXPECT_EQ(ticker->GetRawText(), "Fresh news");
    EXPECT_EQ(ticker->GetDisplayText(), "Hello");
    nowMs += 1000;
    ticker->Pass();  // no refresh (a second after the last), but the new text is cut into lines
    EXPECT_EQ(ticker->GetDisplayText(), "Fresh news");
    ASSERT_EQ(ticker->GetLines().size(), 1u);
    EXPECT_EQ(ticker->GetLines()[0], "Fresh news");

    HttpRequestState post;
    post.method = "POST";
    post.body = "Posted\nbody";
    post.SetArgument("text", "ignored");
    EXPECT_EQ(ticker->SetText(post), "");
    nowMs += 1000;
    ticker->Pass();
    EXPECT_EQ(ticker->GetDisplayText(), "Posted\nbody");

    ASSERT_TRUE(ConfigureWith(R"({"sourceType":"url","source":"http://127.0.0.1:1/"})"));
    EXPECT_EQ(ticker->SetText(get), "Source type has to be text");
    EXPECT_EQ(ticker->GetSource(), "http://127.0.0.1:1/");
}

TEST_F(InfoTickerTest, WorkerWakesForNewTextAndStops) {
    ticker->SetClock(nullptr);
    ticker->SetConfiguration(Merged(R"({"switchingTime":60})"));  // the worker starts only after the framework's read
    ASSERT_TRUE(ticker->IsConfigured());
    ticker->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 1; }));
    // A later second than the first build, so the woken pass builds the text.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    HttpRequestState get;
    get.method = "GET";
    get.SetArgument("text", "Woken");
    ASSERT_EQ(ticker->SetText(get), "");
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() == 2; }, 5000));
    ticker->Stop(true);
    EXPECT_EQ(ticker->GetDisplayText(), "Woken");
    EXPECT_FALSE(ticker->IsRunning());
}

TEST_F(InfoTickerTest, UrlSourceAtMostOnceAMinuteAndKeptOnFailure) {
    WeatherProxy proxy;
    ASSERT_FALSE(proxy.url.empty());
    HttpManager::Init();
    const std::string url = proxy.url + "/index.php?a=AccuWeatherProxy&q=/currentconditions/v1/1";
    ASSERT_TRUE(ConfigureWith(R"({"crawlLeft":true,"sourceType":"url","source":")" + url + "\"}"));
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 1);
    EXPECT_NE(ticker->GetRawText().find("Partly sunny"), std::string::npos);
    for (int64_t step : {1000, 29000, 29000}) {  // 59 s after the first fetch
        nowMs += step;
        ticker->Pass();
    }
    EXPECT_EQ(proxy.Count("total"), 1);
    proxy.Mode("drop");
    nowMs += 1000;
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 2);
    EXPECT_NE(ticker->GetDisplayText().find("Partly sunny"), std::string::npos);  // the last text stays
    proxy.Mode("huge");
    nowMs += 60000;
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 3);
    EXPECT_NE(ticker->GetDisplayText().find("Partly sunny"), std::string::npos);
}

TEST_F(InfoTickerTest, WeatherPlaceholdersFromTheProxy) {
    WeatherProxy proxy;
    ASSERT_NO_FATAL_FAILURE(AskWeatherOf(proxy));

    // Only what the text asks for is requested.
    ASSERT_TRUE(ConfigureWith(R"({"weatherLocation":"178087","weatherLang":"de-de","weatherUnits":"Metric",)"
                              R"("source":"No weather here #time"})"));
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 0);

    ASSERT_TRUE(ConfigureWith(R"({"weatherLocation":"178087","weatherLang":"de-de","weatherUnits":"Metric",)"
                              R"("source":"#temperature, sun #sunrise-#sunset, #weathertext"})"));
    ticker->Pass();
    EXPECT_EQ(proxy.Count("current"), 1);
    EXPECT_EQ(proxy.Count("forecast1"), 1);
    const int rise = 1797372000 + 8 * 3600 + 12 * 60, set = 1797372000 + 16 * 3600 + 3 * 60;
    const std::string shown = "8 \xC2\xB0" "C, sun " + formatTime(rise, true, false) + "-" + formatTime(set, true, false) +
                              ", Rain Thursday, then snow showers Friday";
    EXPECT_EQ(ticker->GetDisplayText(), shown);
    EXPECT_TRUE(fs::exists(AccuWeatherAPIUtils::CacheFilePath(AccuWeatherAPIUtils::Current, "4")));

    // A minute later the answers come from the cache files.
    nowMs += 60000;
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 2);

    // Malformed answers (no cache to fall back on) keep the last readings.
    fs::remove(AccuWeatherAPIUtils::CacheFilePath(AccuWeatherAPIUtils::Current, "4"));
    fs::remove(AccuWeatherAPIUtils::CacheFilePath(AccuWeatherAPIUtils::OneDay, "4"));
    proxy.Mode("malformed");
    nowMs += 60000;
    ticker->Pass();
    EXPECT_EQ(proxy.Count("total"), 4);
    EXPECT_TRUE(Logged("InfoTicker: invalid current conditions response: [{"));
    EXPECT_TRUE(Logged("InfoTicker: invalid forecast response: {"));
    EXPECT_EQ(ticker->GetDisplayText(), shown);

    // Imperial: the forecast comes in Fahrenheit and the reading takes the
    // "Imperial" values.
    proxy.Mode("normal");
    ASSERT_TRUE(ConfigureWith(R"({"weatherLocation":"178087","weatherLang":"en-us","weatherUnits":"imperial",)"
                              R"("source":"#temperature"})"));
    ticker->Pass();
    EXPECT_EQ(ticker->GetDisplayText(), "46 \xC2\xB0" "F");
}

// Removing or stopping the ticker must not wait for a request in flight:
// the proxy answers only after 10 s, the stop comes back well before, and
// the aborted request is no malformed answer.
TEST_F(InfoTickerTest, AStopAbortsTheRequestInFlight) {
    WeatherProxy proxy;
    ASSERT_NO_FATAL_FAILURE(AskWeatherOf(proxy));
    const std::string page = proxy.url + "/index.php?a=AccuWeatherProxy&q=/currentconditions/v1/1";
    const std::string cases[] = {
        R"({"sourceType":"url","source":")" + page + "\"}",
        R"({"weatherLocation":"178087","weatherLang":"de-de","weatherUnits":"Metric","source":"#temperature"})",
        R"({"weatherLocation":"178087","weatherLang":"de-de","weatherUnits":"Metric","source":"#sunrise"})",
    };
    proxy.Mode("slow&delay=10");
    int asked = 0;
    for (const std::string& members : cases) {
        SCOPED_TRACE(members);
        ticker->SetConfiguration(Merged(members));
        ASSERT_TRUE(ticker->IsConfigured());
        ticker->Start();
        ASSERT_TRUE(cgtest::waitUntil([&] { return proxy.Count("total") > asked; }, 20000));
        asked = proxy.Count("total");
        const auto start = std::chrono::steady_clock::now();
        ticker->Stop(false);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_FALSE(ticker->IsRunning());
    }
    EXPECT_EQ(output->Displays(), 0u);
    EXPECT_FALSE(Logged("invalid")) << Log();
    proxy.Mode("normal");
}

TEST_F(InfoTickerTest, RouteFindsTheTickerByIdOrName) {
    HttpManager::Init();
    auto manager = std::make_shared<ServiceManager>();
    getAppContext().serviceManager = manager;
    const std::string ticker1 = Text(Merged(R"({"enabled":1,"id":1,"name":"infoticker","customName":"News"})"));
    const std::string ticker2 =
        Text(Merged(R"({"enabled":1,"id":2,"name":"infoticker","customName":"Feed","sourceType":"url"})"));
    manager->SetConfiguration(R"({"services":[)" + ticker1 + "," + ticker2 +
                              R"(,{"enabled":1,"id":3,"name":"images","overlayList":[]}]})");
    manager->ApplyConfiguration();
    ASSERT_EQ(manager->GetConfigurations().size(), 3u);
    HttpServer server(0);
    ASSERT_TRUE(server.Start());
    const int port = server.GetPort();
    struct Case {
        std::string query;
        long status;
        const char* message;
    } cases[] = {
        {"text=x", 400, "HttpServer: Parameter service_id or service_name has to be specified"},
        {"service_id=9&text=x", 400, "HttpServer: Service not found"},
        {"service_id=3&text=x", 400, "HttpServer: Service not found"},  // an images service
        {"service_id=2&text=x", 400, "HttpServer: Error - Source type has to be text"},
        {"service_name=news&text=Hello%20there", 200, "OK"},
    };
    for (const auto& c : cases) {
        auto r = apitest::Get(port, "/infoticker.cgi?" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query;
        EXPECT_NE(r.body.find(c.message), std::string::npos) << c.query << ": " << r.body;
    }
    auto service = std::dynamic_pointer_cast<InfoTickerOverlay>(manager->FindService(1, "")->service);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->GetSource(), "Hello there");
    auto r = apitest::Post(port, "/infoticker.cgi?service_id=1", "Body text", {"Content-Type: text/plain"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(service->GetSource(), "Body text");
    server.Stop();
    getAppContext().serviceManager.reset();
    manager->StopServices();
}

}  // namespace
