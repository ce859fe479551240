#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "services/serviceConfig.h"

// Text zones of the custom graphics service. Every zone answers one question
// per drawing pass: what is its text now. All zone state is guarded by the
// owning service's lock; zones have no lock of their own.
class MappingZone {
public:
    virtual ~MappingZone() = default;

    // The zone's text at `nowNs` (nanoseconds since the Unix epoch, system
    // clock). May change timer state (a looping timer restarts itself).
    virtual std::string GetText(int64_t nowNs) = 0;
    // The same at the current system time.
    std::string GetText();

    std::string name;          // matched without regard to ASCII case by HTTP updates
    int pos_x = 0;             // top-left corner of the text box, background pixels
    int pos_y = 0;
    bool wrapText = false;     // word-wrap into the box, or fit each line to its width
    int textLines = 0;         // lines the box holds
    int textWidth = 0;         // box width, pixels
    int align = 2;             // 0 left, 1 right, 2 centre
    int verticalAlign = 0;     // 0 top, 1 bottom, 2 middle
    RgbaColor color;
    std::string font;          // font word or path
    int fontSize = 0;          // pixels
    int switchingTime = 0;     // seconds per page of wrapped text; 0: no paging
    int pageStart = 0;         // first wrapped line shown
    int64_t lastSwitch = 0;    // seconds since the epoch of the last page change; 0 before the first draw
};

// One of several texts: position 0 is the custom text set over HTTP, 1.. the
// configured texts in order.
class PlainZone : public MappingZone {
public:
    PlainZone() : texts(1) {}

    std::string GetText(int64_t nowNs) override;
    using MappingZone::GetText;
    // Appends; an active text becomes the current one (the last active wins).
    void AddText(const std::string& text, bool active);
    // Replaces the text at `index` when it exists.
    void SetText(int index, const std::string& text);
    // Unchecked: an index outside the list shows the empty text.
    void SetIndex(int index) { currentIndex = index; }
    int GetIndex() const { return currentIndex; }
    size_t TextCount() const { return texts.size(); }

private:
    std::vector<std::string> texts;
    int currentIndex = 0;
};

// Counts down to a target date or up from it, or shows its idle text.
class TimerZone : public MappingZone {
public:
    // Seconds to nanoseconds for the dates. Dates are kept within +-2^62 ns
    // (about 146 years either side of 1970) so that every difference with the
    // clock and every loop restart stays inside 64 bits.
    static constexpr int64_t kMaxDateNs = int64_t{1} << 62;
    static int64_t SecondsToNs(int64_t seconds);

    std::string GetText(int64_t nowNs) override;
    using MappingZone::GetText;
    // Seconds since the epoch as text (parseInt64). False, and nothing
    // changed, for a text that is not an integer or a date beyond the range
    // the timer can count.
    bool SetTarget(const std::string& text);
    void SetSuffixes(const std::string& seconds, const std::string& minutes, const std::string& hours,
                     const std::string& days);
    void SetSeparator(const std::string& text) { separator = text; }

    std::string FormatDuration(int64_t seconds) const;
    bool IsActive(int64_t msSinceStart, int64_t msToTarget) const;
    bool IsBelowSmallestUnit(int64_t ms) const;
    std::string SmallestSuffix() const;

    std::string idleText;
    int64_t startDate = 0;   // ns since the epoch
    int64_t targetDate = 0;  // ns since the epoch
    int loopPeriod = 0;      // seconds
    int waitingPeriod = 0;   // seconds
    bool countdown = true;
    bool countup = false;
    bool loop = false;
    bool hideZeros = false;
    bool colonDelimiter = false;  // false: letters
    bool displayDays = true;
    bool displayHours = true;
    bool displayMinutes = true;
    bool displaySeconds = true;
    // Seconds, minutes, hours, days.
    std::array<std::string, 4> suffixes;
    std::string separator;
};

// Days, hours (0..23), minutes (0..59), seconds (0..59) of a non-negative
// number of seconds; days are unbounded.
std::array<int64_t, 4> splitDuration(int64_t seconds);

// The system clock in nanoseconds since the epoch.
int64_t systemNowNs();
