// The ranges z90log accepts for the settings that bound how long the unit may
// take to answer. The service's stop time-out is worked out from them: the
// longest stop is 1.5 reply time-outs, RemoteAveraging / SampleRate + 2 s.
#pragma once

#include <cstdint>

namespace z90log {

// Conversions the unit averages per reading: a power of two up to this.
inline constexpr uint32_t kMostRemoteAveraging = 32768;
// Conversions a second: the console's range, 10 to 1027, the top as the unit
// realises it (19531.25 / 19, which the console stores after a sign-on).
inline constexpr double kSlowestSampleRate = 10.0;
inline constexpr float kFastestSampleRate = static_cast<float>(19531.25 / 19);
// The longest reply time-out these allow, in seconds (3278.8).
inline constexpr double kLongestReplySeconds = kMostRemoteAveraging / kSlowestSampleRate + 2.0;

}  // namespace z90log
