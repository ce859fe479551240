#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "services/baseball/matchDataReaders.h"

// Which of the six baseball widgets show, decided once per pass from the
// match element and the live data: before the start only the pregame logos;
// during the game the scoreboard and the player detail all the time, the
// innings detail for a while after each change of the batting side (and for
// good once the game is over), and the player stats for a while after each
// new batter. Used by the widgets service's worker only.
class MatchState {
public:
    // Widget indexes, also the overlay slots.
    enum Widget { kScoreBoard = 0, kPlayerDetail, kPlayerStats, kInningsDetail, kPregameLogos, kErrorWidget };
    using Flags = std::array<bool, 6>;
    // The system clock; replaceable in tests.
    using Clock = std::function<MatchTimePoint()>;

    explicit MatchState(Clock clock = nullptr);

    // Throws the readers' runtime errors; the state is then unchanged apart
    // from the update time.
    Flags Update(const rapidjson::Value& matchElement, const rapidjson::Value& ott);
    // Milliseconds from the match's start to the last update; negative before the start.
    int64_t GetPlayTime(const rapidjson::Value& matchElement) const;

    MatchTimePoint GetUpdateTime() const { return updateTime; }
    MatchTimePoint GetHalfInningTimerEnd() const { return halfInningTimerEnd; }
    MatchTimePoint GetBatterTimerEnd() const { return batterTimerEnd; }

    // Whole milliseconds from `from` to `to`, truncated toward zero.
    static int64_t WholeMs(MatchTimePoint from, MatchTimePoint to);

private:
    MatchTimePoint Now() const;

    Clock clock;
    MatchTimePoint halfInningTimerEnd;
    MatchTimePoint batterTimerEnd;
    MatchTimePoint updateTime;
    bool lastHomeBatting = false;
    std::string lastBatter;
};
