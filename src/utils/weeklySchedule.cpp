#include "utils/weeklySchedule.h"

#include <cstdlib>

#include "utils/stringUtils.h"

namespace WeeklySchedule {

namespace {

// strtol semantics on purpose: blanks and a sign allowed, stops at the first
// other character, no digits read as 0.
long Number(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

int32_t ParseTime(const std::string& text, int defaultSeconds) {
    if (text.size() < 2) {
        return 0;
    }
    const uint32_t day = static_cast<unsigned char>(text[0]);
    std::vector<std::string> parts;
    StringUtils::Split(text.substr(2), ':', parts);
    // 32-bit wrapping arithmetic, done unsigned so an absurd number cannot be
    // undefined behaviour; the result is the same bit pattern.
    uint32_t hm = 0;
    if (parts.size() >= 2) {
        hm = static_cast<uint32_t>(Number(parts[0])) * 3600u + static_cast<uint32_t>(Number(parts[1])) * 60u;
    }
    const uint32_t s = parts.size() >= 3 ? static_cast<uint32_t>(Number(parts[2]))
                                         : static_cast<uint32_t>(defaultSeconds);
    return static_cast<int32_t>((day - 49u) * 86400u + hm + s);
}

std::vector<Window> Parse(const std::string& schedule) {
    std::vector<Window> windows;
    std::vector<std::string> parts;
    StringUtils::Split(schedule, '|', parts);
    for (const std::string& part : parts) {
        const size_t dots = part.find("..");
        if (dots == std::string::npos) {
            continue;
        }
        Window w;
        w.start = static_cast<uint32_t>(ParseTime(part.substr(0, dots), 0));
        w.end = static_cast<uint32_t>(ParseTime(part.substr(dots + 2), 59));
        windows.push_back(w);
    }
    return windows;
}

uint32_t SecondsOfWeek(std::time_t now) {
    struct tm local {};
    localtime_r(&now, &local);
    const uint32_t days = local.tm_wday == 0 ? 6u : static_cast<uint32_t>(local.tm_wday - 1);
    return days * 86400u + static_cast<uint32_t>(local.tm_hour) * 3600u +
           static_cast<uint32_t>(local.tm_min) * 60u + static_cast<uint32_t>(local.tm_sec);
}

bool Contains(const Window& window, uint32_t position) {
    if (window.start <= window.end) {
        return position >= window.start && position <= window.end;
    }
    return position >= window.start || position <= window.end;
}

bool IsInside(std::time_t now, const std::string& schedule) {
    // localtime_r does not look at the time zone again once it has read it;
    // tzset does, so a zone changed on the camera applies from the next tick.
    tzset();
    const uint32_t position = SecondsOfWeek(now);
    for (const Window& window : Parse(schedule)) {
        if (Contains(window, position)) {
            return true;
        }
    }
    return false;
}

}  // namespace WeeklySchedule
