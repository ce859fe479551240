/*
 * Limits how often one repeating log line is written. Log drops a message the current level hides
 * before it is counted, then asks Take whether this occurrence is due and has Text append the
 * count.
 */
#include "utils/logThrottle.h"

#include "utils/logger.h"

std::atomic<long long>& LogThrottle::DefaultIntervalMilliseconds() {
    static std::atomic<long long> milliseconds{std::chrono::milliseconds(kDefaultInterval).count()};
    return milliseconds;
}

std::optional<uint64_t> LogThrottle::Take(Clock::time_point now) {
    const std::chrono::milliseconds span =
        interval.value_or(std::chrono::milliseconds(DefaultIntervalMilliseconds().load()));
    std::lock_guard<std::mutex> guard(lock);
    if (logged && now - lastLine < span) {
        ++leftOut;
        return std::nullopt;
    }
    // With 4 occurrences left out since the last line, the next one written reports 5, as it
    // counts itself.
    const uint64_t count = logged ? leftOut + 1 : 1;
    logged = true;
    lastLine = now;
    leftOut = 0;
    return count;
}

std::string LogThrottle::Text(const std::string& message, uint64_t count) const {
    if (count <= 1) return message;
    return message + " (" + std::to_string(count) + " times since the last such line)";
}

void LogThrottle::Log(const std::string& message, int level) {
    if (level > Logger::GetLevel()) return;
    if (const std::optional<uint64_t> count = Take(Clock::now())) Logger::Log(Text(message, *count), level);
}
