// The weather readers: the shared case table, the fixtures the proxy stand-in
// serves, and fields of the wrong kind that keep what the record held.

#include <gtest/gtest.h>

#include "../support/testFiles.h"
#include "services/weather/weatherData.h"
#include "weatherReaderCases.h"

namespace {

using AccuWeatherAPIUtils::Units;
using weathercases::Reader;

std::string Fixture(const std::string& name) {
    return tvtest::readFile(std::string(QV_SOURCE_DIR) + "/tests/weather/fixtures/" + name);
}

// Values no answer in the tests holds, to see which fields a read touched.
CurrentConditions Marked() {
    CurrentConditions c;
    c.epochTime = 11;
    c.weatherText = "old";
    c.weatherIcon = 12;
    c.temperature = 13.5f;
    c.temperatureUnit = "K";
    c.windSpeed = 14.0f;
    c.windSpeedUnit = "kn";
    c.windGust = 15.0f;
    c.windGustUnit = "kn";
    return c;
}

TEST(WeatherReaders, CaseTable) {
    for (const auto& c : weathercases::readerCases()) {
        SCOPED_TRACE(c.name);
        if (c.reader == Reader::Current) {
            CurrentConditions record = Marked();
            EXPECT_EQ(parseCurrentConditions(record, c.body, Units::Metric), c.ok);
            if (!c.ok) {  // a failed read leaves the record alone
                EXPECT_EQ(record.weatherText, "old");
                EXPECT_EQ(record.epochTime, 11);
            }
        } else {
            Forecast forecast;
            forecast.headline = "old";
            forecast.days.resize(2);
            EXPECT_EQ(parseDailyForecasts(forecast, c.body, Units::Metric, c.days), c.ok);
            if (c.ok) {
                EXPECT_EQ(forecast.days.size(), c.days);
            }
        }
    }
}

TEST(WeatherReaders, CurrentConditionsFixtureInBothUnits) {
    const std::string body = Fixture("current.json");
    ASSERT_FALSE(body.empty());
    CurrentConditions metric;
    ASSERT_TRUE(parseCurrentConditions(metric, body, Units::Metric));
    EXPECT_EQ(metric.epochTime, 1797410700);
    EXPECT_EQ(metric.weatherText, "Partly sunny");
    EXPECT_EQ(metric.weatherIcon, 3);
    EXPECT_FLOAT_EQ(metric.temperature, 7.6f);
    EXPECT_EQ(metric.temperatureUnit, "C");
    EXPECT_FLOAT_EQ(metric.realFeelTemperature, 4.2f);
    EXPECT_FLOAT_EQ(metric.minTemperature, 2.1f);
    EXPECT_FLOAT_EQ(metric.maxTemperature, 9.4f);
    EXPECT_EQ(metric.maxTemperatureUnit, "C");
    // km/h is kept as m/s: 18 km/h is 5 m/s, 36 km/h 10 m/s.
    EXPECT_FLOAT_EQ(metric.windSpeed, 5.0f);
    EXPECT_EQ(metric.windSpeedUnit, "m/s");
    EXPECT_FLOAT_EQ(metric.windGust, 10.0f);
    EXPECT_EQ(metric.windGustUnit, "m/s");
    EXPECT_EQ(metric.windDirection, "SW");
    EXPECT_EQ(metric.windDirectionLocalized, "SW");

    CurrentConditions imperial;
    ASSERT_TRUE(parseCurrentConditions(imperial, body, Units::Imperial));
    EXPECT_FLOAT_EQ(imperial.temperature, 46.0f);
    EXPECT_EQ(imperial.temperatureUnit, "F");
    EXPECT_FLOAT_EQ(imperial.windSpeed, 11.2f);  // other units stay as they came
    EXPECT_EQ(imperial.windSpeedUnit, "mi/h");
}

TEST(WeatherReaders, FieldsOfTheWrongKindKeepTheirValues) {
    CurrentConditions record = Marked();
    ASSERT_TRUE(parseCurrentConditions(
        record,
        R"([{"EpochTime":1.7E9,"WeatherText":5,"WeatherIcon":"3","Temperature":{"Metric":{"Value":"7","Unit":"C"}},)"
        R"("Wind":{"Speed":[]},"WindGust":{"Speed":{"Metric":{"Value":null,"Unit":"mph"}}}}])",
        Units::Metric));
    EXPECT_EQ(record.epochTime, 11);
    EXPECT_EQ(record.weatherText, "old");
    EXPECT_EQ(record.weatherIcon, 12);
    EXPECT_FLOAT_EQ(record.temperature, 13.5f);
    EXPECT_EQ(record.temperatureUnit, "C");
    EXPECT_FLOAT_EQ(record.windSpeed, 14.0f);
    EXPECT_EQ(record.windSpeedUnit, "kn");
    EXPECT_FLOAT_EQ(record.windGust, 15.0f);  // a unit that is no km/h converts nothing
    EXPECT_EQ(record.windGustUnit, "mph");

    // A kept km/h value is converted again with a new km/h unit only.
    CurrentConditions kmh;
    kmh.windSpeed = 36.0f;
    ASSERT_TRUE(parseCurrentConditions(kmh, R"([{"Wind":{"Speed":{"Metric":{"Unit":"km/h"}}}}])", Units::Metric));
    EXPECT_FLOAT_EQ(kmh.windSpeed, 10.0f);
    EXPECT_EQ(kmh.windSpeedUnit, "m/s");
}

TEST(WeatherReaders, ForecastFixtureAndCutLists) {
    const std::string body = Fixture("forecast5.json");
    ASSERT_FALSE(body.empty());
    Forecast five;
    ASSERT_TRUE(parseDailyForecasts(five, body, Units::Metric, 5));
    EXPECT_EQ(five.headline, "Rain Thursday, then snow showers Friday");
    ASSERT_EQ(five.days.size(), 5u);
    const ForecastDay& d = five.days[2];
    EXPECT_EQ(d.epochDate, 1797372000 + 2 * 86400 + 6 * 3600);
    EXPECT_EQ(d.sunRise, 1797372000 + 2 * 86400 + 8 * 3600 + 12 * 60 + 120);
    EXPECT_EQ(d.icon, 19);
    EXPECT_EQ(d.precipitationProbability, 80);
    EXPECT_EQ(d.snowProbability, 70);
    EXPECT_FLOAT_EQ(d.snow, 2.5f);
    EXPECT_EQ(d.snowUnit, "cm");
    EXPECT_FLOAT_EQ(d.rain, 1.0f);
    EXPECT_EQ(d.rainUnit, "mm");
    EXPECT_FLOAT_EQ(d.minTemperature, 3.5f);
    EXPECT_FLOAT_EQ(d.maxTemperature, 10.2f);
    EXPECT_EQ(d.windSpeedUnit, "m/s");
    EXPECT_NEAR(d.windSpeed, 16.8f / 3.6f, 1e-5);
    EXPECT_EQ(d.windDirection, "SSW");
    EXPECT_NEAR(d.windGust, 33.5f / 3.6f, 1e-5);

    Forecast one;
    ASSERT_TRUE(parseDailyForecasts(one, body, Units::Metric, 1));
    ASSERT_EQ(one.days.size(), 1u);
    EXPECT_EQ(one.days[0].sunSet, 1797372000 + 16 * 3600 + 3 * 60);

    // An answer that is an object but holds no list has already cleared the
    // forecast when it fails; one that is no object leaves it alone.
    ASSERT_FALSE(parseDailyForecasts(one, R"({"Headline":{"Text":"Fog"}})", Units::Metric, 1));
    EXPECT_EQ(one.headline, "Fog");
    EXPECT_TRUE(one.days.empty());
    one.headline = "kept";
    EXPECT_FALSE(parseDailyForecasts(one, "[]", Units::Metric, 1));
    EXPECT_EQ(one.headline, "kept");

    Forecast zero;
    ASSERT_TRUE(parseDailyForecasts(zero, R"({"DailyForecasts":["x"]})", Units::Metric, 1));
    EXPECT_EQ(zero.days[0].icon, 0);
    EXPECT_TRUE(zero.days[0].windSpeedUnit.empty());
    EXPECT_TRUE(zero.headline.empty());
}

}  // namespace
