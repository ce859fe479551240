#pragma once

// Tables of the shared configuration helpers: every service that parses
// colours or writes times is tested against the same cases.

#include <string>

namespace configcases {

struct ColorCase {
    const char* text;
    double r, g, b, a;
};

inline constexpr double k255 = 255.0;

inline const ColorCase kColorCases[] = {
    {"", 0, 0, 0, 1},
    {"5", 0, 0, 0, 1},
    {"55", 0, 0, 0, 1},
    {"255,0", 0, 0, 0, 1},                 // two parts: nothing read
    {"255,0,0", 1, 0, 0, 1},
    {"0,0,255,1", 0, 0, 1, 1},
    {"255,255,255,0.5", 1, 1, 1, 0.5},     // alpha used as is
    {"255,0,0,0.5,9", 1, 0, 0, 0.5},       // after the fourth comma: ignored
    {"abc,0,0", 0, 0, 0, 1},
    {"300,0,0", 300 / k255, 0, 0, 1},      // not clamped
    {" 12,34 ,56", 12 / k255, 34 / k255, 56 / k255, 1},
    {"255000000", 1, 0, 0, 1},
    {"255000000255", 1, 0, 0, 1},
    {"000000255128", 0, 0, 1, 128 / k255}, // compact alpha divided by 255
    {"abc255255", 0, 1, 1, 1},             // a group without a number keeps its default
    {"1000200", 100 / k255, 20 / k255, 0, 1},  // 7 characters: red and green only
    {"12a045", 12 / k255, 45 / k255, 0, 1},    // longest numeric prefix of each group
    {"0x1,0,0", 0, 0, 0, 1},               // no hexadecimal
    {"1e2,0,0", 100 / k255, 0, 0, 1},      // exponent as a stream reads it
    {"-255,0,0", -1, 0, 0, 1},
};

struct TimeCase {
    int hour, minute, second;
    bool hours24, withSeconds;
    const char* text;
};

inline const TimeCase kTimeCases[] = {
    {13, 7, 9, true, false, "13:07"},
    {13, 7, 9, true, true, "13:07:09"},
    {13, 7, 9, false, true, "1:07:09 PM"},
    {13, 7, 9, false, false, "1:07 PM"},
    {9, 5, 0, true, false, "9:05"},
    {9, 5, 0, false, false, "9:05 AM"},
    {0, 30, 0, true, false, "0:30"},       // one zero dropped, only one
    {0, 30, 0, false, true, "12:30:00 AM"},
    {23, 59, 59, true, true, "23:59:59"},
};

struct DateCase {
    int year, month, day;
    int style;
    const char* text;
};

inline const DateCase kDateCases[] = {
    {2025, 12, 9, 1, "9.12.2025"},
    {2025, 12, 9, 2, "12/9/2025"},
    {2025, 12, 9, 0, "2025-12-9"},
    {2025, 12, 9, 7, "2025-12-9"},
    {2024, 3, 5, 1, "5.3.2024"},
    {2024, 3, 5, 2, "3/5/2024"},
};

struct IntCase {
    const char* text;
    bool ok;
    long long value;
};

inline const IntCase kIntCases[] = {
    {"0", true, 0},
    {"  42", true, 42},
    {"+7", true, 7},
    {"-13", true, -13},
    {"12abc", true, 12},
    {"2147483647", true, 2147483647LL},
    {"-2147483648", true, -2147483648LL},
    {"2147483648", false, 0},
    {"-2147483649", false, 0},
    {"abc", false, 0},
    {"", false, 0},
    {"-", false, 0},
    {" + 1", false, 0},
};

inline const IntCase kInt64Cases[] = {
    {"9223372036854775807", true, 9223372036854775807LL},
    {"-9223372036854775808", true, -9223372036854775807LL - 1},
    {"9223372036854775808", false, 0},
    {"1700000000", true, 1700000000LL},
    {"12abc", true, 12},
    {"abc", false, 0},
    {"", false, 0},
};

}  // namespace configcases
