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

enum class PointModel { kByVersion, kQuickest, kSlowest };

// Seconds the unit takes for one point of a scan. The older model waits for
// the filter at each point.
double PointSeconds(const DeviceBlock& block, PointModel model) {
    const double s = SettleTime(block.Filter);
    const double r = block.SampleRate;
    const double aPlus2 = static_cast<double>(block.RemoteAveraging + 2u);
    const double older = 0.82 * s + aPlus2 / r, newer = aPlus2 / r + 0.03;
    switch (model) {
        case PointModel::kQuickest: return older < newer ? older : newer;
        case PointModel::kSlowest: return older > newer ? older : newer;
        default: return block.Version < 100 || block.CounterPreset == -1 ? older : newer;
    }
}

// The unit's pace for a single-channel reading.
double SingleReadingSeconds(const DeviceBlock& block) {
    return (block.BaudCode + 1) * 0.0005 + static_cast<double>(block.RemoteAveraging) / block.SampleRate;
}

}  // namespace

double ScanMeasureSeconds(const DeviceBlock& block, bool quickest) {
    const double s = SettleTime(block.Filter);
    const double f = std::ldexp(1.0, block.BaudCode);  // slow-down of the line against 9600 baud
    const double r = block.SampleRate;
    const double tp = PointSeconds(block, quickest ? PointModel::kQuickest : PointModel::kByVersion);

    if (block.ScanType == ADQ32_SCAN_SINGLE) return SingleReadingSeconds(block);
    const double t = 0.007 * f + block.PointsPerScan * tp;
    return block.ScanType == ADQ32_SCAN_SELFCAL ? t + 0.0042 * f + 2.0 * (s + 4.0 / r) : t;
}

double LongestScanGapSeconds(const DeviceBlock& block) {
    if (block.ScanType == ADQ32_SCAN_SINGLE) return SingleReadingSeconds(block);
    const double s = SettleTime(block.Filter);
    const double f = std::ldexp(1.0, block.BaudCode);
    const double r = block.SampleRate;
    // From the start byte, or a calibration reading, to the first point: at
    // least as long as from one point to the next.
    const double toPoint = 0.007 * f + PointSeconds(block, PointModel::kSlowest);
    if (block.ScanType != ADQ32_SCAN_SELFCAL) return toPoint;
    // From the start byte to the offset calibration, the longer of the two
    // calibration gaps.
    const double toCalibration = 0.0042 * f + s + 4.0 / r;
    return toPoint > toCalibration ? toPoint : toCalibration;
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
