/*
 * Turns the JSON text of weather answers into plain records. Each parser builds a local document,
 * checks its outer shape and then fills the fields one by one through the Read overloads, which
 * walk a path of member names with Find. A missing or mistyped member is no error there: the field
 * just keeps what it held. Speeds go through ConvertSpeed once both the number and its unit have
 * been read.
 */
#include "services/weather/weatherData.h"

#include <rapidjson/document.h>

#include <initializer_list>

namespace {

using rapidjson::Value;

// The member at the end of the path, when every step before it is an object.
const Value* Find(const Value& root, std::initializer_list<const char*> path) {
    // The result points into the caller's document and is valid only as long as that lives. An
    // empty path gives the root itself.
    const Value* node = &root;
    for (const char* name : path) {
        // Tested before each step because FindMember may only be called on an object.
        if (!node->IsObject()) return nullptr;
        auto member = node->FindMember(name);
        if (member == node->MemberEnd()) return nullptr;
        node = &member->value;
    }
    return node;
}

// The type of the field selects the overload. IsInt is false for 5.0 and for 3000000000, so both
// leave the field alone.
void Read(const Value& root, std::initializer_list<const char*> path, int& field) {
    if (const Value* v = Find(root, path); v && v->IsInt()) field = v->GetInt();
}

// IsNumber also takes integers, so a temperature written as 21 is read as 21.0.
void Read(const Value& root, std::initializer_list<const char*> path, float& field) {
    if (const Value* v = Find(root, path); v && v->IsNumber()) field = static_cast<float>(v->GetDouble());
}

// Copying by length keeps a string whole even if it contains an escaped null character.
void Read(const Value& root, std::initializer_list<const char*> path, std::string& field) {
    if (const Value* v = Find(root, path); v && v->IsString()) field.assign(v->GetString(), v->GetStringLength());
}

// Speeds in km/h are kept in m/s.
void ConvertSpeed(float& value, std::string& unit) {
    // 36 km/h becomes 10 m/s. The unit changes together with the value, so a second call does
    // nothing; other units pass through.
    if (unit == "km/h") {
        value = value / 3.6f;
        unit = "m/s";
    }
}

}  // namespace

bool parseCurrentConditions(CurrentConditions& record, const std::string& body, AccuWeatherAPIUtils::Units units) {
    rapidjson::Document document;
    // Iterative: an answer nested a million levels deep must not exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    // The order matters: element 0 may be looked at only after the document is known to be a
    // non-empty array.
    if (document.HasParseError() || !document.IsArray() || document.Empty() || !document[0].IsObject()) {
        return false;
    }
    const Value& c = document[0];
    // This is the path step that picks the unit system, as in Temperature / Metric / Value.
    const char* u = units == AccuWeatherAPIUtils::Units::Imperial ? "Imperial" : "Metric";
    Read(c, {"EpochTime"}, record.epochTime);
    Read(c, {"WeatherText"}, record.weatherText);
    Read(c, {"WeatherIcon"}, record.weatherIcon);
    Read(c, {"Temperature", u, "Value"}, record.temperature);
    Read(c, {"Temperature", u, "Unit"}, record.temperatureUnit);
    Read(c, {"RealFeelTemperature", u, "Value"}, record.realFeelTemperature);
    Read(c, {"RealFeelTemperature", u, "Unit"}, record.realFeelTemperatureUnit);
    Read(c, {"TemperatureSummary", "Past24HourRange", "Minimum", u, "Value"}, record.minTemperature);
    Read(c, {"TemperatureSummary", "Past24HourRange", "Minimum", u, "Unit"}, record.minTemperatureUnit);
    Read(c, {"TemperatureSummary", "Past24HourRange", "Maximum", u, "Value"}, record.maxTemperature);
    Read(c, {"TemperatureSummary", "Past24HourRange", "Maximum", u, "Unit"}, record.maxTemperatureUnit);
    Read(c, {"Wind", "Speed", u, "Value"}, record.windSpeed);
    Read(c, {"Wind", "Speed", u, "Unit"}, record.windSpeedUnit);
    ConvertSpeed(record.windSpeed, record.windSpeedUnit);
    Read(c, {"Wind", "Direction", "English"}, record.windDirection);
    Read(c, {"Wind", "Direction", "Localized"}, record.windDirectionLocalized);
    Read(c, {"WindGust", "Speed", u, "Value"}, record.windGust);
    Read(c, {"WindGust", "Speed", u, "Unit"}, record.windGustUnit);
    ConvertSpeed(record.windGust, record.windGustUnit);
    // Success speaks for the outer shape only; members that were absent are not reported.
    return true;
}

bool parseDailyForecasts(Forecast& forecast, const std::string& body, AccuWeatherAPIUtils::Units,
                         unsigned days) {
    rapidjson::Document document;
    // Iterative: an answer nested a million levels deep must not exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    // Cleared only after the outer check, so an unparsable body leaves the earlier forecast in
    // place, while an object without a day list still empties it.
    forecast.headline.clear();
    forecast.days.clear();
    Read(document, {"Headline", "Text"}, forecast.headline);
    const Value* list = Find(document, {"DailyForecasts"});
    if (!list || !list->IsArray()) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < list->Size() && i < days; ++i) {
        // A fresh record each round keeps values of the previous day from showing through where a
        // member is missing.
        ForecastDay day;
        const Value& d = (*list)[i];
        if (d.IsObject()) {
            Read(d, {"EpochDate"}, day.epochDate);
            Read(d, {"Sun", "EpochRise"}, day.sunRise);
            Read(d, {"Sun", "EpochSet"}, day.sunSet);
            Read(d, {"Moon", "EpochRise"}, day.moonRise);
            Read(d, {"Moon", "EpochSet"}, day.moonSet);
            Read(d, {"Day", "Icon"}, day.icon);
            Read(d, {"Day", "PrecipitationProbability"}, day.precipitationProbability);
            // Unlike in the current conditions, the path has no Metric or Imperial step.
            Read(d, {"Day", "Wind", "Speed", "Value"}, day.windSpeed);
            Read(d, {"Day", "Wind", "Speed", "Unit"}, day.windSpeedUnit);
            ConvertSpeed(day.windSpeed, day.windSpeedUnit);
            Read(d, {"Day", "Wind", "Direction", "English"}, day.windDirection);
            Read(d, {"Day", "WindGust", "Speed", "Value"}, day.windGust);
            Read(d, {"Day", "WindGust", "Speed", "Unit"}, day.windGustUnit);
            ConvertSpeed(day.windGust, day.windGustUnit);
            Read(d, {"Day", "SnowProbability"}, day.snowProbability);
            Read(d, {"Day", "Snow", "Value"}, day.snow);
            Read(d, {"Day", "Snow", "Unit"}, day.snowUnit);
            Read(d, {"Day", "Rain", "Value"}, day.rain);
            Read(d, {"Day", "Rain", "Unit"}, day.rainUnit);
            Read(d, {"Temperature", "Minimum", "Value"}, day.minTemperature);
            Read(d, {"Temperature", "Minimum", "Unit"}, day.minTemperatureUnit);
            Read(d, {"Temperature", "Maximum", "Value"}, day.maxTemperature);
            Read(d, {"Temperature", "Maximum", "Unit"}, day.maxTemperatureUnit);
        }
        // Also done for an element that is no object, so that later days keep their position in
        // the list.
        forecast.days.push_back(day);
    }
    // With 5 days asked and 3 in the list the result is false, yet those 3 stay in the forecast.
    return forecast.days.size() == days;
}
