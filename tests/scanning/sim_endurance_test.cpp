// A long run of six-point normal scans at the shortest interval that the
// library accepts, through the exports against z90sim.
#include <gtest/gtest.h>

#include <vector>

#include "adq32.h"
#include "sim_fixture.h"

namespace adq::test {
namespace {

TEST(SimEnduranceTest, ThousandNormalScansArriveWholeAndInOrder) {
    // Channel 0 rises 5 mV a second, so consecutive scans show as a steady
    // step and a lost or repeated scan as a double or missing one. The
    // unit's scan clock runs 20 times fast to keep the run short.
    constexpr double kScanSpeed = 20.0;
    Simulator sim({"--no-pacing", "--scan-speed", "20", "--input", "0=ramp,low=0,high=5000,period=1000", "--input", "1=dc,level=1000",
                   "--input", "2=dc,level=1500", "--input", "3=dc,level=2000", "--input", "4=dc,level=2500",
                   "--input", "5=dc,level=3000"});
    ASSERT_TRUE(sim.ready());
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    ASSERT_EQ(SignOn(&block), 1);
    double longest = 0, shortest = 0;
    CheckScanTime(&block, &longest, &shortest);
    block.ScanInterval = shortest;
    ASSERT_EQ(CheckScanTime(&block, &longest, &shortest), 1);
    ASSERT_EQ(SignOn(&block), 1);

    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    const double step = 5.0 * block.ScanInterval / kScanSpeed;
    double previous = -1;
    ASSERT_EQ(StartScanning(&block), 1);
    for (int s = 0; s < 1000; ++s) {
        ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "scan " << s << ", error code " << block.ErrorCode;
        const auto mv = TakeScan(block, buffer.data(), 6);
        for (int i = 1; i < 6; ++i) ASSERT_NEAR(mv[i], 500.0 * (i + 1), 0.01) << "scan " << s << ", reading " << i;
        if (previous >= 0) { ASSERT_NEAR(mv[0] - previous, step, step / 4) << "scan " << s; }
        previous = mv[0];
    }
    EXPECT_EQ(StopScanning(&block), 1);
    CloseDevice();
}

}  // namespace
}  // namespace adq::test
