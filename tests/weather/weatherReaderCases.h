/*
 * Keeps a table of weather answer bodies together with the result each reader gives for them.
 * Small helpers build daily lists of a chosen length, so a row can ask for fewer days than its
 * list holds, as many, or more. The fuzz target takes a row's name and body as a seed; the other
 * fields serve a test that calls the reader and compares its result.
 */
#pragma once

// Answers for the weather readers, shared by their tests and the fuzz
// target's seeds: what each reader makes of them.

#include <string>
#include <vector>

namespace weathercases {

enum class Reader { Current, Daily };

struct ReaderCase {
    const char* name;
    Reader reader;
    std::string body;
    // Days asked for, not days in the body: a list of ten read as five succeeds, three read as
    // five fails.
    unsigned days;  // for Reader::Daily
    bool ok;        // the reader's result
};

inline std::string Day(int epoch) {
    return R"({"EpochDate":)" + std::to_string(epoch) + R"(,"Sun":{"EpochRise":100,"EpochSet":200},)"
           R"("Day":{"Icon":7},"Temperature":{"Minimum":{"Value":1.5,"Unit":"C"}}})";
}

// Elements without the enclosing brackets, which the rows add. Days(3) holds the dates 1000, 1001
// and 1002; Days(0) is empty.
inline std::string Days(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + Day(1000 + i);
    return list;
}

inline const std::vector<ReaderCase>& readerCases() {
    // A wrong outer shape or a short list fails, but wrong kinds inside an element do not: [{}] is
    // ok for Current while [1] is not. The nested daily row is a list of one element, itself 19999
    // arrays deep, so it counts as one day.
    static const std::vector<ReaderCase> cases = {
        {"current empty body", Reader::Current, "", 0, false},
        {"current not json", Reader::Current, "<html>502 Bad Gateway</html>", 0, false},
        {"current empty array", Reader::Current, "[]", 0, false},
        {"current object instead of array", Reader::Current, R"({"Code":"ServiceError"})", 0, false},
        {"current array of number", Reader::Current, "[1]", 0, false},
        {"current one empty object", Reader::Current, "[{}]", 0, true},
        {"current trailing newline", Reader::Current, "[{\"WeatherIcon\":3}]\n", 0, true},
        {"current trailing garbage", Reader::Current, "[{\"WeatherIcon\":3}] x", 0, false},
        {"current cut off", Reader::Current, R"([{"EpochTime":1797410700,"Temperature":{"Metric":{"Val)", 0, false},
        {"current wrong kinds", Reader::Current,
         R"([{"EpochTime":1.7E9,"WeatherText":5,"WeatherIcon":"3","Temperature":{"Metric":"7"},)"
         R"("Wind":[],"WindGust":{"Speed":{"Metric":{"Value":null,"Unit":"km/h"}}}}])",
         0, true},
        {"current deeply nested", Reader::Current, std::string(20000, '[') + std::string(20000, ']'), 0, false},
        {"daily empty body", Reader::Daily, "", 1, false},
        {"daily array", Reader::Daily, "[]", 1, false},
        {"daily no list", Reader::Daily, R"({"Headline":{"Text":"Rain"}})", 1, false},
        {"daily null list", Reader::Daily, R"({"DailyForecasts":null})", 1, false},
        {"daily object list", Reader::Daily, R"({"DailyForecasts":{}})", 1, false},
        {"daily one of one", Reader::Daily, "{\"DailyForecasts\":[" + Days(1) + "]}", 1, true},
        {"daily ten read as five", Reader::Daily, "{\"DailyForecasts\":[" + Days(10) + "]}", 5, true},
        {"daily three of five", Reader::Daily, "{\"DailyForecasts\":[" + Days(3) + "]}", 5, false},
        {"daily non-object element", Reader::Daily, R"({"DailyForecasts":[7]})", 1, true},
        {"daily no headline", Reader::Daily, "{\"DailyForecasts\":[" + Days(1) + "]}", 1, true},
        {"daily huge int epoch", Reader::Daily, R"({"DailyForecasts":[{"EpochDate":4294967296}]})", 1, true},
        {"daily deeply nested element", Reader::Daily,
         "{\"DailyForecasts\":" + std::string(20000, '[') + std::string(20000, ']') + "}", 1, true},
    };
    return cases;
}

}  // namespace weathercases
