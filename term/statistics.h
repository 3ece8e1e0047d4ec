// Reading statistics of polled mode: extremes since the last reset, and over
// blocks of 40 readings the mean, the standard deviation and the effective
// resolution.
#pragma once

#include <cstdint>

#include "adq32.h"

namespace z90 {

class Console;

struct Statistics {
    static constexpr int kBlockSize = 40;
    double MaximumMillivolts = -12000.0;
    double MinimumMillivolts = 12000.0;
    int16_t BlockCount = 1;
    double BlockReadings[kBlockSize + 1] = {};
    double CountsMean = 0.0;
    double AverageMillivolts = 0.0;
    double DeviationMillivolts = 0.0;
    double EffectiveResolution = 0.0;
};

// The library's count-to-millivolt conversion (LibraryBindings::Counts2Volts).
using CountsConverter = double (ADQ32_CALL*)(int32_t counts, int32_t wordLength, int32_t polarity);

void UpdateExtremes(Statistics& stats, double millivolts);
// Adds the block's Counts to the 40-reading block; on the 40th reading
// evaluates the block through `convert` and starts the next one.
void AccumulateReading(Statistics& stats, const DeviceBlock& block, CountsConverter convert);
// Prints the six figures at columns 40.., rows 14 to 20.
void ShowStatistics(const Statistics& stats, Console& console);
void ResetStatisticsBlock(Statistics& stats);
void ResetExtremes(Statistics& stats);

// Bits of a reading that stand above a noise of `deviation` counts: one bit
// less per halving down to below one count, half a bit back when the rest is
// well below one count.
double EffectiveResolutionFor(double deviation, int16_t wordLength);

}  // namespace z90
