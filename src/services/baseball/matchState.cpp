/*
 * Decides which widgets show from two countdowns, 60 seconds after a change of the batting side
 * and 30 seconds for a batter. Update reads all data first, then adjusts the timers, then derives
 * the flags from them. It remembers batter and side only at the end, for the next call to compare
 * with, so calls must come in time order.
 */
#include "services/baseball/matchState.h"

#include "services/serviceConfig.h"

using namespace ServiceConfig;
using std::chrono::milliseconds;
using std::chrono::seconds;

MatchState::MatchState(Clock c) : clock(std::move(c)) {
    halfInningTimerEnd = Now();
    batterTimerEnd = Now();
    updateTime = Now();
}

MatchTimePoint MatchState::Now() const { return clock ? clock() : std::chrono::system_clock::now(); }

int64_t MatchState::WholeMs(MatchTimePoint from, MatchTimePoint to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

int64_t MatchState::GetPlayTime(const rapidjson::Value& matchElement) const {
    const MatchTimePoint start = parseStartDate(GetString(matchElement, "startDate"));
    // Measured to the last Update, not to the present, so it agrees with the flags that call
    // returned.
    return WholeMs(start, updateTime);
}

MatchState::Flags MatchState::Update(const rapidjson::Value& matchElement, const rapidjson::Value& ott) {
    updateTime = Now();
    const MatchTimePoint start = parseStartDate(GetString(matchElement, "startDate"));
    const int status = GetInt(ott, "gamestatus");
    const PitcherInfo pitcher = readPitcherInfo(ott);
    const std::string batter = GetString(ott, "batter");
    const bool homeBatting = isHomeTeamBatting(ott, pitcher.name, batter);
    const int inning = GetInt(ott, "inning");
    const int balls = GetInt(ott, "balls");
    const int strikes = GetInt(ott, "strikes");
    const std::string batterOrder = readBatterInfo(ott).batterOrder;
    const bool emptyCount = balls == 0 && strikes == 0;

    int64_t remaining;
    bool pitch;
    if (homeBatting == lastHomeBatting) {
        remaining = WholeMs(updateTime, halfInningTimerEnd);
        // The first ten seconds after a side change are left out: a count of 1-0 with 55000 ms
        // left is ignored, with 48000 it ends the break.
        pitch = remaining >= 1000 && remaining <= 49999 && !emptyCount;
    } else {
        halfInningTimerEnd = updateTime + seconds(60);
        remaining = 60000;
        pitch = false;
    }

    bool startFlag = false;
    bool quick = status == 2;
    if (inning == 1 && !homeBatting && pitcher.pitchCount == 0) {
        // The first batter of the game gets the stats without a timer until the first pitch is
        // counted.
        startFlag = status != 2 && batterOrder == "1";
        quick = status == 2 || batterOrder == "1";
    }

    // The last second of the break also starts the batter's time, because the break itself holds
    // that timer at zero.
    if (lastBatter.empty() || lastBatter != batter || (remaining >= 1 && remaining <= 1000)) {
        batterTimerEnd = updateTime + seconds(30);
    }

    if (pitch) {
        halfInningTimerEnd = updateTime;
        batterTimerEnd = quick ? updateTime : updateTime + seconds(30);
        remaining = 0;
    } else if (quick) {
        halfInningTimerEnd = batterTimerEnd = updateTime;
    } else if (remaining > 1000) {
        batterTimerEnd = updateTime;
    } else {
        halfInningTimerEnd = updateTime;
        remaining = 0;
    }

    Flags flags{};
    // Returns before batter and side are stored, so the first pass of the running game still sees
    // a new batter.
    if (status == 0 || WholeMs(start, updateTime) < 0) {
        flags[kPregameLogos] = true;
        return flags;
    }

    flags[kInningsDetail] = status == 2 || remaining > 49999 || (remaining > 1000 && emptyCount);
    bool stats;
    if (remaining > 1000) {
        stats = false;
    } else {
        const int64_t batterLeft = WholeMs(updateTime, batterTimerEnd);
        stats = startFlag || batterLeft > 9999 || (emptyCount && batterLeft > 1000);
    }
    // Once hidden, the stats stay hidden for this batter even if the count returns to 0-0.
    if (!stats) batterTimerEnd = updateTime;
    flags[kPlayerStats] = stats;

    lastBatter = batter;
    lastHomeBatting = homeBatting;
    flags[kScoreBoard] = true;
    flags[kPlayerDetail] = true;
    return flags;
}
