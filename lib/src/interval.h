// The unit's scan-interval clock and the count it runs to. The count goes to
// the unit as three bytes (lo, mid, hi) of ticks - 1.
//
// Two rules pick the clock's base, on purpose. Sign-on must send the count
// before it has asked for the version, so it goes by CounterPreset: a caller
// that gives a preset (not negative) has a unit with the counter/timer, the
// newer firmware with the faster clock. CheckScanTime runs after a sign-on
// has read Version, and goes by that. The two agree whenever the block
// describes its unit truly; a block with a preset for an older unit, or none
// for a newer one, gets the limits of its firmware but a count on the other
// clock, as the unit's host did.
#pragma once

#include <cmath>
#include <cstdint>

namespace adq {

// Ticks a second at 9600 baud; each halving of the line rate halves them.
inline constexpr double kOldClockBase = 3906.25;
inline constexpr double kNewClockBase = 4882.8125;
// Keeps an interval that lies on a tick from dropping to the tick below.
inline constexpr double kTickGuard = 0.00005;

// The base sign-on counts on, by the sign of CounterPreset.
constexpr bool SignOnCountsOnNewClock(int32_t counterPreset) { return counterPreset >= 0; }
// The base CheckScanTime works out the limits on, by the firmware version.
constexpr bool VersionHasNewClock(int32_t version) { return version > 100; }

// Ticks a second of the interval clock at a BaudCode.
inline double IntervalClock(bool newClock, int32_t baudCode) {
    return std::ldexp(newClock ? kNewClockBase : kOldClockBase, -baudCode);
}

struct IntervalBytes {
    uint8_t lo, mid, hi;
};

// The three bytes sign-on sends for `scanInterval`, each step rounded to
// single precision as the unit's host computed them, on the base the sign of
// CounterPreset chooses.
IntervalBytes ComputeIntervalBytes(double scanInterval, int16_t baudCode, int32_t counterPreset);

// The interval the unit will count for `scanInterval` on a clock of
// `ticksPerSecond`: the same split into three bytes, in double precision,
// back as seconds. NaN stays NaN.
double CountedInterval(double scanInterval, double ticksPerSecond);

}  // namespace adq
