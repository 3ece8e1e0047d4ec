// What z90log accepts of the unit's settings, and what its ending may take
// after SIGTERM: the service's stop time-out covers the longest.
#pragma once

#include <cstdint>

namespace z90log {

constexpr double kMinSampleRate = 10.0;
constexpr uint32_t kMaxRemoteAveraging = 32768;

// What the MQTT client gets after the last scan to hand over what it holds.
constexpr double kMqttDrainSeconds = 5.0;

// TimeoutStopSec of z90log@.service. The longest ending: a stop that waits
// out its limit, 1.5 x (32768 / 10.00064 + 2) = 4917.9 s at the slowest rate
// and most averaging accepted; the stop, select and close frames on a port
// that takes no byte, 10 bytes of 3 s each; the close's drain; the MQTT
// drain. 4953 s in all, with some to spare.
constexpr int kServiceStopSeconds = 5000;

}  // namespace z90log
