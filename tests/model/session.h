// One session of the library's protocol code against the unit model: a link
// on a ModelLine, and the scan buffer a caller owns.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adq32.h"
#include "conversion.h"
#include "device_blocks.h"
#include "link.h"
#include "model_line.h"
#include "scanning.h"
#include "scantime.h"
#include "settings.h"
#include "signon.h"

namespace adq::test {

struct Session {
    explicit Session(const std::vector<std::string>& options = {}) : line(options), link(line, line) {}
    ModelLine line;
    Link link;
    std::vector<int32_t> buffer = std::vector<int32_t>(ADQ32_SCAN_BUFFER_CAPACITY);
};

// DC levels of channels 0 to 5 (500 mV steps), so that a reading's place in
// a scan shows.
inline std::vector<std::string> Levels(std::vector<std::string> more = {}) {
    std::vector<std::string> o = {
        "--input", "0=dc,level=500",  "--input", "1=dc,level=1000", "--input", "2=dc,level=1500",
        "--input", "3=dc,level=2000", "--input", "4=dc,level=2500", "--input", "5=dc,level=3000",
    };
    o.insert(o.end(), more.begin(), more.end());
    return o;
}

// One point (control code 0) on each of channels 0 to 5.
inline void SixPointScanList(DeviceBlock& b) {
    for (auto& code : b.ScanCodes) code = 0;
    b.PointsPerScan = 6;
}

// Takes the readings of one collected scan of `points` readings (plus the two
// calibration readings of a self-calibration scan) in millivolts, and checks
// and removes its end byte.
inline std::vector<double> TakeScan(Link& link, DeviceBlock& b, int32_t* buffer, int points) {
    std::vector<double> mv;
    const int readings = points + (b.ScanType == ADQ32_SCAN_SELFCAL ? 2 : 0);
    for (int i = 0; i < readings; ++i) {
        Gconv(link, &b, buffer);
        mv.push_back(b.Millivolts);
    }
    if (b.ScanType != ADQ32_SCAN_SINGLE) {
        EXPECT_EQ(buffer[0], ADQ32_SCAN_END);
        RemoveFromBuffer(link, 1, buffer);
    }
    return mv;
}

// 16-bit bipolar words step by 10000 / 65536 mV and are truncated.
inline constexpr double kWordSlack = 0.32;

}  // namespace adq::test
