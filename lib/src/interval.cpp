/*
 * Turns a scan interval into the three-byte tick count sent to the unit, and works out how many
 * seconds such a count really lasts.
 */
#include "interval.h"

#include "numeric.h"

namespace adq {

IntervalBytes ComputeIntervalBytes(double scanInterval, int16_t baudCode, int32_t counterPreset) {
    const float h = static_cast<float>(IntervalClock(SignOnCountsOnNewClock(counterPreset), baudCode));
    const float seconds = ToFloat(scanInterval + kTickGuard);
    const float product = seconds * h;
    // The bytes carry ticks - 1: 1 s at 4882.8125 ticks a second leaves about 4882.06, split into
    // hi 0, mid 19, lo 18.
    float d = product - 1.0f;
    const int32_t hi = SaturatingTrunc(d * 0x1p-16f);
    d = d - static_cast<float>(hi) * 65536.0f;
    const int32_t mid = SaturatingTrunc(d * 0x1p-8f);
    d = d - static_cast<float>(mid) * 256.0f;
    const int32_t lo = SaturatingTrunc(d);
    return {static_cast<uint8_t>(lo), static_cast<uint8_t>(mid), static_cast<uint8_t>(hi)};
}

double CountedInterval(double scanInterval, double h) {
    double l = (scanInterval + kTickGuard) * h - 1.0;
    const double hi = std::trunc(l / 65536.0);
    l = l - hi * 65536.0;
    const double mid = std::trunc(l / 256.0);
    l = l - mid * 256.0;
    const double lo = std::trunc(l);
    const double ticks = hi * 65536.0 + mid * 256.0 + lo;
    // Puts back the tick taken off above: 4882 gives 4883 / 4882.8125, about 1.00004 s.
    return (ticks + 1.0) / h;
}

}  // namespace adq
