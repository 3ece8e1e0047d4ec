// Numeric conversions shared by the protocol code: the host's arithmetic
// leaned on the processor's conversions where C++ leaves the result
// undefined, so each is written out once here.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "adq32.h"

namespace adq {

// Truncation toward zero into the 32-bit range: values beyond it are held at
// its limits, NaN gives 0.
inline int32_t SaturatingTrunc(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(x);
}
inline int32_t SaturatingTrunc(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Narrows to single precision, holding values beyond its range at its limits.
inline float ToFloat(double x) {
    if (x > FLT_MAX) return FLT_MAX;
    if (x < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(x);
}

// The input a block selects, as the select-channel frame carries it.
inline int32_t ChannelCode(const DeviceBlock& block) { return block.Channel * 16 + block.SubChannel; }

}  // namespace adq
