// Scan-time limits of the unit's interval clock.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

int16_t CheckScanTime(Link& link, DeviceBlock* block, double* longest, double* shortest);

// Seconds the unit takes to measure one scan of the block's list, from the
// scan's start to its last reading, without the line time of its bytes. The
// older model waits for the filter at each point; `quickest` takes the
// quicker of the two models whatever the unit's version, for a wait that
// must not outlast the unit.
double ScanMeasureSeconds(const DeviceBlock& block, bool quickest);

// The longest silence between two bytes of one scan while the unit measures
// it, by the slower of the two timing models, without line time: the start
// byte to the first point, the points apart, the calibration readings apart.
double LongestScanGapSeconds(const DeviceBlock& block);

}  // namespace adq
