#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "utils/logger.h"

// A log line whose cause can repeat at the rate of its input (every frame of a
// camera, every chunk of a stream, every connection a client makes to be
// refused): the first is written, later ones at most
// once per interval, each with the count of occurrences since the last line
// written. A camera's log lies on its flash: a flood must not wear it out nor
// cost a core. One throttle per source (a stream, a service), so one source's
// flood does not hide another's first line.
//
// Thread-safe.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kDefaultInterval{60};

    // Without an interval of its own a throttle follows the process-wide one,
    // read at each line, so a test can shorten it for a server it runs.
    LogThrottle() = default;
    explicit LogThrottle(std::chrono::milliseconds interval) : interval(interval) {}
    static std::atomic<long long>& DefaultIntervalMilliseconds();

    // Writes the message, or counts it when a line went out less than an
    // interval ago. A line after the first ends with " (N times since the last
    // such line)", N counting this occurrence and those left out.
    void Log(const std::string& message, int level = Logger::Warning);

    // The rule without a clock of its own: nothing when the occurrence at
    // `now` is left out; else the count the line reports (1 for a first line).
    std::optional<uint64_t> Take(Clock::time_point now);
    // The text of a line reporting `count` occurrences.
    std::string Text(const std::string& message, uint64_t count) const;

private:
    const std::optional<std::chrono::milliseconds> interval;
    std::mutex lock;
    bool logged = false;
    Clock::time_point lastLine;
    uint64_t leftOut = 0;  // occurrences since lastLine
};
