/*
 * Turns the data service's JSON into plain values and throws when the data lacks the expected
 * shape. The batting side is found by looking up the pitcher's and the batter's names in the two
 * lineups; readBatterInfo builds on that to pick a lineup and walk it for the batter's position
 * and the player who follows. A next batter without a name or number is logged and given a
 * substitute, while a number text that does not parse throws. No state is kept between calls.
 */
#include "services/baseball/matchDataReaders.h"

#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "services/serviceConfig.h"
#include "utils/boundedJson.h"
#include "utils/logger.h"
#include "utils/stringUtils.h"

using namespace ServiceConfig;

namespace {

// Has to hold before either lineup is taken with operator[], which in RapidJSON asserts that the
// member exists.
bool twoObjects(const rapidjson::Value& ott) {
    if (!ott.IsObject()) return false;
    auto away = ott.FindMember("awaylineup");
    auto home = ott.FindMember("homelineup");
    return away != ott.MemberEnd() && away->value.IsObject() && home != ott.MemberEnd() && home->value.IsObject();
}

// The player's name, or null when element 0 is not a string.
const rapidjson::Value* playerName(const rapidjson::Value& player) {
    if (!player.IsArray() || player.Empty() || !player[0].IsString()) return nullptr;
    return &player[0];
}

// Compares length and bytes, so a NUL inside a name does not cut the comparison short; a null name
// matches nothing.
bool nameIs(const rapidjson::Value* name, const std::string& text) {
    return name && name->GetStringLength() == text.size() && text.compare(0, text.size(), name->GetString(), name->GetStringLength()) == 0;
}

std::string text(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

}  // namespace

// maxDepth must not be negative: the cast would turn -1 into the largest unsigned value, which
// bounds nothing.
std::unique_ptr<rapidjson::Document> parseServiceReply(const std::string& body, int maxDepth) {
    auto document = std::make_unique<rapidjson::Document>();
    BoundedJson::parse(*document, body, static_cast<unsigned>(maxDepth));
    return document;
}

bool isPlayerArray(const rapidjson::Value& player) { return player.IsArray() && player.Size() == 6; }

MatchTimePoint parseStartDate(const std::string& value) {
    if (value.size() != 19) throw std::runtime_error("Invalid date time string");
    std::tm broken{};
    std::istringstream in(value);
    in >> std::get_time(&broken, "%Y-%m-%d %H:%M:%S");
    // A text of the right length that does not follow the format is refused
    // rather than read as whatever fields happened to parse.
    if (in.fail()) throw std::runtime_error("Invalid date time string");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format has no daylight-saving field, so the flag would stay 0. mktime uses it to read
    // the broken-down fields as summer or standard time; the value comes from the current moment,
    // not from the parsed date.
    broken.tm_isdst = local.tm_isdst;
    broken.tm_gmtoff = local.tm_gmtoff;
    broken.tm_zone = local.tm_zone;
    const std::time_t seconds = mktime(&broken);
    // The clock counts nanoseconds in 64 bits: about 292 years either side of
    // 1970. The match state takes the difference between the start and now,
    // so a start is kept within half of that (1824 to 2116): any two such
    // times are less than 292 years apart.
    constexpr std::time_t kLimit = (std::numeric_limits<int64_t>::max() / 1000000000 - 1) / 2;
    // kLimit is (9223372036 - 1) / 2 = 4611686017 seconds, about 146 years. The test precedes the
    // conversion below, where a larger count could overflow the clock's type.
    if (seconds > kLimit || seconds < -kLimit) throw std::runtime_error("Invalid date time string");
    return MatchTimePoint(std::chrono::seconds(seconds));
}

// Scans both lineups to the end, so one malformed player anywhere throws even if both names were
// already found. A later match replaces an earlier one: a name present in both lineups counts as
// home, which is scanned last. Pitcher and batter must end up on opposite sides; a missing name or
// two on the same side throws.
bool isHomeTeamBatting(const rapidjson::Value& ott, const std::string& pitcherName, const std::string& batterName) {
    if (!twoObjects(ott)) throw std::runtime_error("Invalid ott data fetched, no team compositions");
    enum Side { kNone, kAway, kHome };
    Side pitcher = kNone, batter = kNone;
    for (Side side : {kAway, kHome}) {
        const rapidjson::Value& lineup = ott[side == kAway ? "awaylineup" : "homelineup"];
        for (auto it = lineup.MemberBegin(); it != lineup.MemberEnd(); ++it) {
            if (!isPlayerArray(it->value)) throw std::runtime_error("Invalid ott data fetched, a player has invalid info");
            const rapidjson::Value* name = playerName(it->value);
            if (!name) continue;
            if (nameIs(name, pitcherName)) pitcher = side;
            if (nameIs(name, batterName)) batter = side;
        }
    }
    if (pitcher == kHome && batter == kAway) return false;
    if (pitcher == kAway && batter == kHome) return true;
    throw std::runtime_error("Batter name could not be assigned to a team");
}

PitcherInfo readPitcherInfo(const rapidjson::Value& ott) {
    PitcherInfo info;
    info.name = GetString(ott, "pitcher");
    const std::string line = GetString(ott, "pitcherstats2");
    // The same text with both numbers blank: not an error, the counts just stay 0.
    if (line == " P,  S") return info;
    std::vector<std::string> words;
    StringUtils::Split(line, ' ', words);
    if (words.size() < 3) throw std::runtime_error("Invalid ott data fetched, pitcher has invalid stats");
    // "45 P, 30 S" splits into "45", "P,", "30" and "S", so the pitches are word 0 and the strikes
    // word 2.
    const auto pitches = parseInt(words[0]);
    const auto strikes = parseInt(words[2]);
    if (!pitches.second || !strikes.second) {
        throw std::runtime_error("Invalid ott data fetched, pitcher has invalid stats");
    }
    info.pitchCount = pitches.first;
    info.strikeCount = strikes.first;
    return info;
}

std::string readNextBatterName(const rapidjson::Value& player) {
    if (player.IsArray() && !player.Empty() && player[0].IsString()) return text(player[0]);
    Logger::Log("Baseball widgets: Next batter has no name", Logger::Warning);
    return "N/A";
}

// A number that is absent or not a string gives 0 with a warning, but a string that is not an
// integer throws.
int32_t readNextBatterNumber(const rapidjson::Value& player) {
    if (player.IsArray() && player.Size() > 1 && player[1].IsString()) {
        const auto number = parseInt(text(player[1]));
        if (!number.second) throw std::runtime_error("Next batter has invalid number");
        return number.first;
    }
    Logger::Log("Baseball widgets: Next batter has no number", Logger::Warning);
    return 0;
}

BatterInfo readBatterInfo(const rapidjson::Value& ott) {
    if (!twoObjects(ott)) throw std::runtime_error("Invalid ott data fetched, no teams compositions");
    const std::string pitcher = GetString(ott, "pitcher");
    const std::string batter = GetString(ott, "batter");
    // Throws unless the batter is in the lineup opposite the pitcher's, so the lineup chosen next
    // contains the batter's name.
    const bool homeBatting = isHomeTeamBatting(ott, pitcher, batter);
    const rapidjson::Value& lineup = ott[homeBatting ? "homelineup" : "awaylineup"];
    BatterInfo info;
    const rapidjson::Value* onDeck = nullptr;
    if (lineup.MemberCount() > 0) {
        auto first = lineup.MemberBegin();
        if (!isPlayerArray(first->value)) throw std::runtime_error("Invalid ott data fetched, a player has invalid info");
        bool found = false;
        int count = 1;
        // Follows the order of members in the document, counting from 1. The batter in place 4
        // puts place 5 on deck; in the last place, or in place 9 of a lineup of 12, the first
        // player is on deck. The loop ends at the first match, so a repeated name takes its
        // earliest place.
        for (auto it = first; it != lineup.MemberEnd(); ++it, ++count) {
            if (nameIs(playerName(it->value), batter)) {
                info.batterOrder = std::to_string(count);
                // The order wraps after the ninth batter, however long the lineup.
                if (info.batterOrder == "9") {
                    onDeck = &first->value;
                    break;
                }
                found = true;
            }
            auto next = it + 1;
            if (next == lineup.MemberEnd()) {
                if (found) onDeck = &first->value;
                break;
            }
            if (!isPlayerArray(next->value)) throw std::runtime_error("Invalid ott data fetched, a player has invalid info");
            if (found) {
                onDeck = &next->value;
                break;
            }
        }
    }
    if (!onDeck) {
        Logger::Log("Baseball widgets: Batter was not found in the player list", Logger::Warning);
        return {0, "N/A", "N/A"};
    }
    info.onDeckName = readNextBatterName(*onDeck);
    info.onDeckNumber = readNextBatterNumber(*onDeck);
    return info;
}
