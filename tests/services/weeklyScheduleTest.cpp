#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "utils/weeklySchedule.h"

namespace {

// Monday 2024-01-01 00:00:00 UTC.
constexpr std::time_t kMondayUtc = 1704067200;

std::time_t at(int day, int hour, int minute, int second) {  // day 1 Monday .. 7 Sunday
    return kMondayUtc + (day - 1) * 86400 + hour * 3600 + minute * 60 + second;
}

class WeeklyScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz = old != nullptr;
        oldTz = hadTz ? old : "";
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override {
        if (hadTz) {
            setenv("TZ", oldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool hadTz = false;
    std::string oldTz;
};

TEST_F(WeeklyScheduleTest, ParseTimeReadsDaysHoursMinutesAndSeconds) {
    struct Case {
        const char* text;
        int defaultSeconds;
        int32_t expected;
    } cases[] = {
        {"1 00:00", 0, 0},
        {"1 08:00", 0, 8 * 3600},
        {"5 17:00", 59, 4 * 86400 + 17 * 3600 + 59},
        {"3 10:00:30", 59, 2 * 86400 + 10 * 3600 + 30},
        {"7 23:59", 59, 7 * 86400 - 1},
        {"1", 0, 0},                      // shorter than two characters
        {"", 59, 0},
        {"2 xx:yy", 0, 86400},            // malformed numbers count as 0
        {"2 12", 7, 86400 + 7},           // one part: no hours and minutes, default seconds
        {"0 00:00", 0, -86400},           // day outside 1..7
        {"1T08:30", 0, 8 * 3600 + 30 * 60},  // any separator character
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WeeklySchedule::ParseTime(c.text, c.defaultSeconds), c.expected) << c.text;
    }
}

TEST_F(WeeklyScheduleTest, ParseSkipsPartsWithoutDots) {
    auto windows = WeeklySchedule::Parse("1 08:00..1 12:00|garbage|1 13:00..1 17:00");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].start, 8u * 3600);
    EXPECT_EQ(windows[0].end, 12u * 3600 + 59);
    EXPECT_EQ(windows[1].start, 13u * 3600);
    EXPECT_TRUE(WeeklySchedule::Parse("").empty());
    EXPECT_TRUE(WeeklySchedule::Parse("1 08:00-5 17:00").empty());
}

TEST_F(WeeklyScheduleTest, WindowsAtTheirEdgesAndAcrossTheWeekEnd) {
    struct Case {
        const char* schedule;
        std::time_t when;
        bool inside;
    } cases[] = {
        {"1 08:00..5 17:00", at(1, 8, 0, 0), true},
        {"1 08:00..5 17:00", at(1, 7, 59, 59), false},
        {"1 08:00..5 17:00", at(5, 17, 0, 59), true},   // end minute runs to :59
        {"1 08:00..5 17:00", at(5, 17, 1, 0), false},
        {"1 08:00..5 17:00", at(3, 12, 0, 0), true},
        {"1 08:00..5 17:00", at(6, 12, 0, 0), false},
        {"7 22:00..1 06:00", at(7, 23, 0, 0), true},    // wraps over Sunday night
        {"7 22:00..1 06:00", at(1, 5, 0, 0), true},
        {"7 22:00..1 06:00", at(1, 6, 0, 59), true},
        {"7 22:00..1 06:00", at(1, 6, 1, 0), false},
        {"7 22:00..1 06:00", at(7, 21, 59, 59), false},
        {"7 22:00..1 06:00", at(3, 12, 0, 0), false},
        {"7 23:59..7 23:59", at(7, 23, 59, 59), true},  // last second of the week
        {"7 23:59..7 23:59", at(1, 0, 0, 0) + 7 * 86400, false},
        {"1 08:00..1 12:00|1 13:00..1 17:00", at(1, 12, 30, 0), false},
        {"1 08:00..1 12:00|1 13:00..1 17:00", at(1, 13, 0, 0), true},
        {"3 10:00:30..3 10:00:40", at(3, 10, 0, 30), true},
        {"3 10:00:30..3 10:00:40", at(3, 10, 0, 40), true},
        {"3 10:00:30..3 10:00:41", at(3, 10, 0, 42), false},
        {"3 10:00:30..3 10:00:40", at(3, 10, 0, 41), false},
        {"no window here", at(1, 8, 0, 0), false},
        {"", at(1, 8, 0, 0), false},  // the caller treats empty as "always"
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WeeklySchedule::IsInside(c.when, c.schedule), c.inside)
            << c.schedule << " at " << WeeklySchedule::SecondsOfWeek(c.when);
    }
}

TEST_F(WeeklyScheduleTest, SecondsOfWeekCountsFromMonday) {
    EXPECT_EQ(WeeklySchedule::SecondsOfWeek(at(1, 0, 0, 0)), 0u);
    EXPECT_EQ(WeeklySchedule::SecondsOfWeek(at(7, 23, 59, 59)), 7u * 86400 - 1);
    EXPECT_EQ(WeeklySchedule::SecondsOfWeek(at(1, 0, 0, 0) + 7 * 86400), 0u);
}

TEST_F(WeeklyScheduleTest, ContainsBothEndsAndWraps) {
    EXPECT_TRUE(WeeklySchedule::Contains({10, 20}, 10));
    EXPECT_TRUE(WeeklySchedule::Contains({10, 20}, 20));
    EXPECT_FALSE(WeeklySchedule::Contains({10, 20}, 21));
    EXPECT_TRUE(WeeklySchedule::Contains({600000, 10}, 0));
    EXPECT_TRUE(WeeklySchedule::Contains({600000, 10}, 604799));
    EXPECT_FALSE(WeeklySchedule::Contains({600000, 10}, 11));
}

// A zone changed while the program runs applies at the next evaluation,
// although localtime_r alone would keep the zone it read first.
TEST_F(WeeklyScheduleTest, ATimeZoneChangeIsSeenAtTheNextEvaluation) {
    const std::time_t mondayNoonUtc = at(1, 12, 0, 0);
    EXPECT_TRUE(WeeklySchedule::IsInside(mondayNoonUtc, "1 12:00..1 12:00"));
    setenv("TZ", "<+05>-5", 1);  // no tzset here: the evaluation must do it
    EXPECT_FALSE(WeeklySchedule::IsInside(mondayNoonUtc, "1 12:00..1 12:00"));
    EXPECT_TRUE(WeeklySchedule::IsInside(mondayNoonUtc, "1 17:00..1 17:00"));
}

}  // namespace
