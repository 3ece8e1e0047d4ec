// Parameter blocks that several tests and benchmarks start from.
#pragma once

#include "adq32.h"

namespace adq::test {

// The parameter block as the console program fills it at start when it has
// no settings file (its defaults, CounterPreset -1, out of standby).
inline DeviceBlock ConsoleBlock() {
    DeviceBlock b{};
    b.OutQueueSize = 1;
    b.InQueueSize = 1024;
    b.BaudCode = 0;
    b.Port = 0;
    b.ScanInterval = 2.0;
    b.PointsPerScan = 6;
    b.RemoteAveraging = 1;
    b.ScanType = ADQ32_SCAN_NORMAL;
    b.WordLength = 3;
    b.Polarity = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.Gain = 1;
    b.SampleRate = 10.0f;
    b.StandBy = 0;
    b.CounterPreset = -1;
    return b;
}

// The console program's settings, at the fastest conversion rate (divider 1),
// with an empty scan list.
inline DeviceBlock FastBlock() {
    DeviceBlock b{};
    b.Port = 0;
    b.BaudCode = 0;
    b.OutQueueSize = 4096;
    b.InQueueSize = 4096;
    b.SampleRate = 19531.25f;
    b.Gain = 1;
    b.StandBy = 0;
    b.WordLength = 3;
    b.Polarity = 0;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 1.0;
    b.ScanType = ADQ32_SCAN_NORMAL;
    for (auto& code : b.ScanCodes) code = 16;
    b.CounterPreset = -1;
    return b;
}

}  // namespace adq::test
