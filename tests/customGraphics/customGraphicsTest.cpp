// Custom graphics: reading the configuration, drawing zones and placeholders,
// paging, the run loop and HTTP updates, with an injected clock.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <ctime>

#include "api/httpServer.h"
#include "services/customGraphics.h"
#include "testHelpers.h"
#include "utils/fileUtils.h"

namespace {

using cgtest::CountColor;

using cgtest::Parse;

std::string Zone(const std::string& name, const std::string& extra, const std::string& font = "") {
    return R"({"name":")" + name + R"(","pos_x":10,"pos_y":10,"wrapText":false,"textLines":1,"textWidth":280,)"
           R"("textAlign":"A_LEFT","textColor":"255,0,0","font":")" + font +
           R"(","fontSize":40,"switchingTime":0)" + extra + "}";
}

std::string Config(const std::string& zones, const std::string& background =
                       R"("background":"custom","customAreaColor":"0,0,255","customAreaWidth":300,)"
                       R"("customAreaHeight":150,"customAreaCorners":"sharp")") {
    return R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"bottom_right","clockFormat":"24h",)" +
           background + R"(,"mappingZones":[)" + zones + "]}";
}

std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

class CustomGraphicsTest : public cgtest::ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        font = cgtest::TestFont();
        service = std::make_shared<CustomGraphics>(7, "graphics", std::vector<int>{1}, 3);
    }
    void TearDown() override {
        service->Stop(false);
        service.reset();
        ServiceFixture::TearDown();
    }
    bool Configure(const std::string& text) {
        auto document = Parse(text);
        return service->ParseConfiguration(document);
    }
    HttpRequestState Request(std::initializer_list<std::pair<std::string, std::string>> args,
                             const std::string& body = "") {
        HttpRequestState state;
        state.method = "POST";
        for (const auto& [k, v] : args) state.SetArgument(k, v);
        state.body = body;
        return state;
    }
    std::shared_ptr<PlainZone> Plain(size_t i) { return std::dynamic_pointer_cast<PlainZone>((*service->GetZones())[i]); }

    std::string font;
    std::shared_ptr<CustomGraphics> service;
};

// ------------------------------------------------------------ configuration

TEST_F(CustomGraphicsTest, RequiredKeysStopTheReading) {
    EXPECT_FALSE(Configure(R"({"pos_x":0,"pos_y":0,"width":1920,"height":1080,"coordSystem":"top",)"
                           R"("background":"custom","mappingZones":[]})"));
    EXPECT_TRUE(Logged("[ Error   ] Invalid CustomGraphics service configuration: Member 'clockFormat' is not of type string"));
    EXPECT_FALSE(Configure(R"({"pos_x":"0"})"));
    EXPECT_TRUE(Logged("Invalid CustomGraphics service configuration: Member 'pos_x' is not of type int"));
    EXPECT_FALSE(Configure(Config("").substr(0, Config("").find(",\"mappingZones\"")) + R"(,"mappingZones":{}})"));
    EXPECT_TRUE(Logged("Invalid CustomGraphics service configuration: Member 'mappingZones' is not of type array"));
    EXPECT_TRUE(service->GetZones()->empty());
}

TEST_F(CustomGraphicsTest, ZoneKindsAndDroppedZones) {
    const std::string text = R"(,"text":[{"source":"a"}])";
    ASSERT_TRUE(Configure(Config(Zone("untyped", text) + "," + Zone("clock", text + R"(,"type":"clock")") + "," +
                                 Zone("five", text + R"(,"type":5)") + ",7," +
                                 Zone("notext", R"(,"type":"plain")") + "," +
                                 Zone("badsource", R"(,"type":"plain","text":[{"source":1}])") + "," +
                                 Zone("last", text + R"(,"type":"plain")"))));
    auto zones = service->GetZones();
    ASSERT_EQ(zones->size(), 3u);
    EXPECT_EQ((*zones)[0]->name, "untyped");
    EXPECT_EQ((*zones)[1]->name, "five");
    EXPECT_EQ((*zones)[2]->name, "last");
    EXPECT_TRUE(Logged("[ Warning ] CustomGraphics - Invalid mapping zone parameters"));
    EXPECT_TRUE(Logged("[ Error   ] CustomGraphics - Invalid standard text zone parameters: Member 'text' is not of type array"));
    EXPECT_TRUE(Logged("[ Error   ] CustomGraphics - Invalid text source parameters: Member 'source' is not of type string"));
    EXPECT_FALSE(Logged("clock"));
    EXPECT_EQ(service->GetAnchor(), 3);
}

TEST_F(CustomGraphicsTest, TimerZoneSettings) {
    const std::string settings =
        R"("startDate":0,"targetDate":100,"displayDay":true,"displayHour":true,"displayMinute":true,)"
        R"("displaySeconds":true,"hideZeros":false,"idleText":"idle",)";
    ASSERT_TRUE(Configure(Config(
        Zone("both", R"(,"type":"countdown","settings":{"countdown":"yes","countup":true,)" + settings +
                         R"("delimiter":"colon","loop":true,"loopPeriod":5,"waitingPeriod":1})") + "," +
        Zone("odd", R"(,"type":"countdown","settings":{)" + settings + R"("delimiter":"dots","loop":false})") + "," +
        Zone("bad", R"(,"type":"countdown","settings":{)" + settings + R"("delimiter":"letters","loop":false})") +
        "," + Zone("far", R"(,"type":"countdown","settings":{"startDate":-9223372036854775807,)"
                          R"("targetDate":9223372036854775807,"displayDay":true,"displayHour":true,)"
                          R"("displayMinute":true,"displaySeconds":true,"hideZeros":false,"idleText":"",)"
                          R"("delimiter":"colon","loop":false})"))));
    auto zones = service->GetZones();
    ASSERT_EQ(zones->size(), 3u);
    auto both = std::dynamic_pointer_cast<TimerZone>((*zones)[0]);
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->countdown);  // "yes" is no bool: the creation value stays
    EXPECT_TRUE(both->countup);
    EXPECT_FALSE(both->loop);
    EXPECT_EQ(both->loopPeriod, 5);
    EXPECT_EQ(both->separator, ":");
    EXPECT_EQ(both->targetDate, 100LL * 1000000000);
    EXPECT_TRUE(Logged("CustomGraphics - Invalid loop settings: CountUp and Loop are not compatible"));
    auto odd = std::dynamic_pointer_cast<TimerZone>((*zones)[1]);
    EXPECT_TRUE(Logged("[ Error   ] CustomGraphics - Invalid output type or missing definitions!"));
    EXPECT_EQ(odd->separator, "");
    EXPECT_FALSE(odd->colonDelimiter);
    EXPECT_TRUE(Logged("CustomGraphics - Invalid timer parameters: Member 'suffixSeconds' is not of type string"));
    auto far = std::dynamic_pointer_cast<TimerZone>((*zones)[2]);
    EXPECT_EQ(far->targetDate, TimerZone::kMaxDateNs);
    EXPECT_EQ(far->startDate, -TimerZone::kMaxDateNs);
}

TEST_F(CustomGraphicsTest, BackgroundKeys) {
    ASSERT_TRUE(Configure(Config("")));
    EXPECT_EQ(service->GetAreaWidth(), 300);
    ASSERT_TRUE(Configure(Config("", R"("background":"custom","customAreaColor":"0,255,0","customAreaWidth":400,)"
                                     R"("customAreaHeight":100,"customAreaCorners":"round")")));
    EXPECT_EQ(service->GetAreaWidth(), 400);
    EXPECT_EQ(service->GetAreaCorners(), "round");
    // Incomplete: 300 x 150, sharp, and the colour of the previous configuration.
    ASSERT_TRUE(Configure(Config("", R"("background":"custom","customAreaColor":"255,0,0","customAreaWidth":400,)"
                                     R"("customAreaHeight":100)")));
    EXPECT_TRUE(Logged("[ Warning ] CustomGraphics - missing custom background parameters: using default configuration"));
    EXPECT_EQ(service->GetAreaWidth(), 300);
    EXPECT_EQ(service->GetAreaHeight(), 150);
    EXPECT_EQ(service->GetAreaCorners(), "sharp");
    EXPECT_DOUBLE_EQ(service->GetAreaColor().g, 1.0);
    ASSERT_TRUE(Configure(Config("", R"("background":"image","image":"/x/a.png")")));
    EXPECT_EQ(service->GetBackgroundPath(), "/x/a.png");
    ASSERT_TRUE(Configure(Config("", R"("background":"image","image":5)")));
    EXPECT_TRUE(Logged("[ Warning ] CustomGraphics - invalid or missing image parameter"));
    EXPECT_EQ(service->GetBackgroundPath(), "/x/a.png");
}

// ------------------------------------------------------------------ drawing

TEST_F(CustomGraphicsTest, PlaceholdersAtAFixedInstant) {
    const int64_t at0905 = static_cast<int64_t>(Utc(2025, 3, 7, 9, 5, 0)) * 1000;
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#time24 #dateuk", true, at0905), "9:05 7.3.2025");
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#time12|#dateus|#date", true, at0905), "9:05 AM|3/7/2025|2025-3-7");
    const int64_t at130709 = static_cast<int64_t>(Utc(2025, 3, 7, 13, 7, 9)) * 1000 + 345;
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#timemsec", true, at130709), "13:07:09.34");
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#timemsec", false, at130709), "1:07:09 PM.34");
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#timesec", true, at130709 - 340), "13:07:09");
    EXPECT_EQ(CustomGraphics::ResolvePlaceholders("#timemsec", true, at130709 - 340), "13:07:09.00");
}

TEST_F(CustomGraphicsTest, ZoneIsDrawnInItsColourOnTheBackground) {
    if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
    ASSERT_TRUE(Configure(Config(Zone("title", R"(,"text":[{"source":"HHHH","active":true}])", font))));
    double x = 0, y = 0;
    auto image = service->DrawFrame(x, y);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 300u);
    EXPECT_EQ(image->GetHeight(), 150u);
    // bottom_right in 1920 x 1080, divided by the frame size itself.
    EXPECT_DOUBLE_EQ(x, 2.0 * (1920 - 300) / 1920 - 1);
    EXPECT_DOUBLE_EQ(y, 2.0 * (1080 - 150) / 1080 - 1);
    cairo_surface_t* s = image->GetCairoFrame(0);
    EXPECT_GT(CountColor(s, 10, 10, 290, 60, 255, 0, 0), 100);  // red text in its box
    EXPECT_EQ(CountColor(s, 0, 70, 300, 150, 255, 0, 0), 0);    // nothing below it
    EXPECT_GT(CountColor(s, 0, 70, 300, 150, 0, 0, 255), 1000); // the blue area
}

TEST_F(CustomGraphicsTest, ClockZoneChangesBetweenSeconds) {
    if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
    ASSERT_TRUE(Configure(Config(Zone("clock", R"(,"text":[{"source":"#timesec","active":true}])", font))));
    int64_t now = static_cast<int64_t>(Utc(2025, 3, 7, 13, 7, 9)) * 1000;
    service->SetClock([&] { return now; });
    double x, y;
    auto first = service->DrawFrame(x, y);
    now += 1000;
    auto second = service->DrawFrame(x, y);
    auto third = service->DrawFrame(x, y);
    auto bytes = [](const std::shared_ptr<Image>& image) {
        cairo_surface_t* s = image->GetCairoFrame(0);
        return std::string(reinterpret_cast<const char*>(cairo_image_surface_get_data(s)),
                           cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
    };
    EXPECT_NE(bytes(first), bytes(second));
    EXPECT_EQ(bytes(second), bytes(third));
}

TEST_F(CustomGraphicsTest, WrappedZonePagesEverySwitchingTime) {
    if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
    ASSERT_TRUE(Configure(Config(
        R"({"name":"news","pos_x":0,"pos_y":0,"wrapText":true,"textLines":2,"textWidth":280,"textAlign":"A_LEFT",)"
        R"("textColor":"255,255,255","font":")" + font + R"(","fontSize":20,"switchingTime":3,)"
        R"("text":[{"source":"l1\nl2\nl3\nl4\nl5","active":true}],"type":"plain"})")));
    int64_t now = 1741338300000;
    service->SetClock([&] { return now; });
    auto zone = (*service->GetZones())[0];
    std::vector<int> pages;
    double x, y;
    for (int i = 0; i < 8; i++) {
        service->DrawFrame(x, y);
        pages.push_back(zone->pageStart);
        now += 1500;
    }
    EXPECT_EQ(pages, (std::vector<int>{0, 0, 2, 2, 4, 4, 0, 0}));

    // The same text configured again keeps its page.
    zone->pageStart = 4;
    ASSERT_TRUE(Configure(Config(
        R"({"name":"news","pos_x":0,"pos_y":0,"wrapText":true,"textLines":2,"textWidth":280,"textAlign":"A_LEFT",)"
        R"("textColor":"255,255,255","font":")" + font + R"(","fontSize":20,"switchingTime":3,)"
        R"("text":[{"source":"l1\nl2\nl3\nl4\nl5","active":true}],"type":"plain","textVerticalAlign":"VA_BOTTOM"})")));
    EXPECT_EQ((*service->GetZones())[0]->pageStart, 4);
}

TEST_F(CustomGraphicsTest, RedrawPeriodAndBackgroundFailures) {
    ASSERT_TRUE(Configure(Config(Zone("t", R"(,"text":[{"source":"#timemsec","active":true}])"))));
    EXPECT_EQ(service->GetRedrawPeriod(), 40);
    ASSERT_TRUE(Configure(Config(Zone("t", R"(,"text":[{"source":"#timesec","active":true}])"))));
    EXPECT_EQ(service->GetRedrawPeriod(), 1000);

    double x, y;
    ASSERT_TRUE(Configure(Config("", R"("background":"image","image":"/nonexistent/a.png")")));
    EXPECT_FALSE(service->DrawFrame(x, y));
    EXPECT_FALSE(service->DrawFrame(x, y));
    EXPECT_EQ(Log().find("CustomGraphics - load background image error") !=
                  Log().rfind("CustomGraphics - load background image error"),
              true);  // logged on every pass
    ClearLog();
    ASSERT_TRUE(Configure(Config("", R"("background":"video")")));
    EXPECT_FALSE(service->DrawFrame(x, y));
    EXPECT_FALSE(service->DrawFrame(x, y));
    EXPECT_EQ(Log().find("CustomGraphics - unknown background type"),
              Log().rfind("CustomGraphics - unknown background type"));  // once
    ASSERT_TRUE(Configure(Config("", R"("background":"custom","customAreaColor":"0,0,0","customAreaWidth":100000,)"
                                     R"("customAreaHeight":100,"customAreaCorners":"sharp")")));
    EXPECT_FALSE(service->DrawFrame(x, y));
}

TEST_F(CustomGraphicsTest, AbsurdSizesInTheDocumentDoNotStallTheWorker) {
    if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
    // Fitting from the largest int one size at a time, or visiting two
    // billion line slots, would hold the service lock for minutes.
    ASSERT_TRUE(Configure(Config(
        R"({"name":"a","pos_x":0,"pos_y":0,"wrapText":false,"textLines":2147483647,"textWidth":100,)"
        R"("textAlign":"A_LEFT","textColor":"255,0,0","font":")" + font + R"(","fontSize":2147483647,)"
        R"("switchingTime":0,"textVerticalAlign":"VA_MIDDLE","text":[{"source":"x\ny","active":true}]},)"
        R"({"name":"b","pos_x":0,"pos_y":0,"wrapText":true,"textLines":2147483647,"textWidth":100,)"
        R"("textAlign":"A_LEFT","textColor":"255,0,0","font":")" + font + R"(","fontSize":2147483647,)"
        R"("switchingTime":1,"textVerticalAlign":"VA_BOTTOM","text":[{"source":"x y z","active":true}]})")));
    double x, y;
    for (int i = 0; i < 3; i++) EXPECT_TRUE(service->DrawFrame(x, y));
}

// ------------------------------------------------------------- HTTP updates

// Each pass draws into the last pass's surface once nobody else holds that
// picture, and the result equals a fresh drawing; a picture still held (being
// shown) is never drawn over.
TEST_F(CustomGraphicsTest, RedrawReusesTheReleasedSurface) {
    if (font.empty()) FAIL() << "no test font (fonts-dejavu-core)";
    ASSERT_TRUE(Configure(Config(Zone("clock", R"(,"text":[{"source":"#timesec","active":true}])", font))));
    int64_t now = static_cast<int64_t>(Utc(2025, 3, 7, 13, 7, 9)) * 1000;
    service->SetClock([&] { return now; });
    auto bytes = [](cairo_surface_t* s) {
        cairo_surface_flush(s);
        return std::string(reinterpret_cast<const char*>(cairo_image_surface_get_data(s)),
                           cairo_image_surface_get_stride(s) * cairo_image_surface_get_height(s));
    };
    double x, y;
    auto first = service->DrawFrame(x, y);
    cairo_surface_t* surface = cairo_surface_reference(first->GetCairoFrame(0));
    first->SetFrameConverted(true, 0);  // as the overlay output leaves it
    first.reset();

    now += 1000;
    auto second = service->DrawFrame(x, y);
    EXPECT_EQ(second->GetCairoFrame(0), surface) << "a new surface was made";
    EXPECT_FALSE(second->IsFrameConverted(0));
    const std::string reused = bytes(second->GetCairoFrame(0));
    auto held = second;  // shown elsewhere meanwhile
    second.reset();
    auto fresh = service->DrawFrame(x, y);
    EXPECT_NE(fresh->GetCairoFrame(0), surface) << "a held picture was drawn over";
    EXPECT_EQ(bytes(fresh->GetCairoFrame(0)), reused);
    EXPECT_EQ(bytes(held->GetCairoFrame(0)), reused);
    cairo_surface_destroy(surface);
}

TEST_F(CustomGraphicsTest, TextIndexAndColourUpdates) {
    ASSERT_TRUE(Configure(Config(Zone("title", R"(,"text":[{"source":"a"},{"source":"b"},{"source":"c"}])") + "," +
                                 Zone("Second", R"(,"text":[{"source":"x","active":true}])"))));
    auto title = Plain(0);
    EXPECT_EQ(service->HandleHttpRequest(Request({{"service_id", "7"}, {"Title", "Hello"}})), "");
    EXPECT_EQ(title->GetText(), "Hello");
    EXPECT_TRUE(service->IsWakeSet());

    EXPECT_EQ(service->HandleHttpRequest(Request({{"action", "update_text"}, {"title_index", "0"}})), "");
    EXPECT_EQ(title->GetText(), "a");
    EXPECT_EQ(service->HandleHttpRequest(Request({{"title_index", "7"}})), "");
    EXPECT_EQ(title->GetText(), "");
    // The largest int does not wrap around to a valid index.
    EXPECT_EQ(service->HandleHttpRequest(Request({{"title_index", "2147483647"}})), "");
    EXPECT_EQ(title->GetIndex(), INT_MAX);
    EXPECT_EQ(title->GetText(), "");
    service->ClearWake();
    EXPECT_EQ(service->HandleHttpRequest(Request({{"title_index", "x"}})),
              "Invalid index found: index have to be a number");
    EXPECT_TRUE(service->IsWakeSet());

    // Colour: unchanged red does not wake the worker; blue does.
    service->ClearWake();
    EXPECT_EQ(service->HandleHttpRequest(Request({{"title_color", "255,0,0"}})), "");
    EXPECT_FALSE(service->IsWakeSet());
    EXPECT_EQ(service->HandleHttpRequest(Request({{"title_color", "0,0,255"}})), "");
    EXPECT_TRUE(service->IsWakeSet());
    EXPECT_DOUBLE_EQ(title->color.b, 1.0);
    EXPECT_EQ(title->GetText(), "");  // a colour is no text

    // One missing zone: the others still change, the result is the error.
    EXPECT_EQ(service->HandleHttpRequest(Request({{"missing", "1"}, {"second", "new"}})), "Could not find all fields");
    EXPECT_EQ(Plain(1)->GetText(), "new");
    EXPECT_EQ(service->HandleHttpRequest(Request({{"action", "rotate"}})), "Unknown action found: rotate");
}

// A text longer than any overlay shows is refused with its reason and
// changes nothing; one of the longest length is taken. Length counts
// characters, not bytes.
TEST_F(CustomGraphicsTest, TextUpdatesAreBoundedToWhatAnOverlayShows) {
    ASSERT_TRUE(Configure(Config(Zone("title", R"(,"text":[{"source":"a","active":true}])") + "," +
                                 Zone("second", R"(,"text":[{"source":"x"}])"))));
    const std::string longest(4096, 'W');
    std::string accented;
    for (int i = 0; i < 4096; ++i) accented += "\xc3\xa9";
    struct Case {
        std::string value, result, text;
    } cases[] = {
        {std::string(1000000, 'W'), "Text too long for zone title: at most 4096 characters", "a"},
        {longest + "W", "Text too long for zone title: at most 4096 characters", "a"},
        {longest, "", longest},
        {accented, "", accented},
        {accented + "\xc3\xa9", "Text too long for zone title: at most 4096 characters", accented},
    };
    for (const auto& c : cases) {
        service->ClearWake();
        EXPECT_EQ(service->HandleHttpRequest(Request({{"Title", c.value}, {"second", "y"}})), c.result)
            << c.value.size();
        EXPECT_EQ(Plain(0)->GetText(), c.text) << c.value.size();
        EXPECT_EQ(Plain(1)->GetText(), "y");  // the other zone still changes
        EXPECT_TRUE(service->IsWakeSet());
    }
}

TEST_F(CustomGraphicsTest, TimerTargetUpdates) {
    ASSERT_TRUE(Configure(Config(Zone(
        "count", R"(,"type":"countdown","settings":{"startDate":0,"targetDate":100,"displayDay":true,)"
                 R"("displayHour":true,"displayMinute":true,"displaySeconds":true,"hideZeros":false,)"
                 R"("idleText":"","delimiter":"colon","loop":false})"))));
    auto timer = std::dynamic_pointer_cast<TimerZone>((*service->GetZones())[0]);
    EXPECT_EQ(service->HandleHttpRequest(Request({{"count", "2000000000"}})), "");
    EXPECT_EQ(timer->targetDate, 2000000000LL * 1000000000);
    EXPECT_EQ(service->HandleHttpRequest(Request({{"count", "soon"}})), "");  // ignored without an error
    EXPECT_EQ(service->HandleHttpRequest(Request({{"count", "9223372036854775807"}})), "");
    EXPECT_EQ(timer->targetDate, 2000000000LL * 1000000000);  // would overflow: refused
}

TEST_F(CustomGraphicsTest, ImageUpdatesOnlyFromTheImageStorage) {
    setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
    const std::string storage = dir + "/usr/local/packages/quillvista/localdata/user_images/";
    FileUtils::MakeDirs(storage, 0755, true);
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 32);
    cairo_surface_write_to_png(picture, (storage + "bg.png").c_str());
    cairo_surface_write_to_png(picture, (dir + "/outside.png").c_str());
    cairo_surface_destroy(picture);
    ASSERT_TRUE(Configure(Config("")));

    const std::string stored = storage + "bg.png";
    for (const std::string& bad : {std::string("/etc/passwd"), dir + "/outside.png", storage + "../../../../../../../outside.png",
                                   "file://" + dir + "/outside.png", storage + "none.png"}) {
        EXPECT_EQ(service->HandleHttpRequest(Request({{"action", "update_image"}, {"image", bad}, {"pos_x", "5"}})),
                  "Image not found in the image storage") << bad;
    }
    EXPECT_EQ(service->GetBackgroundType(), "custom");
    EXPECT_EQ(service->GetPosX(), 0);

    EXPECT_EQ(service->HandleHttpRequest(Request({{"action", "update_image"}, {"image", "file://" + stored},
                                                  {"coord_system", "center"}, {"pos_x", "12"}, {"pos_y", "y"}},
                                                 "ignored body")),
              "");
    EXPECT_EQ(service->GetBackgroundType(), "image");
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(stored.c_str(), real));
    EXPECT_EQ(service->GetBackgroundPath(), real);
    EXPECT_TRUE(service->GetBackgroundBytes().empty());
    EXPECT_EQ(service->GetAnchor(), 8);
    EXPECT_EQ(service->GetPosX(), 12);
    EXPECT_EQ(service->GetPosY(), 0);
    double x, y;
    auto image = service->DrawFrame(x, y);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 64u);

    // A posted picture without "image".
    std::string bytes;
    {
        std::ifstream in(stored, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 80, 20);
    cairo_surface_write_to_png(big, (dir + "/posted.png").c_str());
    cairo_surface_destroy(big);
    {
        std::ifstream in(dir + "/posted.png", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(service->HandleHttpRequest(Request({{"action", "update_image"}}, bytes)), "");
    EXPECT_EQ(service->GetBackgroundBytes(), bytes);
    image = service->DrawFrame(x, y);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->GetWidth(), 80u);

    // A form-encoded body was read as arguments and is no picture.
    HttpRequestState form = Request({{"action", "update_image"}, {"pos_x", "3"}}, "action=update_image&pos_x=3");
    form.SetHeader("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_EQ(service->HandleHttpRequest(form), "");
    EXPECT_EQ(service->GetBackgroundBytes(), bytes);
    unsetenv("QUILLVISTA_ROOT");
}

// ------------------------------------------------------------------ worker

TEST_F(CustomGraphicsTest, WorkerShowsEverySecondAndRedrawsAtOnceOnUpdate) {
    auto document = Parse(Config(Zone("title", R"(,"text":[{"source":"a","active":true}])", font)));
    service->SetConfiguration(document);
    ASSERT_TRUE(service->IsConfigured());
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 1; }));
    // Each update comes just after a redraw, so a worker that waited out its
    // one-second period would take ten seconds for ten of them; woken, it
    // takes a fraction of that even on a loaded machine.
    const auto firstAt = output->Get().front().at;
    for (size_t i = 0; i < 10; i++) {
        EXPECT_EQ(service->HandleHttpRequest(Request({{"title", "b" + std::to_string(i)}})), "");
        ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 2 + i; }));
    }
    const auto shown = output->Get();
    EXPECT_LT(shown[10].at - firstAt, std::chrono::seconds(5));
    EXPECT_EQ(shown[1].frameWidth, 1920);
    service->Stop(false);
    EXPECT_FALSE(service->IsRunning());
}

}  // namespace
