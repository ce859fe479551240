// The weather service: its configuration keys, fonts and placement, the
// requests each layout makes of the weather proxy stand-in, failed answers,
// and the worker showing the panel.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <rapidjson/document.h>

#include "../support/fakeParams.h"
#include "appContext.h"
#include "panelTestSupport.h"
#include "services/accuWeather.h"
#include "services/weather/accuWeatherLayouts.h"
#include "services/weather/dictionary.h"
#include "utils/httpManager.h"
#include "utils/overlay/cairoUtils.h"
#include "weatherProxy.h"

namespace {

namespace fs = std::filesystem;
using namespace paneltest;

// The tests change single members of this through Merged. Its frame size, margins and top_right
// corner are the numbers behind the placement checks.
const char* const kBase =
    R"({"location":"178087","locationName":"Springfield","title":"","clockType":"24h","lang":"de-de",)"
    R"("units":"metric","bgStartColor":"0,0,100","bgEndColor":"0,0,100","pos_x":16,"pos_y":16,"width":1920,)"
    R"("height":1080,"coordSystem":"top_right","layout":"0","scale":1,"font":"classic"})";

// One proxy process serves the whole suite, with its counts reset before each test. The fixture's
// directory is the root under which fonts, icons, dictionaries and cache files are looked up.
class WeatherServiceTest : public cgtest::ServiceFixture {
protected:
    static void SetUpTestSuite() {
        HttpManager::Init();
        // The constructor waits up to 20 seconds for the port and leaves url empty if none came;
        // SetUp turns that into a failure of each test.
        proxy = new weathertest::WeatherProxy();
    }
    static void TearDownTestSuite() {
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_FALSE(proxy->url.empty()) << "the weather proxy stand-in did not start";
        proxy->Reset();
        setenv("QUILLVISTA_ROOT", dir.c_str(), 1);
        // Cache files go here. Without the folder answers would still come back but not be stored,
        // and a second pass would ask the proxy again.
        fs::create_directories(dir + "/tmp");
        if (!LinkFonts(dir)) FAIL() << "no test font (fonts-dejavu-core)";
        // Faces of their own for the light and digital fonts, so the test can
        // tell which one a word loaded.
        const std::string fonts = dir + "/usr/local/packages/quillvista/tools/fonts/";
        // copy_file refuses to overwrite an existing file, so the face already under this name has
        // to go first.
        fs::remove(fonts + "OpenSans-Light.ttf");
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", fonts + "OpenSans-Light.ttf");
        fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf", fonts + "DS-DIGIB.ttf");
        WriteIcons(dir);
        params = std::make_shared<qvtest::FakeParams>();
        // The service takes its server address from the params in the app context, so this sends
        // its requests to the local proxy.
        params->SetWatched("ServerURL", proxy->url);
        getAppContext().paramsManager = params;
    }
    void TearDown() override {
        // The context lives on after the test, so the fake params are taken out of it again.
        getAppContext().paramsManager.reset();
        unsetenv("QUILLVISTA_ROOT");
        ServiceFixture::TearDown();
    }
    // The base document with the members of `members` in place of its own;
    // a member given as null is removed.
    static rapidjson::Document Merged(const std::string& members) {
        rapidjson::Document base, add;
        base.Parse(kBase);
        add.Parse(members.c_str());
        EXPECT_TRUE(add.IsObject()) << members;
        // Read through a const view: C++20 finds comparing mutable member iterators ambiguous.
        const rapidjson::Value& added = add;
        for (const auto& m : added.GetObject()) {
            // AddMember does not look for duplicates, and a lookup would find the older of two
            // equal names. With {"scale":1.25} the base's 1 is therefore removed before 1.25 is
            // added; removing an absent name does nothing.
            base.RemoveMember(m.name.GetString());
            if (m.value.IsNull()) continue;
            // Name and value are copied into base's allocator, because add and its memory are gone
            // once this returns.
            base.AddMember(rapidjson::Value(m.name, base.GetAllocator()), rapidjson::Value(m.value, base.GetAllocator()),
                           base.GetAllocator());
        }
        return base;
    }
    // The id is part of the cache file names. The default 7 is the one used in the CacheFilePath
    // calls below; another id starts with no stored answers.
    static std::shared_ptr<AccuWeather> Service(int id = 7) {
        return std::make_shared<AccuWeather>(id, "Weather", std::vector<int>{1}, 3);
    }

    static weathertest::WeatherProxy* proxy;
    // Kept beside the context's pointer so that a test can change a watched value later, as the
    // offline case does with ServerURL.
    std::shared_ptr<qvtest::FakeParams> params;
};
weathertest::WeatherProxy* WeatherServiceTest::proxy = nullptr;

TEST_F(WeatherServiceTest, ConfigurationKeysUnitsAndFonts) {
    // The base's integer scale 1 passes as a double but the string "1" does not, and 10.5 is
    // refused for an int, not rounded. Units are more lenient: a wrong type, an empty string or a
    // missing member gives metric, and other text is kept in lower case.
    struct Case {
        const char* members;
        bool ok;
        // Text that must appear in the log; an empty string skips the check.
        const char* logged;
        const char* units;  // after Prepare
    } cases[] = {
        {"{}", true, "", "metric"},
        {R"({"scale":"1"})", false, "Invalid AccuWeather service configuration: Member 'scale' is not of type double", ""},
        {R"({"scale":1.25})", true, "", "metric"},
        {R"({"pos_x":10.5})", false, "Member 'pos_x' is not of type int", ""},
        {R"({"location":null})", false, "Member 'location' is not of type string", ""},
        {R"({"font":null})", false, "Member 'font' is not of type string", ""},
        {R"({"coordSystem":3})", false, "Member 'coordSystem' is not of type string", ""},
        {R"({"units":"Metric"})", true, "", "metric"},
        {R"({"units":"METRIC"})", true, "", "metric"},
        {R"({"units":"imperial"})", true, "", "imperial"},
        {R"({"units":"Fahrenheit"})", true, "", "fahrenheit"},  // anything but metric is imperial
        {R"({"units":""})", true, "", "metric"},
        {R"({"units":5})", true, "", "metric"},
        {R"({"units":null})", true, "", "metric"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        // Keeps a message from an earlier row from satisfying this one.
        ClearLog();
        auto weather = Service();
        EXPECT_EQ(weather->ParseConfiguration(Merged(c.members)), c.ok);
        if (*c.logged) {
            EXPECT_TRUE(Logged(c.logged)) << Log();
        }
        if (!c.ok) continue;
        ASSERT_TRUE(weather->Prepare());
        EXPECT_EQ(weather->GetUnits(), c.units);
    }

    // One service takes all the font settings in turn, because some results depend on the one
    // before: an empty font keeps the current face, while a file that cannot be loaded brings back
    // the classic pair.
    auto weather = Service();
    ASSERT_TRUE(weather->ParseConfiguration(Merged("{}")));
    const auto classicMain = weather->GetMainFont(), classicLight = weather->GetLightFont();
    ASSERT_TRUE(classicMain && classicLight);
    EXPECT_NE(classicMain, classicLight);
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"font":"digital"})")));
    // Only the classic setting has separate main and light faces; digital and a font given by path
    // use one face for both.
    EXPECT_EQ(weather->GetMainFont(), weather->GetLightFont());
    EXPECT_NE(weather->GetMainFont(), classicMain);
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"font":""})")));  // keeps the digital face
    EXPECT_EQ(weather->GetMainFont(), weather->GetLightFont());
    EXPECT_NE(weather->GetMainFont(), classicMain);
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"font":"file:///usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"})")));
    EXPECT_EQ(weather->GetMainFont(), weather->GetLightFont());
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"font":"/nonexistent.ttf"})")));
    EXPECT_EQ(weather->GetMainFont(), classicMain);
    EXPECT_EQ(weather->GetLightFont(), classicLight);

    // The dictionary follows "lang".
    fs::create_directories(dir + "/usr/local/packages/quillvista/tools/dict");
    // Written before the parse that needs it. "DE-DE" finds the file named de, so neither the case
    // nor the region has to match.
    std::ofstream(dir + "/usr/local/packages/quillvista/tools/dict/de") << R"({"Rainfall":"Regen"})";
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"lang":"DE-DE"})")));
    EXPECT_EQ(weather->GetDictionary()->Translate("Rainfall"), "Regen");
    // No English file is written here, so the word comes back untranslated, which also shows that
    // the German dictionary was dropped.
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"lang":"en-us"})")));
    EXPECT_EQ(weather->GetDictionary()->Translate("Rainfall"), "Rainfall");
}

TEST_F(WeatherServiceTest, WorkerEndsWithoutLocationOrLayoutAndPlacesThePanel) {
    struct Case {
        const char* members;
        const char* logged;
    } cases[] = {
        {R"({"location":""})", "Location key is empty"},
        {R"({"layout":"01"})", "Cannot create weather layout"},
        {R"({"layout":"14"})", "Cannot create weather layout"},
        {R"({"layout":" 1"})", "Cannot create weather layout"},
    };
    // These rows are all accepted by ParseConfiguration and fail only in Prepare. The layout is
    // matched as exact text, so "01" and " 1" are not layout 1, and 14 is one past the last.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        ClearLog();
        auto weather = Service();
        ASSERT_TRUE(weather->ParseConfiguration(Merged(c.members)));
        EXPECT_FALSE(weather->Prepare());
        EXPECT_TRUE(Logged(c.logged)) << Log();
    }
    // Prepare sends no request of its own.
    EXPECT_EQ(proxy->Count("total"), 0);

    // Positions are divided by the frame size itself.
    auto weather = Service();
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"coordSystem":"top_left","pos_x":960,"pos_y":270})")));
    ASSERT_TRUE(weather->Prepare());
    // Pixels map to the range from -1 to 1: 2 * 960 / 1920 - 1 = 0 and 2 * 270 / 1080 - 1 = -0.5.
    EXPECT_DOUBLE_EQ(weather->GetNormalizedX(), 0.0);
    EXPECT_DOUBLE_EQ(weather->GetNormalizedY(), -0.5);
    // Top right, 16 pixels in: x = 1920 - 16 - 348.
    ASSERT_TRUE(weather->ParseConfiguration(Merged("{}")));
    ASSERT_TRUE(weather->Prepare());
    // With top_right the margin is measured from the right edge, so the panel's width comes off
    // too: 1556 of 1920 gives about 0.6208. The vertical margin still counts from the top and
    // gives about -0.9704.
    EXPECT_DOUBLE_EQ(weather->GetNormalizedX(), 2.0 * (1920 - 16 - 348) / 1920 - 1);
    EXPECT_DOUBLE_EQ(weather->GetNormalizedY(), 2.0 * 16 / 1080 - 1);
}

TEST_F(WeatherServiceTest, EachLayoutRequestsWhatItDrawsAndShowsIt) {
    for (int n = 0; n <= 13; n++) {
        SCOPED_TRACE("layout " + std::to_string(n));
        proxy->Reset();
        // With a shared id, an answer stored for one layout could serve the next, and the request
        // counted below would never reach the proxy.
        auto weather = Service(100 + n);  // a cache of its own
        ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"layout":")" + std::to_string(n) + R"("})")));
        ASSERT_TRUE(weather->Prepare());
        // Bit 1 asks for current conditions, 2 for the one-day forecast and 4 for the five-day
        // one. Flags of 5 thus mean one current request, one five-day request and no one-day
        // request.
        const unsigned flags = weather->GetLayout()->GetDataFlags();
        // The output keeps counting across the loop, so each layout is checked against the count
        // before its own pass.
        const size_t shownBefore = output->Displays();
        const int wait = weather->Pass();
        // A pass that shows a panel may return less than the full interval, so only a range is
        // checked; the failed passes in the next test return kPassMs exactly.
        EXPECT_GT(wait, 50000);
        EXPECT_LE(wait, AccuWeather::kPassMs);
        EXPECT_EQ(proxy->Count("current"), (flags & 1) ? 1 : 0);
        EXPECT_EQ(proxy->Count("forecast1"), flags == 2 || flags == 3 ? 1 : 0);
        EXPECT_EQ(proxy->Count("forecast5"), (flags & 4) ? 1 : 0);
        EXPECT_EQ(proxy->Text("serial"), "");  // no camera identity in this test
        ASSERT_EQ(output->Displays(), shownBefore + 1);
        const cgtest::Shown shown = output->Get().back();
        const auto [w, h] = weather->GetLayout()->GetSize();
        EXPECT_EQ(shown.image->GetWidth(), static_cast<int>(w));
        EXPECT_EQ(shown.image->GetHeight(), static_cast<int>(h));
        EXPECT_EQ(shown.frameWidth, 1920);
        EXPECT_DOUBLE_EQ(shown.x, weather->GetNormalizedX());
        // A minute later the answers come from this service's cache files.
        weather->Pass();
        // Still one request per set bit after two passes: flags of 5 give 2, where a second round
        // of requests would give 4.
        EXPECT_EQ(proxy->Count("total"), __builtin_popcount(flags));
    }
    EXPECT_TRUE(Logged("Elapsed time: "));
    EXPECT_TRUE(Logged("AccuWeather request: " + proxy->url + "/index.php?p=Quillvista&a=AccuWeatherProxy"));
}

TEST_F(WeatherServiceTest, FailedAnswersShowNothingAndSkipTheForecast) {
    auto weather = Service();
    ASSERT_TRUE(weather->ParseConfiguration(Merged(R"({"layout":"1"})")));
    ASSERT_TRUE(weather->Prepare());
    proxy->Mode("error");
    // A failed pass shows nothing and waits the full interval before the next try.
    EXPECT_EQ(weather->Pass(), AccuWeather::kPassMs);
    EXPECT_EQ(proxy->Count("current"), 1);
    EXPECT_EQ(proxy->Count("forecast5"), 0);  // never after a failed current request
    EXPECT_TRUE(Logged("AccuWeather invalid current conditions response: {")) << Log();
    EXPECT_EQ(output->Displays(), 0u);

    // An error answer is cached like any other; without it the next pass
    // shows the panel. Then a malformed forecast: nothing new is shown.
    proxy->Mode("normal");
    fs::remove(AccuWeatherAPIUtils::CacheFilePath(AccuWeatherAPIUtils::Current, "7"));
    EXPECT_LE(weather->Pass(), AccuWeather::kPassMs);
    EXPECT_EQ(output->Displays(), 1u);
    // Only the forecast has to be asked for again. The current conditions stored by the pass
    // before are still fresh, so the malformed mode reaches the forecast alone.
    fs::remove(AccuWeatherAPIUtils::CacheFilePath(AccuWeatherAPIUtils::FiveDays, "7"));
    proxy->Mode("malformed");
    ClearLog();
    EXPECT_EQ(weather->Pass(), AccuWeather::kPassMs);
    EXPECT_TRUE(Logged("AccuWeather invalid forecast response: {")) << Log();
    // The count stays at 1, so a failed forecast does not lead to a panel drawn from current
    // conditions alone.
    EXPECT_EQ(output->Displays(), 1u);

    // Without a server every pass logs an empty answer.
    params->SetWatched("ServerURL", "");
    // A new id has no cache files, so no stored answer can hide the missing server.
    auto offline = Service(8);
    ASSERT_TRUE(offline->ParseConfiguration(Merged(R"({"layout":"4"})")));
    ASSERT_TRUE(offline->Prepare());
    ClearLog();
    EXPECT_EQ(offline->Pass(), AccuWeather::kPassMs);
    EXPECT_TRUE(Logged("AccuWeather invalid current conditions response: ")) << Log();
    EXPECT_EQ(output->Displays(), 1u);
}

TEST_F(WeatherServiceTest, WorkerShowsThePanelAndStops) {
    auto weather = Service();
    rapidjson::Document config = Merged(R"({"layout":"5","scale":1.5})");
    // From here the worker runs the passes itself, unlike the tests above that call Prepare and
    // Pass directly. IsConfigured tells whether the configuration was accepted.
    weather->SetConfiguration(config);
    ASSERT_TRUE(weather->IsConfigured());
    weather->Start();
    // The panel appears on the worker's own time, so the test polls for up to 20 seconds and
    // prints the log if nothing came.
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 1; }, 20000)) << Log();
    // The size of layout 5 with the scale of 1.5 applied; a scale lost on the way to the worker
    // would change it.
    EXPECT_EQ(output->Get().back().image->GetWidth(), 360);
    EXPECT_EQ(output->Get().back().image->GetHeight(), 115);
    weather->Stop(false);
    EXPECT_FALSE(weather->IsRunning());
}

// Removing or stopping the service must not wait for a request in flight:
// the proxy answers only after 10 s, the stop comes back well before.
TEST_F(WeatherServiceTest, AStopAbortsTheRequestInFlight) {
    auto weather = Service();
    rapidjson::Document config = Merged("{}");
    weather->SetConfiguration(config);
    ASSERT_TRUE(weather->IsConfigured());
    // Mode puts its text straight into the query, so this also sets delay=10 as a second
    // parameter. It is set before Start so that the first request is already held back.
    proxy->Mode("slow&delay=10");
    weather->Start();
    // The request must have reached the proxy before the stop, or the test would prove nothing.
    // Count gives -1 when the counts cannot be read, which simply keeps the wait going.
    ASSERT_TRUE(cgtest::waitUntil([&] { return proxy->Count("total") >= 1; }, 20000));
    const auto start = std::chrono::steady_clock::now();
    weather->Stop(false);
    // Half the proxy's delay: a stop that waited for the answer would take about 10 seconds and
    // miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(weather->IsRunning());
    EXPECT_EQ(output->Displays(), 0u);
    // The proxy is shared by the suite, so the slow mode is not left on for the next test.
    proxy->Mode("normal");
}

}  // namespace
