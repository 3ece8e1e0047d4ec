// The ranges z90log accepts for the settings that bound how long the unit may
// take to answer, and what its ending may take after SIGTERM: the service's
// stop time-out is worked out from them. The longest stop is 1.5 reply
// time-outs, RemoteAveraging / SampleRate + 2 s.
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

// What the MQTT client gets after the last scan to hand over what it holds.
inline constexpr double kMqttDrainSeconds = 5.0;

// TimeoutStopSec of z90log@.service. The longest ending: a stop that waits
// out its limit, 1.5 x (32768 / 10.00064 + 2) = 4917.9 s at the slowest rate
// and most averaging accepted; the stop, select and close frames on a port
// that takes no byte, 10 bytes of 3 s each; the close's drain; the MQTT
// drain. 4953 s in all, with some to spare.
inline constexpr int kServiceStopSeconds = 5000;

}  // namespace z90log
