/*
 * Works out the text a zone shows at a given instant. A plain zone returns the selected entry of
 * its list. A timer measures the milliseconds to its start and target dates, lets IsActive decide
 * whether it is counting, and has FormatDuration build the string from the parts splitDuration
 * returns; otherwise it shows its idle text. GetText is also where a looping timer moves its two
 * dates on, so calling it can change what later calls return.
 */
#include "services/mappingZone.h"

#include <chrono>
#include <cstdlib>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

int64_t clampDate(int64_t ns) {
    return ns > TimerZone::kMaxDateNs ? TimerZone::kMaxDateNs
                                      : (ns < -TimerZone::kMaxDateNs ? -TimerZone::kMaxDateNs : ns);
}

}  // namespace

int64_t systemNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string MappingZone::GetText() { return GetText(systemNowNs()); }

// ------------------------------------------------------------------ plain

std::string PlainZone::GetText(int64_t) {
    // SetIndex stores its value unchecked, so the range is tested on reading; an index set too
    // early starts to work once AddText has filled that position.
    if (currentIndex >= 0 && static_cast<size_t>(currentIndex) < texts.size()) {
        return texts[static_cast<size_t>(currentIndex)];
    }
    return {};
}

void PlainZone::AddText(const std::string& text, bool active) {
    texts.push_back(text);
    if (active) {
        // The list is built with one entry, so the first text added gets index 1.
        currentIndex = static_cast<int>(texts.size() - 1);
    }
}

void PlainZone::SetText(int index, const std::string& text) {
    if (index >= 0 && static_cast<size_t>(index) < texts.size()) {
        texts[static_cast<size_t>(index)] = text;
    }
}

// ------------------------------------------------------------------ timer

int64_t TimerZone::SecondsToNs(int64_t seconds) {
    // Compared in seconds before multiplying, because the product itself could overflow;
    // 4611686018 is the largest count converted unclamped.
    if (seconds > kMaxDateNs / kNsPerSecond) return kMaxDateNs;
    if (seconds < -kMaxDateNs / kNsPerSecond) return -kMaxDateNs;
    return seconds * kNsPerSecond;
}

bool TimerZone::SetTarget(const std::string& text) {
    auto [seconds, ok] = parseInt64(text);
    if (!ok || seconds > kMaxDateNs / kNsPerSecond || seconds < -kMaxDateNs / kNsPerSecond) {
        return false;
    }
    targetDate = seconds * kNsPerSecond;
    return true;
}

void TimerZone::SetSuffixes(const std::string& seconds, const std::string& minutes, const std::string& hours,
                            const std::string& days) {
    suffixes = {seconds, minutes, hours, days};
}

// Both values are milliseconds cut toward zero, so toTarget is 0 for just under 1 ms on either
// side of the target, and counting down and counting up both accept it.
bool TimerZone::IsActive(int64_t sinceStart, int64_t toTarget) const {
    if (countdown && countup) return sinceStart >= 0;
    if (countdown) return sinceStart >= 0 && toTarget >= 0;
    if (countup) return sinceStart >= 0 && toTarget <= 0;
    return false;
}

bool TimerZone::IsBelowSmallestUnit(int64_t ms) const {
    const int64_t m = ms < 0 ? -ms : ms;
    if (displaySeconds) return m < 1000;
    if (displayMinutes) return m < 60000;
    if (displayHours) return m < 3600000;
    if (displayDays) return m < 86400000;
    return false;
}

std::string TimerZone::SmallestSuffix() const {
    if (displaySeconds) return suffixes[0];
    if (displayMinutes) return suffixes[1];
    if (displayHours) return suffixes[2];
    if (displayDays) return suffixes[3];
    return {};
}

std::array<int64_t, 4> splitDuration(int64_t s) {
    return {s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60};
}

std::string TimerZone::FormatDuration(int64_t seconds) const {
    const std::array<int64_t, 4> parts = splitDuration(seconds);  // days, hours, minutes, seconds
    const bool shown[4] = {displayDays, displayHours, displayMinutes, displaySeconds};
    // The suffixes are stored smallest unit first, the parts largest first, hence the reversed
    // order.
    const std::string* suffix[4] = {&suffixes[3], &suffixes[2], &suffixes[1], &suffixes[0]};
    std::string result;
    for (int i = 0; i < 4; i++) {
        if (!shown[i]) continue;
        // Only leading zeros are hidden: 3605 s gives hours 1, minutes 0, seconds 5, and the 0
        // minutes stay because hours were already written.
        if (result.empty() && hideZeros && parts[i] == 0) continue;
        if (!result.empty()) {
            result += separator;
            if (colonDelimiter && parts[i] <= 9) result += "0";
        }
        result += std::to_string(parts[i]) + *suffix[i];
    }
    // Reached when hideZeros skipped every shown part or no unit is shown; without a suffix the
    // text stays empty.
    if (result.empty()) {
        const std::string smallest = SmallestSuffix();
        if (!smallest.empty()) result = "0" + smallest;
    }
    return result;
}

std::string TimerZone::GetText(int64_t now) {
    // Dates are clamped to +-2^62 and the clock is far inside that, so these
    // differences cannot overflow.
    const int64_t toTarget = (targetDate - now) / kNsPerMs;
    const int64_t sinceStart = (now - startDate) / kNsPerMs;
    if (IsActive(sinceStart, toTarget)) {
        // Cut toward zero: 1999 ms left counts as 1 second.
        const int64_t whole = toTarget / 1000;
        std::string text = FormatDuration(whole < 0 ? -whole : whole);
        if (countdown && countup && IsBelowSmallestUnit(toTarget)) {
            text = (toTarget < 0 ? "+" : "-") + text;
        }
        return text;
    }
    // This pass still returns the idle text. With waitingPeriod 5 and loopPeriod 10, a countdown
    // caught less than a second after its target has s = 0, so it starts at now + 5 s and ends at
    // now + 15 s.
    if (toTarget <= 0 && loop) {
        const int64_t s = (targetDate - now) / kNsPerSecond;
        const int64_t period = int64_t{loopPeriod} + int64_t{waitingPeriod};
        // With both periods 0 the remainder would divide by zero.
        const int64_t r = period == 0 ? s : s % period;
        // Saturating: periods come from the configuration and may be huge.
        startDate = clampDate(now + clampDate(SecondsToNs(int64_t{waitingPeriod} - r)));
        targetDate = clampDate(startDate + SecondsToNs(loopPeriod));
    }
    return idleText;
}
