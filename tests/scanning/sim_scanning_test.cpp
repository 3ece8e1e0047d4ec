// Polled readings and scans through the library's exports against z90sim on
// a pseudo-terminal.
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

TEST_F(SimScanningTest, PolledReadingsAgreeWithTheInput) {
    StartSimulator({"--no-pacing", "--input", "3=dc,level=1234.5,noise=1"});
    block.Channel = 3;
    ASSERT_EQ(SignOn(&block), 1);
    struct Case {
        int16_t wordLength, polarity, gain;
        double mv;
    };
    const Case cases[] = {
        {3, 0, 1, 1234.5}, {3, 1, 1, 1234.5}, {2, 0, 1, 1234.5}, {2, 1, 1, 1234.5}, {3, 0, 2, 2469.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "word " << c.wordLength << ", polarity " << c.polarity << ", gain "
                                        << c.gain);
        block.WordLength = c.wordLength;
        block.Polarity = c.polarity;
        block.Gain = 1;
        ASSERT_EQ(SendADMode(&block), 1);
        block.Gain = c.gain;
        ASSERT_EQ(SysCal(&block), 1);
        EXPECT_EQ(block.Gain, c.gain);
        ASSERT_EQ(SetChanCode(&block), 1);
        std::vector<double> mv;
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(GetConversion(&block), 1) << "error code " << block.ErrorCode;
            mv.push_back(block.Millivolts);
        }
        // 1 mV rms at the input, times the gain; 5 sigma for one reading, and
        // the mean of 40 well within 1 mV.
        const double mean = std::accumulate(mv.begin(), mv.end(), 0.0) / static_cast<double>(mv.size());
        EXPECT_NEAR(mean, c.mv, 1.0 * c.gain);
        for (double v : mv) EXPECT_NEAR(v, c.mv, 5.0 * c.gain + kWordSlack);
    }
    EXPECT_EQ(GetCheckSum(), 1) << "every byte the unit sent arrived";
}

TEST_F(SimScanningTest, ScanListBelowTheUnitsLimitGetsScanTooFast) {
    StartSimulator(With({"--no-pacing"}, kLevels));
    SixPointScanList(block);
    ASSERT_EQ(SignOn(&block), 1);
    double longest = 0, shortest = 0;
    block.ScanInterval = 0.1;
    ASSERT_EQ(CheckScanTime(&block, &longest, &shortest), 0);
    ASSERT_LT(+block.ScanInterval, shortest);
    ASSERT_EQ(SignOn(&block), 1);

    ASSERT_EQ(StartScanning(&block), 1);
    EXPECT_EQ(GetOneScan(&block, buffer.data()), 0);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_TOO_FAST);
    // GetOneScan signed on again: the unit answers polled requests.
    block.Channel = 1;
    ASSERT_EQ(SetChanCode(&block), 1);
    ASSERT_EQ(GetConversion(&block), 1);
    EXPECT_NEAR(block.Millivolts, 1000.0, 0.01);
}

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

TEST_F(SimScanningTest, SelfCalibrationAndSingleChannelScans) {
    StartSimulator(With({"--no-pacing"}, kLevels));
    SixPointScanList(block);
    block.ScanInterval = 0.5;
    ASSERT_EQ(SignOn(&block), 1);

    block.ScanType = ADQ32_SCAN_SELFCAL;
    ASSERT_EQ(StartScanning(&block), 1);
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "error code " << block.ErrorCode;
        const auto mv = TakeScan(block, buffer.data(), 6);
        ASSERT_EQ(mv.size(), 8u);
        ExpectLevels(mv, 2);
    }
    ASSERT_EQ(StopScanning(&block), 1);

    block.ScanType = ADQ32_SCAN_SINGLE;
    block.WordLength = 2;
    block.Channel = 4;
    ASSERT_EQ(SendADMode(&block), 1);
    ASSERT_EQ(SetChanCode(&block), 1);
    ASSERT_EQ(StartScanning(&block), 1);
    for (int s = 0; s < 3; ++s) {
        ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "error code " << block.ErrorCode;
        const auto mv = TakeScan(block, buffer.data(), 1);
        EXPECT_NEAR(mv[0], 2500.0, kWordSlack);
    }
    ASSERT_EQ(StopScanning(&block), 1);
}

}  // namespace
}  // namespace adq::test
