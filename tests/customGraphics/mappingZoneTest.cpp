// Zone texts and timers at chosen instants.

#include <gtest/gtest.h>

#include <climits>

#include "services/mappingZone.h"

namespace {

// Checks the text a zone gives for an instant passed in as nanoseconds, so no test has to wait for
// real time to pass. A plain zone picks one of its texts by index; a timer zone compares the
// instant with its start and target dates and returns either a formatted duration or the idle
// text. GetText on a looping timer also moves both dates, so the order of the calls there is part
// of the test. The other cases cover duration formatting and the limits on dates.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kMs = 1000000;
constexpr int64_t kNow = 1741338300LL * kSec;  // an arbitrary fixed instant

// Offsets are seconds relative to kNow and may be negative, while the zone itself holds
// nanoseconds. Timer(true, false, -10, 90) started 10 s ago and ends in 90 s.
TimerZone Timer(bool countdown, bool countup, int64_t startOffsetS, int64_t targetOffsetS) {
    TimerZone zone;
    zone.countdown = countdown;
    zone.countup = countup;
    zone.startDate = kNow + startOffsetS * kSec;
    zone.targetDate = kNow + targetOffsetS * kSec;
    zone.idleText = "idle";
    zone.SetSuffixes("s", "m", "h", "d");
    zone.SetSeparator(" ");
    return zone;
}

TEST(PlainZone, ActiveTextsIndexesAndCustomText) {
    PlainZone zone;
    zone.AddText("one", false);
    zone.AddText("two", true);
    zone.AddText("three", true);
    EXPECT_EQ(zone.GetText(kNow), "three");  // the last active text wins
    PlainZone none;
    none.AddText("one", false);
    EXPECT_EQ(none.GetText(kNow), "");       // the empty custom text
    // Three texts were added, so 7 is past the end: the result is empty, not the nearest valid
    // text.
    zone.SetIndex(7);
    EXPECT_EQ(zone.GetText(kNow), "");
    zone.SetIndex(-1);
    EXPECT_EQ(zone.GetText(kNow), "");
    // Index 0 is the custom text and the added ones count from 1, so this leaves "one" in place
    // for the last check.
    zone.SetText(0, "custom");
    zone.SetText(9, "ignored");
    zone.SetIndex(0);
    EXPECT_EQ(zone.GetText(kNow), "custom");
    zone.SetIndex(1);
    EXPECT_EQ(zone.GetText(kNow), "one");
}

TEST(TimerZone, DurationFormats) {
    TimerZone zone;
    zone.SetSuffixes("s", "m", "h", "d");
    zone.SetSeparator(" ");
    // 90061 = 86400 + 3600 + 60 + 1, which puts a one in each unit.
    EXPECT_EQ(zone.FormatDuration(90061), "1d 1h 1m 1s");
    EXPECT_EQ(zone.FormatDuration(59), "0d 0h 0m 59s");
    zone.hideZeros = true;
    EXPECT_EQ(zone.FormatDuration(59), "59s");
    EXPECT_EQ(zone.FormatDuration(3600), "1h 0m 0s");  // zeros after the first shown unit stay
    EXPECT_EQ(zone.FormatDuration(0), "0s");

    TimerZone colon;
    colon.colonDelimiter = true;
    colon.SetSeparator(":");
    colon.displayDays = false;
    // 3723 = 3600 + 2 * 60 + 3. The leading hour is not padded, the units after it take two
    // digits.
    EXPECT_EQ(colon.FormatDuration(3723), "1:02:03");
    EXPECT_EQ(colon.FormatDuration(90061), "1:01:01");  // hidden days are dropped, not carried
    colon.hideZeros = true;
    EXPECT_EQ(colon.FormatDuration(0), "");             // no suffix: nothing at all
    colon.displayHours = colon.displayMinutes = colon.displaySeconds = false;
    EXPECT_EQ(colon.SmallestSuffix(), "");
    EXPECT_EQ(colon.FormatDuration(100), "");

    // The parts run from days down to seconds: 180061 s is 2 days (172800), 2 hours (7200), 1
    // minute and 1 second.
    auto parts = splitDuration(50 * 3600 + 61);
    EXPECT_EQ(parts[0], 2);
    EXPECT_EQ(parts[1], 2);
    EXPECT_EQ(parts[2], 1);
    EXPECT_EQ(parts[3], 1);
}

TEST(TimerZone, CountdownRunsToZeroThenIdle) {
    TimerZone zone = Timer(true, false, -10, 90);
    zone.displayDays = zone.displayHours = false;
    zone.hideZeros = true;
    EXPECT_EQ(zone.GetText(kNow), "1m 30s");
    EXPECT_EQ(zone.GetText(kNow + 1 * kSec), "1m 29s");
    // Half a second is left and the fraction is cut off, not rounded up to 1.
    EXPECT_EQ(zone.GetText(kNow + 89 * kSec + 500 * kMs), "0s");
    EXPECT_EQ(zone.GetText(kNow + 90 * kSec), "0s");
    EXPECT_EQ(zone.GetText(kNow + 90 * kSec + 999 * kMs / 1000), "0s");  // under a millisecond past: still 0
    // One full millisecond past the target is the first instant that counts as over.
    EXPECT_EQ(zone.GetText(kNow + 90 * kSec + 1 * kMs), "idle");
}

TEST(TimerZone, StartInTheFutureIsIdle) {
    TimerZone zone = Timer(true, false, 30, 90);
    EXPECT_EQ(zone.GetText(kNow), "idle");
    // The start itself already belongs to the running time.
    EXPECT_NE(zone.GetText(kNow + 30 * kSec), "idle");
}

TEST(TimerZone, CountupShowsTimeSinceTarget) {
    TimerZone zone = Timer(false, true, -100, 10);
    zone.hideZeros = true;
    // The target is still 10 s ahead, and counting up begins only there.
    EXPECT_EQ(zone.GetText(kNow), "idle");
    // 75 s after kNow is 65 s after the target.
    EXPECT_EQ(zone.GetText(kNow + 75 * kSec), "1m 5s");
}

TEST(TimerZone, BothDirectionsSignOnlyInTheLastSecond) {
    TimerZone zone = Timer(true, true, -100, 10);
    zone.hideZeros = true;
    EXPECT_EQ(zone.GetText(kNow), "10s");
    // Half a second on either side of the target would both read 0s, so the sign tells before from
    // after.
    EXPECT_EQ(zone.GetText(kNow + 9 * kSec + 500 * kMs), "-0s");
    EXPECT_EQ(zone.GetText(kNow + 10 * kSec + 500 * kMs), "+0s");
    EXPECT_EQ(zone.GetText(kNow + 12 * kSec), "2s");
    zone.displaySeconds = false;  // smallest unit minutes: the sign shows within a minute
    // 30 s past the target is 0 whole minutes, so the sign returns although 12 s was enough to
    // drop it with seconds shown.
    EXPECT_EQ(zone.GetText(kNow + 40 * kSec), "+0m");
}

TEST(TimerZone, LoopWaitsThenCountsAgain) {
    TimerZone zone = Timer(true, false, -60, 0);
    zone.loop = true;
    zone.loopPeriod = 60;
    zone.waitingPeriod = 10;
    zone.displayDays = zone.displayHours = false;
    zone.hideZeros = true;
    EXPECT_EQ(zone.GetText(kNow), "0s");
    // Just past the target: idle, and the next cycle starts after 10 s.
    EXPECT_EQ(zone.GetText(kNow + 500 * kMs), "idle");
    // The wait is counted from the instant of the call that noticed the end, not from the old
    // target.
    EXPECT_EQ(zone.startDate, kNow + 500 * kMs + 10 * kSec);
    EXPECT_EQ(zone.targetDate, zone.startDate + 60 * kSec);
    // GetText has already moved the dates, so this call finds a start in the future and leaves the
    // cycle alone.
    EXPECT_EQ(zone.GetText(kNow + 5 * kSec), "idle");
    EXPECT_EQ(zone.GetText(kNow + 500 * kMs + 10 * kSec), "1m 0s");
    EXPECT_EQ(zone.GetText(kNow + 500 * kMs + 40 * kSec), "30s");

    TimerZone zero = Timer(true, false, -60, 0);
    zero.loop = true;  // both periods 0: restarts with r = s, no division by zero
    EXPECT_EQ(zero.GetText(kNow + 3 * kSec), "idle");
    // The call comes 3 s after the target, and the new start lies another 3 s after the call.
    EXPECT_EQ(zero.startDate, kNow + 3 * kSec + 3 * kSec);
}

TEST(TimerZone, TargetsOverHttpAndTheirLimits) {
    TimerZone zone;
    zone.targetDate = 5;
    EXPECT_FALSE(zone.SetTarget("abc"));
    EXPECT_FALSE(zone.SetTarget(""));
    // A refused text must leave the earlier date as it was.
    EXPECT_EQ(zone.targetDate, 5);
    EXPECT_TRUE(zone.SetTarget("1700000000"));
    EXPECT_EQ(zone.targetDate, 1700000000LL * kSec);
    EXPECT_TRUE(zone.SetTarget("12abc"));
    EXPECT_EQ(zone.targetDate, 12 * kSec);
    // Seconds whose nanoseconds do not fit: refused, nothing changed.
    EXPECT_FALSE(zone.SetTarget("9223372036854775807"));
    // This would be -9223372036000000000 ns, which int64_t can still hold, so the accepted range
    // is narrower than the type.
    EXPECT_FALSE(zone.SetTarget("-9223372036"));
    EXPECT_EQ(zone.targetDate, 12 * kSec);

    // Configured dates are held at the limit and the arithmetic stays sound.
    EXPECT_EQ(TimerZone::SecondsToNs(INT64_MAX), TimerZone::kMaxDateNs);
    EXPECT_EQ(TimerZone::SecondsToNs(INT64_MIN), -TimerZone::kMaxDateNs);
    // Start and target sit at opposite limits, the widest span the dates allow; only a non-empty
    // text is asked for.
    TimerZone far = Timer(true, true, 0, 0);
    far.startDate = -TimerZone::kMaxDateNs;
    far.targetDate = TimerZone::kMaxDateNs;
    EXPECT_FALSE(far.GetText(kNow).empty());
    TimerZone looping = Timer(true, false, 0, 0);
    looping.startDate = -TimerZone::kMaxDateNs;
    looping.targetDate = -TimerZone::kMaxDateNs;
    looping.loop = true;
    // The two periods add up to 4294967294 s, more than an int holds, so the new dates depend on
    // wider arithmetic.
    looping.loopPeriod = INT_MAX;
    looping.waitingPeriod = INT_MAX;
    EXPECT_EQ(looping.GetText(kNow), "idle");
    EXPECT_LE(looping.startDate, TimerZone::kMaxDateNs);
    EXPECT_GE(looping.targetDate, looping.startDate);
}

}  // namespace
