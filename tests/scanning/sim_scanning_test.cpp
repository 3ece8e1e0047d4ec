// Scans through the library's exports against z90sim on a pseudo-terminal:
// the real port and process. The protocol's cases run against the unit model
// in tests/model.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "adq32.h"
#include "sim_fixture.h"

namespace adq::test {
namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

// DC levels of channels 0 to 5, so that a reading's place in the scan shows.
const std::vector<std::string> kLevels = {
    "--input", "0=dc,level=500",  "--input", "1=dc,level=1000", "--input", "2=dc,level=1500",
    "--input", "3=dc,level=2000", "--input", "4=dc,level=2500", "--input", "5=dc,level=3000",
};
// 16-bit bipolar words step by 10000 / 65536 mV and are truncated.
constexpr double kWordSlack = 0.32;

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct SimScanningTest : ::testing::Test {
    DeviceBlock block = FastBlock();
    std::vector<int32_t> buffer = std::vector<int32_t>(ADQ32_SCAN_BUFFER_CAPACITY);
    std::unique_ptr<Simulator> sim;

    void StartSimulator(const std::vector<std::string>& options) {
        sim = std::make_unique<Simulator>(options);
        ASSERT_TRUE(sim->ready());
    }
    // Closed while the unit is still there: on a hung-up line every byte of
    // the close would spend its whole write time-out.
    void TearDown() override {
        CloseDevice();
        sim.reset();
    }

    void ExpectLevels(const std::vector<double>& mv, size_t from = 0) {
        for (size_t i = from; i < mv.size(); ++i)
            EXPECT_NEAR(mv[i], 500.0 * static_cast<double>(i - from + 1), kWordSlack) << "reading " << i;
    }
};

TEST_F(SimScanningTest, StopAndRestart) {
    StartSimulator(With({"--no-pacing"}, kLevels));
    SixPointScanList(block);
    block.ScanInterval = 0.25;
    block.Channel = 2;
    ASSERT_EQ(SignOn(&block), 1);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(StartScanning(&block), 1);
        for (int s = 0; s < 5; ++s) {
            ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "error code " << block.ErrorCode;
            ExpectLevels(TakeScan(block, buffer.data(), 6));
        }
        ASSERT_EQ(StopScanning(&block), 1);
        // The stop selected Channel again for polled readings.
        ASSERT_EQ(GetConversion(&block), 1);
        EXPECT_NEAR(block.Millivolts, 1500.0, 0.01);
    }
}

}  // namespace
}  // namespace adq::test
