/*
 * Keeps running figures for a stream of readings: the extremes follow single millivolt values,
 * while raw counts gather in a block that is evaluated when full. AccumulateReading then derives
 * mean, deviation and resolution in counts and has the first two converted to millivolts. Until
 * the next block is full, the previous block's figures stay in place for ShowStatistics. The two
 * resets are independent, one for the block and its figures, the other for the extremes.
 */
#include "statistics.h"

#include <cmath>
#include <limits>

#include "console.h"

namespace z90 {

namespace {

// The start values lie crosswise, maximum low and minimum high, so the first reading between them
// replaces both.
constexpr double kStartMaximum = -12000.0;
constexpr double kStartMinimum = 12000.0;
constexpr double kHalvingDivisor = 2.0;
constexpr double kLoopBound = 1.0;
constexpr double kHalfBitThreshold = 0.75;
constexpr double kHalfBitStep = 0.5;
constexpr double kBipolarOffset = 5000.0;

// Truncates toward zero; a value beyond the 32-bit range saturates instead of
// being undefined.
int32_t TruncateToCount(double value) {
    // NaN fails both comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

void UpdateExtremes(Statistics& stats, double millivolts) {
    if (stats.MaximumMillivolts < millivolts) stats.MaximumMillivolts = millivolts;
    if (stats.MinimumMillivolts > millivolts) stats.MinimumMillivolts = millivolts;
}

double EffectiveResolutionFor(double deviation, int16_t wordLength) {
    double x = deviation;
    int n = 0;
    // Halving never makes an infinite value smaller, so the isfinite test is what ends the loop
    // for one.
    while (x >= kLoopBound && std::isfinite(x)) {
        x /= kHalvingDivisor;
        ++n;
    }
    double bits = (wordLength == 3 ? 24.0 : 16.0) - n;
    // A deviation of 5 counts runs 2.5, 1.25, 0.625, so n is 3; 0.625 is below 0.75, and word
    // length 3 gives 24 - 3 + 0.5 = 21.5 bits. A deviation below one count leaves n at 0 and gets
    // the full 24 or 16.
    if (n != 0 && x < kHalfBitThreshold) bits += kHalfBitStep;
    return bits;
}

void AccumulateReading(Statistics& stats, const DeviceBlock& block, CountsConverter convert) {
    // Slots 1 to 40 are used and slot 0 is not; a count outside that range starts a new block
    // before it serves as an index.
    if (stats.BlockCount < 1 || stats.BlockCount > Statistics::kBlockSize) {
        stats.CountsMean = 0.0;
        stats.BlockCount = 1;
    }
    const double reading = static_cast<double>(block.Counts);
    stats.BlockReadings[stats.BlockCount] = reading;
    // CountsMean holds the running sum until the block is full, and is the mean only during the
    // evaluation below.
    stats.CountsMean += reading;
    if (stats.BlockCount != Statistics::kBlockSize) {
        ++stats.BlockCount;
        return;
    }

    stats.CountsMean /= Statistics::kBlockSize;
    double squares = 0.0;
    for (int i = 1; i <= Statistics::kBlockSize; ++i) {
        const double d = stats.CountsMean - stats.BlockReadings[i];
        squares += d * d;
    }
    const double deviation = std::sqrt(squares / (Statistics::kBlockSize - 1));

    stats.EffectiveResolution = EffectiveResolutionFor(deviation, block.WordLength);
    stats.AverageMillivolts = convert(TruncateToCount(stats.CountsMean), block.WordLength, block.Polarity);
    // The deviation is cut to whole counts first, so 0.9 counts is converted as 0.
    stats.DeviationMillivolts = convert(TruncateToCount(deviation), block.WordLength, block.Polarity);
    // The bipolar conversion shifts every value down by the offset; a span
    // of counts needs it back.
    if (block.Polarity != 0) stats.DeviationMillivolts += kBipolarOffset;

    stats.CountsMean = 0.0;
    stats.BlockCount = 1;
}

void ShowStatistics(const Statistics& stats, Console& console) {
    console.PrintAt(40, 14, "Maximum     %9.3lf mv       ", stats.MaximumMillivolts);
    console.PrintAt(40, 15, "Minimum     %9.3lf mv       ", stats.MinimumMillivolts);
    console.PrintAt(40, 16, "Delta       %9.3lf mv       ",
                    std::fabs(stats.MaximumMillivolts - stats.MinimumMillivolts));
    console.PrintAt(40, 17, "Average     %9.3lf mv       ", stats.AverageMillivolts);
    console.PrintAt(40, 19, "Standard deviation  %9.3lf mv    ", stats.DeviationMillivolts);
    console.PrintAt(40, 20, "Effective Resolution  %5.1lf   bits", stats.EffectiveResolution);
}

void ResetStatisticsBlock(Statistics& stats) {
    stats.DeviationMillivolts = 0.0;
    stats.EffectiveResolution = 0.0;
    stats.CountsMean = 0.0;
    stats.AverageMillivolts = 0.0;
    stats.BlockCount = 1;
}

void ResetExtremes(Statistics& stats) {
    stats.MaximumMillivolts = kStartMaximum;
    stats.MinimumMillivolts = kStartMinimum;
}

}  // namespace z90
