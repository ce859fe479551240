// The baseball widgets service: configuration, placements, passes over
// fetched documents (fetch errors, malformed data, failing widgets) and the
// fetches against the scripted data service on loopback, slow and malformed
// answers included.

#include "../support/peakMemory.h"
#include "../support/peerProcess.h"
#include "matchDataCases.h"
#include "scoreTestSupport.h"
#include "services/baseball/matchDataReaders.h"
#include "services/dugoroBaseballWidgets.h"
#include "utils/httpManager.h"

namespace {

using namespace scoretest;
using namespace matchdata;

std::string Config(const std::string& detail = "http://127.0.0.1:9/ott?lang=en&gameId=4711",
                   const std::string& extra = "") {
    return R"({"matchDetailLink":")" + detail + R"(","matchListLink":"http://127.0.0.1:9/matches",)"
           R"("width":1920,"height":1080,"scale":1,"mirrored":false,"homeLogoPath":"",)"
           R"("teamHomeBackgroundColor":"0,0,255","teamHomeTextColor":"255,255,255","guestLogoPath":"",)"
           R"("teamGuestBackgroundColor":"255,0,0","teamGuestTextColor":"255,255,255","pregameWidgetText":"Tonight")" +
           extra + "}";
}

class BaseballWidgetsTest : public ServiceTest<DugoroBaseballWidgets> {
protected:
    // The widgets whose latest entry in the output is a picture, by slot: the
    // test output records no slot, so pictures are told apart by size.
    std::set<std::pair<uint32_t, uint32_t>> LastSizes(size_t from) {
        std::set<std::pair<uint32_t, uint32_t>> sizes;
        auto shown = output->Get();
        for (size_t i = from; i < shown.size(); i++)
            if (shown[i].image) sizes.insert({shown[i].image->GetWidth(), shown[i].image->GetHeight()});
        return sizes;
    }
};

TEST(BaseballWidgetsGameId, FromTheLinksQuery) {
    struct Case {
        const char* link;
        int id;
    } cases[] = {{"http://x/ott?lang=en&gameId=4711", 4711}, {"http://x/ott", 0},        {"http://x/ott?gameid=5", 0},
                 {"http://x/ott?gameId=abc", 0},           {"http://x/ott?gameId=0", 0}, {"http://x/?gameId=12abc", 12},
                 {"http://x/?gameId= 7", 7},               {"http://x/?gameId=-3", -3},  {"http://x/?a&gameId=1&gameId=2", 1},
                 {"http://x/?xgameId=5", 0}};
    for (const auto& c : cases) EXPECT_EQ(DugoroBaseballWidgets::ParseGameId(c.link), c.id) << c.link;
}

TEST_F(BaseballWidgetsTest, ConfigurationAndPlacements) {
    ASSERT_TRUE(Configure(Config()));
    EXPECT_EQ(service->GetGameId(), 4711);
    std::string badMirror = Config();
    badMirror.replace(badMirror.find("\"mirrored\":false"), 16, "\"mirrored\":1");
    ExpectRejected(badMirror, "Invalid DugoroBaseballWidgets service configuration: ",
                   "Member 'mirrored' is not of type bool");
    ClearLog();
    std::string noList = Config();
    noList.replace(noList.find("http://127.0.0.1:9/matches"), 26, "");
    EXPECT_FALSE(Configure(noList));
    EXPECT_TRUE(Logged("[ Debug   ] Baseball widgets: Match detail link or match list link is empty."));
    EXPECT_FALSE(Configure(Config("http://x/ott?gameId=abc")));
    EXPECT_TRUE(Logged("Baseball widgets: Invalid match ID in the provided link."));

    // Corners: scoreboard bottom right, player stats bottom left; mirrored swaps them.
    ASSERT_TRUE(Configure(Config()));
    auto p = service->GetPlacements();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0].anchor, "bottom_right");
    EXPECT_EQ(p[2].anchor, "bottom_left");
    EXPECT_EQ(p[1].offsetY, 220);
    EXPECT_EQ(p[4].anchor, "bottom");
    std::string mirrored = Config("http://x/ott?gameId=1", R"(,"footerText":"Sponsor")");
    mirrored.replace(mirrored.find("\"mirrored\":false"), 16, "\"mirrored\":true");
    ASSERT_TRUE(Configure(mirrored));
    p = service->GetPlacements();
    EXPECT_EQ(p[0].anchor, "bottom_left");
    EXPECT_EQ(p[3].anchor, "bottom_right");
    EXPECT_EQ(p[5].anchor, "bottom_right");
    EXPECT_EQ(p[1].offsetY, 255);
}

TEST_F(BaseballWidgetsTest, PassesShowWidgetsByTheMatchState) {
    ASSERT_TRUE(Configure(Config()));
    auto match = parseServiceReply(Match(), 32);
    auto ott = parseServiceReply(Ott(R"("pitcher":"Away 1","batter":"Home 4","inninghalf":0)"), 32);

    // A failed match list: the error widget alone.
    service->Pass(match.get(), ott.get(),
                  std::make_exception_ptr(DugoroBaseballWidgets::MatchListFetchError("Failed to fetch match data")));
    EXPECT_EQ(service->GetVisibility(), (std::array<bool, 6>{false, false, false, false, false, true}));
    EXPECT_TRUE(Logged("[ Warning ] Baseball widgets: Failed to fetch match list data (Failed to fetch match data)"));
    EXPECT_EQ(LastSizes(0), (std::set<std::pair<uint32_t, uint32_t>>{{300, 50}}));

    // Data again: scoreboard, player detail and innings detail (the side changed); the error widget goes.
    size_t mark = output->Get().size();
    service->Pass(match.get(), ott.get(), nullptr);
    EXPECT_EQ(service->GetVisibility(), (std::array<bool, 6>{true, true, false, true, false, false}));
    EXPECT_EQ(LastSizes(mark), (std::set<std::pair<uint32_t, uint32_t>>{{400, 200}, {400, 100}, {1000, 200}}));
    EXPECT_GT(output->Get().size() - mark, 3u);  // removals of the hidden slots too
    // The scoreboard stands 10 pixels from the bottom-right corner.
    for (const auto& s : output->Get())
        if (s.image && s.image->GetWidth() == 400 && s.image->GetHeight() == 200) {
            EXPECT_DOUBLE_EQ(s.x, 2.0 * (1920 - 400 - 10) / 1919 - 1);
            EXPECT_DOUBLE_EQ(s.y, 2.0 * (1080 - 200 - 10) / 1079 - 1);
        }

    // Live data that cannot be read: the error widget, not an outdated game.
    auto broken = parseServiceReply("{\"gamestatus\":\"x\"}", 32);
    service->Pass(match.get(), broken.get(), nullptr);
    EXPECT_TRUE(Logged("[ Error   ] Baseball widgets: Invalid data fetched (Member 'gamestatus' is not of type int)"));
    EXPECT_EQ(service->GetVisibility(), (std::array<bool, 6>{false, false, false, false, false, true}));

    // No live data: the pregame logos from the match element.
    mark = output->Get().size();
    service->Pass(match.get(), nullptr, std::make_exception_ptr(DugoroBaseballWidgets::OTTFetchError("Failed to fetch match data")));
    EXPECT_EQ(LastSizes(mark), (std::set<std::pair<uint32_t, uint32_t>>{{670, 316}}));
}

TEST_F(BaseballWidgetsTest, FailingWidgetsAreListedInOneWarning) {
    ASSERT_TRUE(Configure(Config("http://127.0.0.1:9/ott?gameId=4711", R"(,"footerImgPath":"file:///no/such.png")")));
    auto match = parseServiceReply(Match(), 32);
    // Side changed (innings detail shows) but no innings scores; the footer
    // picture makes the scoreboard drawer fail.
    auto ott = parseServiceReply(Ott(R"("pitcher":"Away 1","batter":"Home 4","inninghalf":0,"homeruns":null)"), 32);
    service->Pass(match.get(), ott.get(), nullptr);
    EXPECT_TRUE(Logged("[ Warning ] Baseball widgets: Failed to draw scoreboard (Couldn't render the image), "
                       "Failed to draw innings detail (Invalid ott data fetched, innings scores are invalid)\n"))
        << Log();
}

// The scripted data service on a free loopback port.
class DataService {
public:
    DataService()
        : process({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/platform/baseballData/baseballDataService.py",
                   "--port", "0", "--elapsed", "100", "--exit-on-eof"}) {
        port = process.waitLine("listening on ", std::chrono::seconds(10));
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    void Control(const std::string& query) { HttpManager::Get(Url("/control?" + query), "", 5); }
    tvtest::Process process;
    std::string port;
};

TEST_F(BaseballWidgetsTest, FetchesFromTheDataService) {
    HttpManager::Init();
    DataService data;
    ASSERT_FALSE(data.port.empty());
    auto configure = [&](const std::string& ott, const std::string& list) {
        std::string text = Config(data.Url(ott));
        text.replace(text.find("http://127.0.0.1:9/matches"), 26, list);
        return Configure(text);
    };
    ASSERT_TRUE(configure("/ott?gameId=4711", data.Url("/matches")));
    auto match = service->FetchMatchList();
    EXPECT_EQ((*match)["gameId"].GetInt(), 4711);
    auto ott = service->FetchMatchData();
    EXPECT_EQ((*ott)["gamestatus"].GetInt(), 1);

    struct Case {
        std::string ott, list, control;
        std::string listError, ottError;  // empty: that fetch succeeds
    } cases[] = {
        {"/ott?gameId=4712", data.Url("/matches"), "mode=normal", "", "Failed to fetch match data"},
        {"/ott?gameId=9999", data.Url("/matches"), "mode=normal", "MatchID was not found in the match list.", ""},
        {"/ott?gameId=4711", data.Url("/ott?gameId=4711"), "mode=normal", "Invalid data fetched.", ""},
        {"/ott?gameId=4711", "file:///etc/hostname", "mode=normal", "Failed to fetch match data", ""},
        {"/ott?gameId=4711", data.Url("/matches"), "mode=malformed&target=list", "Member 'gameId' is not of type int", ""},
        {"/ott?gameId=4711", data.Url("/matches"), "mode=down&target=list", "Invalid data fetched.", ""},
        {"/ott?gameId=4711", data.Url("/matches"), "mode=down&target=ott", "", "Failed to fetch match data"},
    };
    for (const auto& c : cases) {
        data.Control(c.control);
        ASSERT_TRUE(configure(c.ott, c.list)) << c.ott;
        std::string listError, ottError;
        try {
            service->FetchMatchList();
        } catch (const DugoroBaseballWidgets::MatchListFetchError& e) {
            listError = e.what();
        }
        if (listError.empty()) {
            try {
                service->FetchMatchData();
            } catch (const DugoroBaseballWidgets::OTTFetchError& e) {
                ottError = e.what();
            }
        }
        EXPECT_EQ(listError, c.listError) << c.control << " " << c.list;
        EXPECT_EQ(ottError, c.ottError) << c.control << " " << c.ott;
    }
    // Malformed live data are no fetch error; the match state refuses them.
    data.Control("mode=malformed&target=ott");
    ASSERT_TRUE(configure("/ott?gameId=4711", data.Url("/matches")));
    EXPECT_TRUE(service->FetchMatchData()->IsNull());
}

// Real answers are a few KB. A padded but valid answer past the cap is
// refused before it is parsed; parsing one within the cap stays small.
TEST_F(BaseballWidgetsTest, AnswersPastTheCapAreRefusedBeforeParsing) {
    HttpManager::Init();
    DataService data;
    ASSERT_FALSE(data.port.empty());
    std::string text = Config(data.Url("/ott?gameId=4711"));
    text.replace(text.find("http://127.0.0.1:9/matches"), 26, data.Url("/matches"));
    ASSERT_TRUE(Configure(text));
    auto listError = [&] {
        try {
            service->FetchMatchList();
        } catch (const DugoroBaseballWidgets::MatchListFetchError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    auto ottError = [&] {
        try {
            service->FetchMatchData();
        } catch (const DugoroBaseballWidgets::OTTFetchError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // Within the cap: used as ever.
    data.Control("pad=600000&target=both");
    EXPECT_EQ(listError(), "");
    EXPECT_LT(qvtest::PeakGrowthMiB([&] { EXPECT_EQ(ottError(), ""); }), 48);
    // Past it, down to what an 8 MiB answer would have cost while parsing.
    for (int pad : {2000000, 8000000}) {
        SCOPED_TRACE(pad);
        data.Control("pad=" + std::to_string(pad) + "&target=list");
        EXPECT_EQ(listError(), "Failed to fetch match data");
        data.Control("pad=" + std::to_string(pad) + "&target=ott");
        EXPECT_LT(qvtest::PeakGrowthMiB([&] { EXPECT_EQ(ottError(), "Failed to fetch match data"); }), 48);
    }
}

TEST_F(BaseballWidgetsTest, ASlowServiceNeitherStallsDrawingNorTheStop) {
    HttpManager::Init();
    DataService data;
    ASSERT_FALSE(data.port.empty());
    std::string text = Config(data.Url("/ott?gameId=4711"));
    text.replace(text.find("http://127.0.0.1:9/matches"), 26, data.Url("/matches"));
    service->SetConfiguration(Parse(text));
    ASSERT_TRUE(service->IsConfigured());
    service->Start();
    ASSERT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= 2; }, 10000)) << Log();
    // Every answer now takes 60 s: the widgets are still drawn each second,
    // so two more pictures come long before a stalled worker could draw one.
    data.Control("mode=slow&delay=60");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const size_t before = output->Displays();
    EXPECT_TRUE(cgtest::waitUntil([&] { return output->Displays() >= before + 2; }, 20000)) << Log();
    // Nor does the stop wait for the pending answer.
    const auto start = std::chrono::steady_clock::now();
    service->Stop(false);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
