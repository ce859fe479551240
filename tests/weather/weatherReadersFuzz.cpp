// Fuzz target: any bytes as a weather answer through both readers, in both
// unit systems and for every day count a caller asks for.
#include <cstdint>
#include <string>

#include "services/weather/weatherData.h"
#include "support/fuzzSeeds.h"
#include "weatherReaderCases.h"

std::vector<fuzz_seeds::Seed> fuzz_seeds::seeds() {
    std::vector<Seed> out;
    for (const auto& c : weathercases::readerCases()) out.push_back({c.name, c.body});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    using AccuWeatherAPIUtils::Units;
    for (Units units : {Units::Metric, Units::Imperial}) {
        CurrentConditions record;
        parseCurrentConditions(record, body, units);
        for (unsigned days : {1u, 5u}) {
            Forecast forecast;
            if (parseDailyForecasts(forecast, body, units, days) && forecast.days.size() != days) __builtin_trap();
            if (forecast.days.size() > days) __builtin_trap();
        }
    }
    return 0;
}
