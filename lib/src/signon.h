// Sign-on to the unit and close.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "link.h"

namespace adq {

// The three bytes (lo, mid, hi) of the scan-interval count, in 32-bit floats
// on the clock base that the sign of CounterPreset chooses.
struct IntervalBytes {
    uint8_t lo, mid, hi;
};
IntervalBytes ComputeIntervalBytes(double scanInterval, int16_t baudCode, int32_t counterPreset);

int16_t SignOn(Link& link, DeviceBlock* block);
int16_t CloseDevice(Link& link);

}  // namespace adq
