#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/baseball/scoreBoardDrawer.h"
#include "services/baseball/scoreService.h"
#include "services/service.h"

// A baseball scoreboard whose whole content comes from the configuration,
// drawn by ScoreBoardDrawer, with a play clock of its own: redrawn whenever
// the play time reaches a new whole minute.
//
// Threads: ParseConfiguration runs on the main loop while the worker is
// stopped; the worker is the only writer of the input's play time.
class BaseballScoreBoard : public Service {
public:
    // Milliseconds since the Unix epoch, system clock. Replaceable in tests.
    using Clock = std::function<int64_t()>;

    BaseballScoreBoard(int id, const std::string& customName, const std::vector<int>& cameras, int zIndex);
    ~BaseballScoreBoard() override;

    bool ParseConfiguration(const rapidjson::Value& config) override;
    void Run() override;

    // Throws ServiceConfig::ConfigError for a missing or mistyped drawer key.
    static std::shared_ptr<ScoreBoardDrawer::DrawerInput> ParseDrawerInput(const rapidjson::Value& config);
    int64_t GetPlayTime(int64_t nowMs) const;
    int64_t GetPlayTime() const { return GetPlayTime(NowMs()); }
    // Milliseconds until the play time reaches its next whole minute, at least 1000.
    static int NextRedrawWait(int64_t playTimeMs);

    void SetClock(Clock c) { clock = std::move(c); }
    std::shared_ptr<const ScoreBoardDrawer::DrawerInput> GetDrawerInput() const { return input; }

private:
    int64_t NowMs() const;

    std::shared_ptr<ScoreBoardDrawer::DrawerInput> input;
    OverlayPlacement anchor;
    int64_t baseTimestamp = 0;  // ms since the Unix epoch at which the play time was basePlayTime
    int basePlayTime = 0;       // ms
    bool timeIsRunning = false;
    Clock clock;
};
