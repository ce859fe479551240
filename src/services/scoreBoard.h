#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/baseball/scoreService.h"

// A compact sports scoreboard: a dark strip with the match clock (and the
// overtime once the current period's time is used up) above one coloured
// block per team with short name, score and logo. Everything comes from the
// configuration; the picture is redrawn at every whole second of the clock.
class ScoreBoard : public ScoreService {
public:
    ScoreBoard(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~ScoreBoard() override;

    bool LoadResources() override;
    std::shared_ptr<Image> Draw() override;

    // (shown play time, overtime) at `nowMs`.
    std::pair<int64_t, int64_t> GetClockTimes(int64_t nowMs) const;
    std::pair<int64_t, int64_t> GetClockTimes() const { return GetClockTimes(NowMs()); }
    // "M:SS", minutes left-padded with blanks to two characters when padMinutes.
    static std::string FormatClock(int64_t milliseconds, bool padMinutes);
    // Milliseconds from `nowMs` to the next whole second.
    static int NextRedrawWait(int64_t nowMs);

protected:
    std::function<void()> ReadOwnSettings(const rapidjson::Value& config) override;
    int RedrawWait() override { return NextRedrawWait(NowMs()); }

private:
    int64_t baseTimestamp = 0;  // ms since the Unix epoch at which the match had run basePlayTime
    int basePlayTime = 0;       // ms
    bool timeIsRunning = false;
    int currentPeriod = 0;          // required, not drawn
    int currentPeriodLength = 0;    // ms
    int currentPeriodPlayTime = 0;  // ms of the current period run at baseTimestamp
    SkFont font;
};
