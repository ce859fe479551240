// Fuzz target of the baseball data readers: the input is a match element and
// the live data, separated by the first newline, read as the widgets service
// reads replies; the match state and every widget input builder run on them.
// Seeds: the case table of the match data tests.

#include <stdexcept>

#include "matchDataCases.h"
#include "services/baseball/matchDataReaders.h"
#include "services/baseball/matchState.h"
#include "services/baseball/widgetInputBuilders.h"
#include "support/fuzzSeeds.h"
#include "utils/logger.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : matchdata::Cases()) out.push_back({c.name, c.match + "\n" + c.ott});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Logger::SetLevel(Logger::None);
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    auto match = parseServiceReply(input.substr(0, cut), 32);
    auto ott = parseServiceReply(cut == std::string::npos ? std::string() : input.substr(cut + 1), 32);
    MatchState state;
    const auto attempt = [](const auto& read) {
        try {
            read();
        } catch (const std::runtime_error&) {
        }
    };
    attempt([&] { state.Update(*match, *ott); });
    attempt([&] { readScoreBoardInput(state, *match, *ott); });
    attempt([&] { readPlayerDetailInput(*ott); });
    attempt([&] { readPlayerStatsInput(state, *ott); });
    attempt([&] { readInningsDetailInput(state, *match, *ott); });
    attempt([&] { readPregameLogosInput(*match); });
    attempt([&] { readBatterStatsSummary(*ott); });
    return 0;
}
