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

}  // namespace z90
