// The baseball match data: readers, widget input builders and the match
// state's visibility timeline, with an injected clock.

#include <ctime>

#include "matchDataCases.h"
#include "scoreTestSupport.h"
#include "services/baseball/matchDataReaders.h"
#include "services/baseball/matchState.h"
#include "services/baseball/widgetInputBuilders.h"

namespace {

using namespace scoretest;
using namespace matchdata;
using std::chrono::milliseconds;

// Gives the caller ownership of the parsed document. The tests dereference the result without
// checking it, so a text passed here has to be JSON that parses.
std::unique_ptr<rapidjson::Document> Doc(const std::string& text) { return parseServiceReply(text, 32); }

class MatchDataTest : public ScoreFixture {};

TEST_F(MatchDataTest, CaseTableThroughTheMatchState) {
    for (const Case& c : Cases()) {
        // Each case gets a new state, so an Update that throws part-way cannot influence the next
        // case.
        MatchState state;
        auto match = Doc(c.match);
        auto ott = Doc(c.ott);
        // Stays empty when Update succeeds, so a case with an empty error demands success. Only
        // std::runtime_error is caught; an exception of another type ends the test instead of
        // being compared.
        std::string error;
        try {
            state.Update(*match, *ott);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST_F(MatchDataTest, StartDatesAndPitcherLines) {
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so 124 and 4 mean May 2024. The seconds
    // stay 0 from the braces above.
    local.tm_year = 124;
    local.tm_mon = 4;
    local.tm_mday = 1;
    local.tm_hour = 18;
    local.tm_min = 5;
    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    // mktime trusts this flag, so the expected moment follows today's daylight saving state, not
    // that of 1 May. In a zone with summer time, a run in January sets 0, and 18:05 standard time
    // is 19:05 summer time on that day; parseStartDate has to arrive at the same moment.
    local.tm_isdst = today.tm_isdst;
    EXPECT_EQ(std::chrono::system_clock::to_time_t(parseStartDate("2024-05-01 18:05:00")), mktime(&local));
    // In turn: no seconds, an empty text, one digit too many at the end, and letters for the year.
    for (const char* bad : {"2024-05-01 18:05", "", "2024-05-01 18:05:000", "xxxx-05-01 18:05:00"}) {
        EXPECT_THROW(parseStartDate(bad), std::runtime_error) << bad;
    }

    // Blank counts before P and S read as 0, but a missing strikes part, an empty text or a letter
    // is an error. So is 99999999999, which does not fit a 32-bit int and must not wrap to some
    // other count.
    struct Line {
        std::string text;
        int pitches, strikes;
        bool ok;
    } lines[] = {{" P,  S", 0, 0, true}, {"12 P, 8 S", 12, 8, true}, {"12 P,", 0, 0, false}, {"", 0, 0, false},
                 {"a P, 8 S", 0, 0, false}, {"99999999999 P, 1 S", 0, 0, false}};
    for (const auto& l : lines) {
        // The text is pasted into the JSON unescaped, so a new row must not contain quotes or
        // backslashes.
        auto ott = Doc(R"({"pitcher":"P","pitcherstats2":")" + l.text + "\"}");
        if (!l.ok) {
            EXPECT_THROW(readPitcherInfo(*ott), std::runtime_error) << l.text;
            continue;
        }
        PitcherInfo info = readPitcherInfo(*ott);
        EXPECT_EQ(info.pitchCount, l.pitches) << l.text;
        EXPECT_EQ(info.strikeCount, l.strikes) << l.text;
        EXPECT_EQ(info.name, "P");
    }
}

TEST_F(MatchDataTest, BattingOrderAndPlayerOnDeck) {
    struct Row {
        std::string batter;
        int lineupSize;
        std::string order;
        std::string onDeck;
        // The away lineup is built with base 20, so the expected number is 20 plus the player's
        // place: 25 for Away 5, 21 for Away 1.
        int number;
    } rows[] = {
        {"Away 4", 9, "4", "Away 5", 25},
        {"Away 9", 10, "9", "Away 1", 21},  // wraps after the ninth, not to the tenth
        {"Away 7", 7, "7", "Away 1", 21},   // wraps after the last of a short lineup
        {"Away 1", 9, "1", "Away 2", 22},
    };
    for (const auto& r : rows) {
        auto ott = Doc(Ott("\"batter\":\"" + r.batter + "\"", Lineup("Home", 9, 10), Lineup("Away", r.lineupSize, 20)));
        BatterInfo info = readBatterInfo(*ott);
        EXPECT_EQ(info.batterOrder, r.order) << r.batter;
        EXPECT_EQ(info.onDeckName, r.onDeck) << r.batter;
        EXPECT_EQ(info.onDeckNumber, r.number) << r.batter;
    }
    // The on-deck player's number as a JSON number: a warning and 0; a text
    // that is no number: an error.
    auto lineup = R"({"Away 4":["Away 4","24","SS","","",""],"Away 5":["Away 5",7,"C","","",""]})";
    // This relies on Away 4 being the batter that Ott supplies by default, which makes Away 5 the
    // next of the two players.
    auto ott = Doc(Ott("", Lineup("Home", 9, 10), lineup));
    EXPECT_EQ(readBatterInfo(*ott).onDeckNumber, 0);
    EXPECT_TRUE(Logged("[ Warning ] Baseball widgets: Next batter has no number"));
    lineup = R"({"Away 4":["Away 4","24","SS","","",""],"Away 5":["Away 5","x7","C","","",""]})";
    ott = Doc(Ott("", Lineup("Home", 9, 10), lineup));
    EXPECT_THROW(readBatterInfo(*ott), std::runtime_error);
    // A name that is no string: a warning and "N/A".
    lineup = R"({"Away 4":["Away 4","24","SS","","",""],"Away 5":[5,"25","C","","",""]})";
    ott = Doc(Ott("", Lineup("Home", 9, 10), lineup));
    EXPECT_EQ(readBatterInfo(*ott).onDeckName, "N/A");
}

TEST_F(MatchDataTest, ScoreBoardAndPlayerInputs) {
    MatchState state;
    auto match = Doc(Match());
    auto ott = Doc(Ott());
    state.Update(*match, *ott);
    auto board = readScoreBoardInput(state, *match, *ott);
    EXPECT_EQ(board->homeName, "HOM");
    EXPECT_EQ(board->guestName, "AWY");
    EXPECT_EQ(board->homeScore, 2);
    EXPECT_EQ(board->guestScore, 3);
    EXPECT_EQ(board->bases, (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(board->homeInning);  // inninghalf 1
    EXPECT_EQ(board->inning, 3);
    EXPECT_EQ(board->balls, 2);
    // This state has no injected clock, so only the sign of the play time is checked, not a value.
    EXPECT_GT(board->playTime, 0);
    EXPECT_FALSE(board->matchFinished);
    EXPECT_TRUE(readScoreBoardInput(state, *match, *Doc(Ott(R"("gamestatus":2,"inninghalf":0)")))->matchFinished);
    try {
        readScoreBoardInput(state, *match, *Doc(Ott(R"("runner1":1)")));
        // Reached only when nothing was thrown. Without it such a call would pass unnoticed,
        // because the message is compared in the catch block.
        ADD_FAILURE() << "a runner given as a number";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Member 'runner1' is not of type string");
    }

    auto detail = readPlayerDetailInput(*ott);
    EXPECT_EQ(detail->pitcherName, "Home 1");
    EXPECT_EQ(detail->pitchCount, 12);
    EXPECT_EQ(detail->strikeCount, 8);
    EXPECT_EQ(detail->batterName, "Away 4");
    EXPECT_EQ(detail->batterOrder, "4");
    EXPECT_EQ(detail->onDeckName, "Away 5");
    EXPECT_EQ(detail->batterStats, "1 for 3");

    auto stats = readPlayerStatsInput(state, *ott);
    EXPECT_FALSE(stats->homeBatting);
    EXPECT_EQ(stats->playerName, "Away 4");
    EXPECT_EQ(stats->position, "P4");
    EXPECT_EQ(stats->playerNumber, 24);
    EXPECT_EQ(stats->statsLine, "1 for 3 (AB:3,HR:1,RBI:2)");
    auto numberAsJson = R"({"Away 4":["Away 4",24,"SS","","",""]})";
    // The batter's own number is stricter than the on-deck player's: a JSON number is an error
    // here, while readBatterInfo logs a warning and gives 0.
    EXPECT_THROW(readPlayerStatsInput(state, *Doc(Ott("", Lineup("Home", 9, 10), numberAsJson))), std::runtime_error);

    struct Summary {
        // An empty expected text means the call must throw. AB comes from the last number of the
        // first text, an entry without a count such as HR counts as 1, and empty pieces between
        // commas are skipped.
        std::string first, second, expected;
    } summaries[] = {
        {"1 for 3", "HR, 2 RBI", "1 for 3 (AB:3,HR:1,RBI:2)"},
        {"0 for 0", "BB", "0 for 0 (,BB:1)"},
        {"2", "", "2 (AB:2)"},
        {"1 for 3", "HR,,2 RBI,", "1 for 3 (AB:3,HR:1,RBI:2)"},
        {"1 for 3", "a b c", ""},
    };
    for (const auto& s : summaries) {
        auto doc = Doc(R"({"batterstats1":")" + s.first + R"(","batterstats2":")" + s.second + "\"}");
        if (s.expected.empty()) {
            EXPECT_THROW(readBatterStatsSummary(*doc), std::runtime_error);
        } else {
            EXPECT_EQ(readBatterStatsSummary(*doc), s.expected);
        }
    }
}

TEST_F(MatchDataTest, InningsLineScoresAndPregame) {
    // No Update is called in this test, so the line scores are built with a state that has seen no
    // match.
    MatchState state;
    struct Row {
        std::string extra;
        int innings;
        // One text per inning, "-" where there is no score, then three totals starting with the
        // runs. In inning 11 with nine columns the window moves to innings 3 to 11, so the away
        // list starts with the "1" of the third inning. Zero innings leave just the totals.
        std::vector<std::string> away, home;
    } rows[] = {
        {"", 9, {"2", "0", "1", "-", "-", "-", "-", "-", "-", "3", "6", "1"}, {"1", "1", "-", "-", "-", "-", "-", "-", "-", "2", "5", "0"}},
        {R"("inning":11)", 9, {"1", "-", "-", "-", "-", "-", "-", "-", "-", "3", "6", "1"}, {"-", "-", "-", "-", "-", "-", "-", "-", "-", "2", "5", "0"}},
        {R"("awayruns":[0,null,"2"])", 3, {"-", "-", "-", "3", "6", "1"}, {"1", "1", "-", "2", "5", "0"}},
        {"", 0, {"3", "6", "1"}, {"2", "5", "0"}},
    };
    for (const auto& r : rows) {
        auto match = Doc(R"({"gameId":4711,"startDate":"2020-05-01 18:05:00","homeLabel":"H","awayLabel":"A","innings":)" +
                    std::to_string(r.innings) + "}");
        // The temporary ott document is destroyed at the end of this statement, so the input read
        // below must not point into it.
        auto in = readInningsDetailInput(state, *match, *Doc(Ott(r.extra)));
        EXPECT_EQ(in->awayLineScore, r.away) << r.extra;
        EXPECT_EQ(in->homeLineScore, r.home) << r.extra;
        EXPECT_EQ(in->awayLabel, "A");
    }
    try {
        readInningsDetailInput(state, *Doc(Match()), *Doc(Ott(R"("homeruns":5)")));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid ott data fetched, innings scores are invalid");
    }
    // The huge inning count has to end in std::runtime_error. A std::bad_alloc from trying to
    // build lists of that length is a different type and would fail the test.
    EXPECT_THROW(readInningsDetailInput(state, *Doc(R"({"innings":2000000000,"homeLabel":"H","awayLabel":"A"})"),
                                        *Doc(Ott())),
                 std::runtime_error);

    auto pregame = readPregameLogosInput(*Doc(Match()));
    EXPECT_EQ(pregame->homeLabel, "Home Hawks");
    EXPECT_EQ(pregame->awayLabel, "Away Owls");

    const auto t = std::chrono::system_clock::now();
    // The result is rounded to the nearest second: truncating would give 29 here, and rounding up
    // would give 2 for the 1499 ms below.
    EXPECT_EQ(secondsCounter(t, t + milliseconds(29500)), 30);
    EXPECT_EQ(secondsCounter(t, t - milliseconds(400)), 0);
    EXPECT_EQ(secondsCounter(t, t + milliseconds(1499)), 1);
}

// Widgets: 0 scoreboard, 1 player detail, 2 player stats, 3 innings detail,
// 4 pregame logos, 5 error widget; "110100" shows 0, 1 and 3.
std::string Shown(const MatchState::Flags& flags) {
    std::string s;
    for (bool f : flags) s += f ? '1' : '0';
    return s;
}

TEST_F(MatchDataTest, VisibilityTimelineOfAScriptedGame) {
    MatchTimePoint now = std::chrono::system_clock::now();
    // The clock captures now by reference, so each step of the loop below moves the state's time.
    // One state lives through the whole script, since the flags depend on what came before.
    MatchState state([&] { return now; });
    const std::string homeBats = R"("pitcher":"Away 1","batter":"Home 4","inninghalf":0)";
    struct Moment {
        // The wait before this moment, so inserting or reordering rows shifts all later ones.
        // Player stats come up at 12 s in total; 15 and 21 s after that, 15 and 9 s remain of a 30
        // s span. Home 5 arrives at 34 s, and 25 and 29.5 s later 5 and 0.5 s remain.
        int advanceMs;
        // The count decides how early player stats vanish: with one ball they are gone at 9 s
        // left, while with 0 and 0 they still show at 5 s.
        std::string ott;
        // In the last row the start date outweighs the ott data: the default Ott describes a game
        // in progress, yet a start in 2099 brings back the pregame logos.
        std::string match;
        const char* shown;
        const char* what;
    } moments[] = {
        {0, Ott(R"("gamestatus":0)"), Match(), "000010", "before the game: pregame logos only"},
        {1000, Ott(homeBats + R"(,"balls":1,"strikes":0)"), Match(), "110100", "the side changed: innings detail"},
        {5000, Ott(homeBats + R"(,"balls":1,"strikes":0)"), Match(), "110100", "55 s left: still innings detail"},
        {6000, Ott(homeBats + R"(,"balls":1,"strikes":0)"), Match(), "111000", "a pitch below 50 s: player stats"},
        {15000, Ott(homeBats + R"(,"balls":1,"strikes":0)"), Match(), "111000", "15 s of the batter left"},
        {6000, Ott(homeBats + R"(,"balls":1,"strikes":0)"), Match(), "110000", "below 10 s with a count: hidden"},
        {1000, Ott(R"("pitcher":"Away 1","batter":"Home 5","inninghalf":0,"balls":0,"strikes":0)"), Match(), "111000",
         "a new batter"},
        {25000, Ott(R"("pitcher":"Away 1","batter":"Home 5","inninghalf":0,"balls":0,"strikes":0)"), Match(), "111000",
         "empty count, 5 s left"},
        {4500, Ott(R"("pitcher":"Away 1","batter":"Home 5","inninghalf":0,"balls":0,"strikes":0)"), Match(), "110000",
         "empty count, under a second left"},
        {1000, Ott(R"("gamestatus":2)"), Match(), "110100", "final: innings detail for good"},
        {60000, Ott(R"("gamestatus":2)"), Match(), "110100", "final, a minute later"},
        {1000, Ott(), Match("2099-01-01 00:00:00"), "000010", "a start in the future: pregame"},
    };
    for (const auto& m : moments) {
        // Time moves before Update, so the flags compared are those at the end of the wait.
        now += milliseconds(m.advanceMs);
        auto match = Doc(m.match);
        auto ott = Doc(m.ott);
        EXPECT_EQ(Shown(state.Update(*match, *ott)), m.shown) << m.what;
    }
}

}  // namespace
