// The input filter's settling time: scanning waits it out before a
// single-channel scan, and the scan-time model counts it at each point.
#pragma once

#include <cstdint>

#include "adq32.h"

namespace adq {

// Seconds: 4.5 (4 Hz), 0.56 (40 Hz), else 0.036 (400 Hz).
constexpr double SettleTime(int16_t filter) {
    switch (filter) {
        case ADQ32_FILTER_4HZ: return 4.5;
        case ADQ32_FILTER_40HZ: return 0.56;
        default: return 0.036;
    }
}

}  // namespace adq
