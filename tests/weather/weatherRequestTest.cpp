// Weather requests against the proxy stand-in: the request URL, the cache
// window counted in the stand-in's requests, the cache file's form and where
// it may not be trusted, and answers that must not be used.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <rapidjson/document.h>

#include "../support/testFiles.h"
#include "weatherProxy.h"
#include "services/weather/accuWeatherAPIUtils.h"
#include "utils/httpManager.h"
#include "utils/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace AccuWeatherAPIUtils;

constexpr std::time_t kNow = 2000000000;

using weathertest::WeatherProxy;

class WeatherRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpManager::Init();
        proxy = new WeatherProxy();
    }
    static void TearDownTestSuite() {
        delete proxy;
        proxy = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(proxy->url.empty()) << "the weather proxy stand-in did not start";
        proxy->Reset();
        char tmpl[] = "/tmp/qv-weather-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/tmp");
        setenv("QUILLVISTA_ROOT", root.c_str(), 1);
        Logger::SetConsoleOutput(false);
    }
    void TearDown() override {
        unsetenv("QUILLVISTA_ROOT");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string Request(DataFlag kind, std::time_t now, const std::string& language = "de-de",
                        Units units = Units::Metric, const std::string& cacheId = "7") {
        return WeatherRequestAt(kind, proxy->url, "QV0000000001", "178087", language, units, cacheId, now);
    }

    static inline WeatherProxy* proxy = nullptr;
    std::string root;
};

TEST(WeatherRequestUrl, PathsAndProxyQuery) {
    struct Case {
        DataFlag kind;
        const char* language;
        Units units;
        const char* path;
    } cases[] = {
        {Current, "", Units::Metric, "/currentconditions/v1/178087?language=en-us&details=true"},
        {Current, "de-de", Units::Imperial, "/currentconditions/v1/178087?language=de-de&details=true"},
        {OneDay, "fr-fr", Units::Metric, "/forecasts/v1/daily/1day/178087?language=fr-fr&details=true&metric=true"},
        {FiveDays, "", Units::Imperial, "/forecasts/v1/daily/5day/178087?language=en-us&details=true&metric=false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(RequestPath(c.kind, "178087", c.language, c.units), c.path);
    }
    EXPECT_EQ(RequestUrl(Current, "http://proxy.example", "ACCC8E000001", "178087", "", Units::Metric),
              "http://proxy.example/index.php?p=Quillvista&a=AccuWeatherProxy&serial_number=ACCC8E000001"
              "&q=%2Fcurrentconditions%2Fv1%2F178087%3Flanguage%3Den-us%26details%3Dtrue");
    setenv("QUILLVISTA_ROOT", "/r", 1);
    EXPECT_EQ(CacheFilePath(Current, "3"), "/r/tmp/accuweatherAPICacheCurrent_3");
    EXPECT_EQ(CacheFilePath(OneDay, "3"), "/r/tmp/accuweatherAPICacheForecast1_3");
    EXPECT_EQ(CacheFilePath(FiveDays, "12"), "/r/tmp/accuweatherAPICacheForecast5_12");
    unsetenv("QUILLVISTA_ROOT");
}

TEST_F(WeatherRequestTest, AnswersAreCachedForNineHundredSeconds) {
    const std::string first = Request(Current, kNow);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), ']');  // as received
    EXPECT_EQ(proxy->Count("current"), 1);
    EXPECT_EQ(proxy->Count("gzip"), 1);  // asked for and inflated
    EXPECT_EQ(proxy->Text("serial"), "QV0000000001");
    EXPECT_EQ(proxy->Text("last"), "/currentconditions/v1/178087?language=de-de&details=true");

    const std::string path = CacheFilePath(Current, "7");
    const std::string url = RequestUrl(Current, proxy->url, "QV0000000001", "178087", "de-de", Units::Metric);
    EXPECT_EQ(tvtest::readFile(path), std::to_string(kNow) + "\n" + url + "\n" + first);

    // Read back, the body ends with a newline; 900 seconds later it still counts.
    EXPECT_EQ(Request(Current, kNow + 1), first + "\n");
    EXPECT_EQ(Request(Current, kNow + 900), first + "\n");
    EXPECT_EQ(Request(Current, kNow - 5000), first + "\n");  // a stamp in the future is fresh
    EXPECT_EQ(proxy->Count("current"), 1);

    EXPECT_EQ(Request(Current, kNow + 901), first);
    EXPECT_EQ(proxy->Count("current"), 2);
    EXPECT_EQ(tvtest::readFile(path).substr(0, 11), std::to_string(kNow + 901) + "\n");

    // Another language is another URL: a miss that overwrites the file.
    Request(Current, kNow + 902, "en-us");
    EXPECT_EQ(proxy->Count("current"), 3);
    EXPECT_NE(tvtest::readFile(path).find("language%3Den-us"), std::string::npos);

    // Each kind and each service has a file of its own.
    Request(OneDay, kNow + 903);
    Request(FiveDays, kNow + 903, "de-de", Units::Imperial);
    Request(Current, kNow + 903, "en-us", Units::Metric, "8");
    EXPECT_EQ(proxy->Count("forecast1"), 1);
    EXPECT_EQ(proxy->Count("forecast5"), 1);
    EXPECT_EQ(proxy->Count("current"), 4);
    EXPECT_TRUE(fs::exists(CacheFilePath(OneDay, "7")));
    EXPECT_TRUE(fs::exists(CacheFilePath(FiveDays, "7")));
    EXPECT_TRUE(fs::exists(CacheFilePath(Current, "8")));
}

TEST_F(WeatherRequestTest, CacheFilesThatAreNotUsed) {
    const std::string path = CacheFilePath(OneDay, "7");
    const std::string url = RequestUrl(OneDay, proxy->url, "QV0000000001", "178087", "de-de", Units::Metric);
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"stamp and URL, no body", std::to_string(kNow) + "\n" + url + "\n"},
        {"no stamp", "\n" + url + "\n{}"},
        {"stamp not a number", "soon\n" + url + "\n{}"},  // reads as 0: long stale
        {"other URL", std::to_string(kNow) + "\n" + url + "x\n{}"},
        {"empty file", ""},
    };
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::trunc) << c.content;
        EXPECT_FALSE(Request(OneDay, kNow).empty());
        EXPECT_EQ(proxy->Count("forecast1"), ++expected);
    }

    // A file of the right form is used without a request, whatever it holds;
    // carriage returns stay in place.
    std::ofstream(path, std::ios::trunc) << std::to_string(kNow) << "\n" << url << "\nline1\r\nline2";
    EXPECT_EQ(Request(OneDay, kNow), "line1\r\nline2\n");
    EXPECT_EQ(proxy->Count("forecast1"), expected);
}

TEST_F(WeatherRequestTest, FailuresGiveNothingAndKeepTheCache) {
    const std::string path = CacheFilePath(Current, "7");
    ASSERT_FALSE(Request(Current, kNow).empty());
    const std::string cached = tvtest::readFile(path);

    // A stale cache is no fallback when the proxy fails.
    for (const char* mode : {"drop", "huge"}) {
        SCOPED_TRACE(mode);
        proxy->Mode(mode);
        EXPECT_EQ(Request(Current, kNow + 1000), "");
        EXPECT_EQ(tvtest::readFile(path), cached);
    }

    // An error status with a body, or a success whose body is not the JSON
    // asked for, is returned for the caller to report but not cached: the
    // next pass asks again, and a good answer then is kept.
    for (const char* mode : {"error", "malformed"}) {
        SCOPED_TRACE(mode);
        proxy->Mode(mode);
        for (DataFlag kind : {Current, OneDay, FiveDays}) {
            const std::string kindPath = CacheFilePath(kind, "7");
            const std::string before = fs::exists(kindPath) ? tvtest::readFile(kindPath) : "";
            const int asked = proxy->Count("total");
            const std::string answer = Request(kind, kNow + 1000);
            EXPECT_FALSE(answer.empty());
            if (std::string(mode) == "error") {
                EXPECT_NE(answer.find("ServiceError"), std::string::npos);
            }
            EXPECT_EQ(fs::exists(kindPath) ? tvtest::readFile(kindPath) : "", before) << kind;
            EXPECT_EQ(Request(kind, kNow + 1001), answer) << kind;
            EXPECT_EQ(proxy->Count("total"), asked + 2) << kind;
        }
    }
    proxy->Mode("normal");
    const std::string good = Request(Current, kNow + 1002);
    EXPECT_EQ(good.back(), ']');
    EXPECT_EQ(Request(Current, kNow + 1003), good + "\n");
    EXPECT_EQ(tvtest::readFile(path), std::to_string(kNow + 1002) + "\n" +
                                          RequestUrl(Current, proxy->url, "QV0000000001", "178087", "de-de",
                                                     Units::Metric) +
                                          "\n" + good);

    // Nothing to cache in: the answer still comes back.
    proxy->Mode("normal");
    fs::remove_all(root + "/tmp");
    EXPECT_FALSE(Request(Current, kNow + 2000).empty());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(WeatherRequestTest, LinksInTheSharedFolderAreNeitherFollowedNorWrittenThrough) {
    const std::string path = CacheFilePath(Current, "7");
    const std::string url = RequestUrl(Current, proxy->url, "QV0000000001", "178087", "de-de", Units::Metric);
    // A planted link to a file that looks like a fresh cache entry: not read,
    // and the file it points to is not written.
    const std::string target = root + "/target";
    const std::string planted = std::to_string(kNow) + "\n" + url + "\n[{\"WeatherText\":\"forged\"}]";
    std::ofstream(target) << planted;
    fs::create_symlink(target, path);

    const std::string body = Request(Current, kNow);
    EXPECT_EQ(body.find("forged"), std::string::npos);
    EXPECT_EQ(proxy->Count("current"), 1);
    EXPECT_EQ(tvtest::readFile(target), planted);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(tvtest::readFile(path), std::to_string(kNow) + "\n" + url + "\n" + body);

    // No temporary file is left beside it.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(root + "/tmp")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

}  // namespace
