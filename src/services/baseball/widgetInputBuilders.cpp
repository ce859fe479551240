/*
 * Turns the live match data, held as JSON, into the input records of the baseball drawers. Each
 * read function that returns a record creates a new one and fills just the fields the data
 * supplies; things such as font and scale keep their defaults. The void helpers fill a record in
 * place and rely on fields set earlier, so the order of calls matters. Data that breaks the
 * expected shape is reported in several places by throwing std::runtime_error, in which case the
 * caller gets no record.
 */
#include "services/baseball/widgetInputBuilders.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "services/serviceConfig.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

int32_t secondsCounter(MatchTimePoint from, MatchTimePoint to) {
    // Rounds to the nearest second, halves away from zero: 1499 ms gives 1, 1500 ms gives 2 and
    // -1500 ms gives -2. A time already past stays negative.
    const double s = std::round(static_cast<double>(MatchState::WholeMs(from, to)) / 1000.0);
    // The limits are tested while the value is still a double, because converting one that does
    // not fit into int32_t is undefined.
    if (s > INT_MAX) return INT_MAX;
    if (s < INT_MIN) return INT_MIN;
    return static_cast<int32_t>(s);
}

std::shared_ptr<ScoreBoardDrawer::DrawerInput> readScoreBoardInput(const MatchState& state,
                                                                   const rapidjson::Value& matchElement,
                                                                   const rapidjson::Value& ott) {
    auto in = std::make_shared<ScoreBoardDrawer::DrawerInput>();
    in->matchFinished = GetInt(ott, "gamestatus") == 2;
    in->homeName = GetString(matchElement, "homeTeamCode");
    in->guestName = GetString(matchElement, "awayTeamCode");
    in->homeScore = GetInt(ott, "runshome");
    in->guestScore = GetInt(ott, "runsaway");
    in->bases.assign(3, false);
    // The runner flags are compared as the text "1", unlike the counts around them, which are read
    // as integers. Key "runner1" fills index 0, and any other text leaves the base empty.
    for (int i = 1; i <= 3; i++) in->bases[i - 1] = GetString(ott, "runner" + std::to_string(i)) == "1";
    in->homeInning = GetInt(ott, "inninghalf") == 0;
    in->inning = GetInt(ott, "inning");
    in->outs = GetInt(ott, "outs");
    in->balls = GetInt(ott, "balls");
    in->strikes = GetInt(ott, "strikes");
    in->playTime = state.GetPlayTime(matchElement);
    return in;
}

std::shared_ptr<PlayerDetailDrawer::DrawerInput> readPlayerDetailInput(const rapidjson::Value& ott) {
    auto in = std::make_shared<PlayerDetailDrawer::DrawerInput>();
    // Pitcher and on-deck details come from the shared readers and are copied field by field; the
    // batter's own name and statistics are read here directly.
    const PitcherInfo pitcher = readPitcherInfo(ott);
    in->pitcherName = pitcher.name;
    in->pitchCount = pitcher.pitchCount;
    in->strikeCount = pitcher.strikeCount;
    const BatterInfo batter = readBatterInfo(ott);
    in->onDeckName = batter.onDeckName;
    in->batterOrder = batter.batterOrder;
    in->onDeckNumber = batter.onDeckNumber;
    in->batterName = GetString(ott, "batter");
    in->batterStats = GetString(ott, "batterstats1");
    return in;
}

std::shared_ptr<PlayerStatsDrawer::DrawerInput> readPlayerStatsInput(const MatchState& state,
                                                                     const rapidjson::Value& ott) {
    auto in = std::make_shared<PlayerStatsDrawer::DrawerInput>();
    in->playerName = GetString(ott, "batter");
    const std::string pitcher = GetString(ott, "pitcher");
    // The side is worked out from both names and must be known before readBatterLineupInfo, which
    // uses it to choose the lineup and the player name to find the entry.
    in->homeBatting = isHomeTeamBatting(ott, pitcher, in->playerName);
    in->secondsLeft = secondsCounter(state.GetUpdateTime(), state.GetBatterTimerEnd());
    in->statsLine = readBatterStatsSummary(ott);
    readBatterLineupInfo(ott, *in);
    return in;
}

std::string readBatterStatsSummary(const rapidjson::Value& ott) {
    const std::string first = GetString(ott, "batterstats1");
    const std::string second = GetString(ott, "batterstats2");
    // The last word of the first text becomes the AB figure. With "1 for 4" and "2 RBI, HR" the
    // result is "1 for 4 (AB:4,RBI:2,HR:1)". A text without a blank counts as one word.
    const size_t blank = first.rfind(' ');
    const std::string lastWord = blank == std::string::npos ? first : first.substr(blank + 1);
    std::string extra = lastWord == "0" ? "" : "AB:" + lastWord;
    std::vector<std::string> parts;
    StringUtils::Split(second, ',', parts);
    for (std::string& part : parts) {
        StringUtils::Trim(part);
        // A part without words (",," or a trailing comma) adds nothing.
        if (part.empty()) continue;
        std::vector<std::string> words;
        StringUtils::Split(part, ' ', words);
        // A part is either a bare word, counted as 1, or a count followed by its word, written the
        // other way round: "2 RBI" becomes "RBI:2". A third word makes the data invalid.
        if (words.size() > 2) throw std::runtime_error("Invalid ott data fetched, a player has invalid info");
        if (words.size() == 1) {
            extra += "," + words[0] + ":1";
        } else {
            extra += "," + words[1] + ":" + words[0];
        }
    }
    return first + " (" + extra + ")";
}

void readBatterLineupInfo(const rapidjson::Value& ott, PlayerStatsDrawer::DrawerInput& record) {
    // Each member's value is an array of name, number and position, searched by name because the
    // member keys are not looked at. The first match ends the search. Without a match the method
    // returns quietly, and position and number stay as they were.
    const rapidjson::Value& lineup = ott[record.homeBatting ? "homelineup" : "awaylineup"];
    for (auto it = lineup.MemberBegin(); it != lineup.MemberEnd(); ++it) {
        const rapidjson::Value& player = it->value;
        // This applies to every entry met before the batter, so a malformed entry of another
        // player also throws, although the message names the batter. Entries after the match are
        // not examined.
        if (!player.IsArray() || player.Empty()) {
            throw std::runtime_error("Invalid ott data fetched, player " + record.playerName + " has invalid info");
        }
        if (!player[0].IsString() || record.playerName != std::string(player[0].GetString(), player[0].GetStringLength())) {
            continue;
        }
        // Elements 1 and 2 are read only when the array holds them.
        if (player.Size() < 3 || !player[2].IsString()) {
            throw std::runtime_error("Invalid ott data fetched, the batter has invalid info");
        }
        record.position = std::string(player[2].GetString(), player[2].GetStringLength());
        // The number has to be a JSON string that parseInt accepts. A plain JSON number takes the
        // second branch, whose false leads to the throw below.
        const auto number = player[1].IsString()
                                ? parseInt(std::string(player[1].GetString(), player[1].GetStringLength()))
                                : std::pair<int, bool>{0, false};
        if (!number.second) throw std::runtime_error("Invalid ott data fetched, the batter has invalid number");
        record.playerNumber = number.first;
        return;
    }
}

std::shared_ptr<InningsDetailDrawer::DrawerInput> readInningsDetailInput(const MatchState& state,
                                                                         const rapidjson::Value& matchElement,
                                                                         const rapidjson::Value& ott) {
    auto in = std::make_shared<InningsDetailDrawer::DrawerInput>();
    in->matchFinished = GetInt(ott, "gamestatus") == 2;
    in->inningsCount = GetInt(matchElement, "innings");
    // Only the upper limit is checked. A count of zero or less passes and gives rows that hold
    // nothing but the totals.
    if (in->inningsCount > kMaxInningsCount) throw std::runtime_error("Invalid match data fetched, too many innings");
    in->awayLabel = GetString(matchElement, "awayLabel");
    in->homeLabel = GetString(matchElement, "homeLabel");
    const std::string pitcher = GetString(ott, "pitcher");
    const std::string batter = GetString(ott, "batter");
    in->homeBatting = isHomeTeamBatting(ott, pitcher, batter);
    in->secondsLeft = secondsCounter(state.GetUpdateTime(), state.GetHalfInningTimerEnd());
    // The current inning and the innings count must both be in the record before
    // readInningsScores, which derives the first column from them.
    in->inning = GetInt(ott, "inning");
    readInningsScores(ott, *in);
    return in;
}

void readInningsScores(const rapidjson::Value& ott, InningsDetailDrawer::DrawerInput& record) {
    // Emptied before the checks, so a record used again holds no old scores if one of them throws.
    record.homeLineScore.clear();
    record.awayLineScore.clear();
    const auto invalid = [] { return std::runtime_error("Invalid ott data fetched, innings scores are invalid"); };
    if (!ott.IsObject()) throw invalid();
    auto away = ott.FindMember("awayruns");
    auto home = ott.FindMember("homeruns");
    if (away == ott.MemberEnd() || !away->value.IsArray() || home == ott.MemberEnd() || !home->value.IsArray()) {
        throw invalid();
    }
    const int64_t count = std::min<int64_t>(record.inningsCount, kMaxInningsCount);
    // The window starts at inning 1 until play goes past the planned count, then slides so that
    // the current inning is the last column. With 9 innings, inning 5 shows 1 to 9 and inning 11
    // shows 11 - 9 + 1 = 3 to 11. The 64-bit sum cannot overflow.
    const int64_t first = record.inning >= record.inningsCount ? int64_t{record.inning} - record.inningsCount + 1 : 1;
    auto row = [&](const rapidjson::Value& runs, std::vector<std::string>& out) {
        for (int64_t c = first; c < first + count; c++) {
            // Inning c is read from element c, so element 0 is not shown. An inning beyond the
            // array's end, or one whose value is no integer, becomes "-": an array of 4 elements
            // fills innings 1 to 3 at most, and both rows keep the same length.
            const bool known = c < static_cast<int64_t>(runs.Size()) && runs[static_cast<rapidjson::SizeType>(c)].IsInt();
            out.push_back(known ? std::to_string(runs[static_cast<rapidjson::SizeType>(c)].GetInt()) : "-");
        }
    };
    row(away->value, record.awayLineScore);
    row(home->value, record.homeLineScore);
    // The totals go in after the innings, so a drawer finds them in the last three cells: with 9
    // innings each row has 12.
    appendInningsTotals(ott, record);
}

void appendInningsTotals(const rapidjson::Value& ott, InningsDetailDrawer::DrawerInput& record) {
    // Both lists must keep the order runs, hits, errors, since the cells carry no names and are
    // told apart by place alone.
    for (const char* key : {"runshome", "hitshome", "errorshome"}) record.homeLineScore.push_back(std::to_string(GetInt(ott, key)));
    for (const char* key : {"runsaway", "hitsaway", "errorsaway"}) record.awayLineScore.push_back(std::to_string(GetInt(ott, key)));
}

std::shared_ptr<PregameLogosDrawer::DrawerInput> readPregameLogosInput(const rapidjson::Value& matchElement) {
    // Only the two labels come from the match data; title, logo paths, font and scale are left at
    // their defaults.
    auto in = std::make_shared<PregameLogosDrawer::DrawerInput>();
    in->awayLabel = GetString(matchElement, "awayLabel");
    in->homeLabel = GetString(matchElement, "homeLabel");
    return in;
}
