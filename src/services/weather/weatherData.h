#pragma once

#include <string>
#include <vector>

#include "services/weather/accuWeatherAPIUtils.h"

// Plain records of the weather answers. Numbers are 32-bit; epoch values are
// Unix seconds. Speeds given in "km/h" are stored in "m/s".

struct CurrentConditions {
    int epochTime = 0;
    std::string weatherText;
    int weatherIcon = 0;
    float temperature = 0.0f;
    std::string temperatureUnit;
    float realFeelTemperature = 0.0f;
    std::string realFeelTemperatureUnit;
    float minTemperature = 0.0f;  // over the past 24 hours
    std::string minTemperatureUnit;
    float maxTemperature = 0.0f;
    std::string maxTemperatureUnit;
    float windSpeed = 0.0f;
    std::string windSpeedUnit;
    std::string windDirection;           // English compass word, e.g. "NNE"
    std::string windDirectionLocalized;  // in the request's language
    float windGust = 0.0f;
    std::string windGustUnit;
};

struct ForecastDay {
    int epochDate = 0;
    int sunRise = 0;
    int sunSet = 0;
    int moonRise = 0;
    int moonSet = 0;
    int icon = 0;  // of the day part
    int precipitationProbability = 0;  // percent
    float minTemperature = 0.0f;
    std::string minTemperatureUnit;
    float maxTemperature = 0.0f;
    std::string maxTemperatureUnit;
    float windSpeed = 0.0f;
    std::string windSpeedUnit;
    std::string windDirection;
    float windGust = 0.0f;
    std::string windGustUnit;
    int snowProbability = 0;  // percent
    float snow = 0.0f;
    std::string snowUnit;
    float rain = 0.0f;
    std::string rainUnit;
};

struct Forecast {
    std::string headline;
    std::vector<ForecastDay> days;
};

// Readers of AccuWeather answers (strict JSON). A field is set only when its
// member exists with the field's kind (an int that fits 32 bits, any number for
// a float, a string); otherwise it keeps its value. Neither reader logs.

// The answer must be an array whose first element is an object, else false and
// the record is untouched. The "Metric" or "Imperial" values are taken by units.
bool parseCurrentConditions(CurrentConditions& record, const std::string& body,
                            AccuWeatherAPIUtils::Units units);
// The answer must be an object (else false, untouched). Headline and days are
// cleared, then read; true only when exactly `days` days were read (a longer
// "DailyForecasts" is cut, a shorter one fails). A non-object day element
// gives an all-zero day. `units` is unused: the request fixed the units.
bool parseDailyForecasts(Forecast& forecast, const std::string& body, AccuWeatherAPIUtils::Units units,
                         unsigned days);
