#pragma once

// Readers of the baseball data service's two documents: the match element
// (one object of the match list) and the match's live ("OTT") data. Each
// returns plain values or throws std::runtime_error with a text that says
// what is wrong with the data; getter errors are ServiceConfig::ConfigError
// (a runtime error too).

#include <rapidjson/document.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

using MatchTimePoint = std::chrono::system_clock::time_point;

struct PitcherInfo {
    int32_t strikeCount = 0;
    int32_t pitchCount = 0;
    std::string name;
};

struct BatterInfo {
    int32_t onDeckNumber = 0;  // 0: not in the lineup or no number
    std::string batterOrder;   // "1".."9" (or more), "N/A" when not in the lineup
    std::string onDeckName;    // "N/A" when unknown
};

// "YYYY-mm-dd HH:MM:SS" in the camera's local time (today's daylight-saving
// state). Throws "Invalid date time string" for any other text and for dates
// outside 1824 to 2116, whose distance to now the clock cannot hold.
MatchTimePoint parseStartDate(const std::string& text);
// True when the pitcher is in the away lineup and the batter in the home one.
bool isHomeTeamBatting(const rapidjson::Value& ott, const std::string& pitcherName, const std::string& batterName);
PitcherInfo readPitcherInfo(const rapidjson::Value& ott);
BatterInfo readBatterInfo(const rapidjson::Value& ott);
std::string readNextBatterName(const rapidjson::Value& player);
int32_t readNextBatterNumber(const rapidjson::Value& player);

// A player array of the lineups: exactly six values.
bool isPlayerArray(const rapidjson::Value& player);

// A reply of the data service as a document: parsed without recursion, and
// null when it does not parse or nests deeper than maxDepth levels (which
// copying and reading would otherwise walk recursively).
std::unique_ptr<rapidjson::Document> parseServiceReply(const std::string& body, int maxDepth);
