#include "scantime.h"

#include <cmath>

#include "filter.h"
#include "interval.h"
#include "settings.h"

namespace adq {

namespace {

// The newer clock is faster, with a shorter count range: the longest
// intervals at 9600 baud.
constexpr double kNewLongestAt9600 = 3386.0;
constexpr double kOldLongestAt9600 = 4233.0;

}  // namespace

double ScanMeasureSeconds(const DeviceBlock& block, bool quickest) {
    const double s = SettleTime(block.Filter);
    const int32_t b = block.BaudCode;
    const double f = std::ldexp(1.0, b);  // slow-down of the line against 9600 baud
    const uint32_t a = block.RemoteAveraging;
    const double r = block.SampleRate;
    const int32_t n = block.PointsPerScan;
    const double aPlus2 = static_cast<double>(a + 2u);

    // Time per reading: the older model waits for the filter at each point.
    const double older = 0.82 * s + aPlus2 / r, newer = aPlus2 / r + 0.03;
    double tp;
    if (quickest)
        tp = older < newer ? older : newer;
    else if (block.Version < 100 || block.CounterPreset == -1)
        tp = older;
    else
        tp = newer;

    if (block.ScanType == ADQ32_SCAN_SINGLE) return (b + 1) * 0.0005 + static_cast<double>(a) / r;
    const double t = 0.007 * f + n * tp;
    return block.ScanType == ADQ32_SCAN_SELFCAL ? t + 0.0042 * f + 2.0 * (s + 4.0 / r) : t;
}

int16_t CheckScanTime(Link& link, DeviceBlock* block, double* longest, double* shortest) {
    if (!block || !longest || !shortest) return 0;
    const int32_t b = block->BaudCode;
    const double f = std::ldexp(1.0, b);  // slow-down of the line against 9600 baud
    uint32_t a = block->RemoteAveraging;
    const int32_t n = block->PointsPerScan;
    const int32_t w = block->WordLength;
    const int32_t v = block->Version;

    double tmin = ScanMeasureSeconds(*block, false);
    double transfer = 0.0011 * f * (n * w + 2);
    if (block->ScanType == ADQ32_SCAN_SELFCAL)
        transfer = 0.0011 * f * (n + 2) * w;
    else if (block->ScanType == ADQ32_SCAN_SINGLE)
        transfer = 0.0011 * f * w;

    const bool newClock = VersionHasNewClock(v);
    const double h = (newClock ? kNewClockBase : kOldClockBase) / f;
    double tmax = (newClock ? kNewLongestAt9600 : kOldLongestAt9600) * f;

    if (tmin < transfer) tmin = transfer;

    // Too much averaging for any interval the count can hold: halve it now;
    // the next call works out the limits with the new value.
    bool halved = false;
    if (tmin > tmax) {
        a /= 2u;
        block->RemoteAveraging = a;
        RemoteAvg(link, block);
        halved = true;
    }

    tmin = std::trunc((tmin + kTickGuard) * h) / h;
    tmax = std::floor(tmax * h) / h;
    *longest = tmax;
    *shortest = tmin;

    // The interval as the unit counts it: the three bytes sign-on sends.
    const double interval = CountedInterval(block->ScanInterval, h);
    block->ScanInterval = interval;

    // Written so that an interval that is not a number is never accepted.
    if (!(interval >= tmin && interval <= tmax)) return 0;
    return halved ? 2 : 1;
}

}  // namespace adq
