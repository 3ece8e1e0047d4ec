// The parameter block as the console program fills it by default.
#pragma once

#include "adq32.h"

namespace adq::test {

inline DeviceBlock ConsoleBlock() {
    DeviceBlock b{};
    b.Port = 0;
    b.BaudCode = 0;
    b.SampleRate = 10.0f;
    b.Gain = 1;
    b.StandBy = 0;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = 2;
    b.ScanInterval = 2.0;
    b.CounterPreset = -1;
    b.OutQueueSize = 1024;
    b.InQueueSize = 4096;
    return b;
}

}  // namespace adq::test
