#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The "schedule" text of a service: windows within the week, separated by "|",
// each "<start>..<end>" with a time written as day digit (1 Monday .. 7 Sunday),
// one separator character, then "HH:MM" or "HH:MM:SS". Positions are seconds
// since Monday 00:00:00 local time; both ends belong to the window, and a
// window whose start lies after its end wraps over the end of the week.
namespace WeeklySchedule {

struct Window {
    uint32_t start = 0;  // seconds since Monday 00:00:00, inclusive
    uint32_t end = 0;    // seconds since Monday 00:00:00, inclusive
};

// True when the local time of `now` lies in at least one window. The text is
// parsed on every call; an empty text or one without windows is never inside
// (the caller decides that an empty schedule means "always").
bool IsInside(std::time_t now, const std::string& schedule);

// Windows in text order; parts without ".." are skipped.
std::vector<Window> Parse(const std::string& schedule);

// Position in the week of one time text. Seconds missing from the text are
// `defaultSeconds` (0 for a start, 59 for an end). Shorter than 2 characters: 0.
int32_t ParseTime(const std::string& text, int defaultSeconds);

// Seconds since Monday 00:00:00 in the camera's local time.
uint32_t SecondsOfWeek(std::time_t now);

bool Contains(const Window& window, uint32_t position);

}  // namespace WeeklySchedule
