// A z90sim process serving COM1 through a symbolic link to its
// pseudo-terminal, for tests that drive the library's real exports.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "sim_process.h"

namespace adq::test {

// z90sim serving COM1 through a symbolic link to its pseudo-terminal.
class Simulator : public Com1Simulator {
public:
    explicit Simulator(const std::vector<std::string>& options)
        : Com1Simulator(Z90SIM_PATH, options, "adq32-scan") {}
};

// One point (control code 0) on each of channels 0 to 5.
inline void SixPointScanList(DeviceBlock& b) {
    for (auto& code : b.ScanCodes) code = 0;
    b.PointsPerScan = 6;
}

// Takes the readings of one collected scan of `points` readings (plus the two
// calibration readings of a self-calibration scan) in millivolts, and checks
// and removes its end byte.
inline std::vector<double> TakeScan(DeviceBlock& b, int32_t* buffer, int points) {
    std::vector<double> mv;
    const int readings = points + (b.ScanType == ADQ32_SCAN_SELFCAL ? 2 : 0);
    for (int i = 0; i < readings; ++i) {
        Gconv(&b, buffer);
        mv.push_back(b.Millivolts);
    }
    if (b.ScanType != ADQ32_SCAN_SINGLE) {
        EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
        RemoveFromBuffer(1, buffer);
    }
    return mv;
}

}  // namespace adq::test
