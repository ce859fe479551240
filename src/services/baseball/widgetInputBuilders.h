#pragma once

// The input records of the baseball widget drawers, built from the match
// element, the live data and the match state. Each builder stops at the
// first thing the data lack and throws std::runtime_error with its text.

#include <rapidjson/document.h>

#include <memory>
#include <string>

#include "services/baseball/inningsDetailDrawer.h"
#include "services/baseball/matchState.h"
#include "services/baseball/playerDetailDrawer.h"
#include "services/baseball/playerStatsDrawer.h"
#include "services/baseball/pregameLogosDrawer.h"
#include "services/baseball/scoreBoardDrawer.h"

// Inning columns a line score may have; a count from the data service beyond
// it is refused like other malformed data.
constexpr int32_t kMaxInningsCount = 99;

std::shared_ptr<ScoreBoardDrawer::DrawerInput> readScoreBoardInput(const MatchState& state,
                                                                   const rapidjson::Value& matchElement,
                                                                   const rapidjson::Value& ott);
std::shared_ptr<PlayerDetailDrawer::DrawerInput> readPlayerDetailInput(const rapidjson::Value& ott);
std::shared_ptr<PlayerStatsDrawer::DrawerInput> readPlayerStatsInput(const MatchState& state,
                                                                     const rapidjson::Value& ott);
std::string readBatterStatsSummary(const rapidjson::Value& ott);
void readBatterLineupInfo(const rapidjson::Value& ott, PlayerStatsDrawer::DrawerInput& record);
std::shared_ptr<InningsDetailDrawer::DrawerInput> readInningsDetailInput(const MatchState& state,
                                                                         const rapidjson::Value& matchElement,
                                                                         const rapidjson::Value& ott);
void readInningsScores(const rapidjson::Value& ott, InningsDetailDrawer::DrawerInput& record);
void appendInningsTotals(const rapidjson::Value& ott, InningsDetailDrawer::DrawerInput& record);
std::shared_ptr<PregameLogosDrawer::DrawerInput> readPregameLogosInput(const rapidjson::Value& matchElement);

// Whole seconds from `from` to `to`, rounded half away from zero.
int32_t secondsCounter(MatchTimePoint from, MatchTimePoint to);
