// The library through Debian's real ser2net, serving z90sim's
// pseudo-terminal as a telnet COM-PORT server on 127.0.0.1: sign-on at each
// rate (the rate change must reach the far line), polled readings,
// calibrations, each scan type and its stop, and the network going away
// mid-scan. Every wait is bounded; the suite skips itself without ser2net.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "adq32.h"
#include "call_limits.h"
#include "process_usage.h"
#include "ser2net_server.h"
#include "sim_fixture.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace adq::test {
namespace {

constexpr double kWordSlack = 0.32;  // 16-bit bipolar words step by 10000 / 65536 mV

// DC levels of channels 0 to 5, so that a reading's place shows.
const std::vector<std::string> kLevels = {
    "--input", "0=dc,level=500",  "--input", "1=dc,level=1000", "--input", "2=dc,level=1500",
    "--input", "3=dc,level=2000", "--input", "4=dc,level=2500", "--input", "5=dc,level=3000",
};

class ThroughSer2net : public ::testing::Test {
protected:
    void SetUp() override {
        if (!z90test::HaveSer2net()) GTEST_SKIP() << z90test::kSer2net << " is not installed (Debian package ser2net)";
        ASSERT_FALSE(dir_.path().empty());
        before_ = OpenDescriptors();
    }
    void Start(std::vector<std::string> options = {}) {
        options.insert(options.end(), kLevels.begin(), kLevels.end());
        sim_ = std::make_unique<SimProcess>(Z90SIM_PATH, options, dir_.File("com1"), dir_.File("sim.log"));
        ASSERT_TRUE(sim_->ready());
        server_ = std::make_unique<z90test::Ser2net>(dir_, sim_->link());
        ASSERT_TRUE(server_->ready()) << z90test::ReadText(dir_.File("ser2net.log"));
        setenv("ADQ32_COM1", server_->address().c_str(), 1);
    }
    void TearDown() override {
        CloseDevice();
        server_.reset();
        sim_.reset();
        unsetenv("ADQ32_COM1");
        EXPECT_EQ(OpenDescriptors(), before_) << "a descriptor was left open";
    }

    z90test::TempDir dir_{"adq32-net"};
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<z90test::Ser2net> server_;
    DeviceBlock block = FastBlock();
    std::vector<int32_t> buffer = std::vector<int32_t>(ADQ32_SCAN_BUFFER_CAPACITY);
    int before_ = 0;
};

TEST_F(ThroughSer2net, SignOnAtEachRateThenReadings) {
    Start();
    for (int32_t code = 0; code < 6; ++code) {
        SCOPED_TRACE(testing::Message() << "baud code " << code);
        block.BaudCode = code;
        block.Channel = code;
        ASSERT_EQ(SignOn(&block), 1);
        EXPECT_EQ(+block.Version, 90);
        ASSERT_EQ(SetChanCode(&block), 1);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(GetConversion(&block), 1) << "error code " << block.ErrorCode;
            EXPECT_NEAR(block.Millivolts, 500.0 * (code + 1), 0.01);
        }
        EXPECT_EQ(CloseDevice(), 1);
    }
}

TEST_F(ThroughSer2net, PolledReadingsAndCalibrations) {
    Start();
    ASSERT_EQ(SignOn(&block), 1);
    const auto read = [&](int32_t channel) {
        block.Channel = channel;
        EXPECT_EQ(SetChanCode(&block), 1);
        EXPECT_EQ(GetConversion(&block), 1) << "channel " << channel << ", error code " << block.ErrorCode;
        return block.Millivolts;
    };
    for (int i = 0; i < 10; ++i) EXPECT_NEAR(read(i % 6), 500.0 * (i % 6 + 1), 0.01);
    // Channel 0 (500 mV) becomes zero and channel 4 (2500 mV) full scale.
    block.Channel = 0;
    ASSERT_EQ(OffsetCal(&block), 1);
    block.Channel = 4;
    ASSERT_EQ(FullScaleCal(&block), 1);
    EXPECT_NEAR(read(0), 0.0, 0.01);
    EXPECT_NEAR(read(2), 2500.0, 0.01);
    EXPECT_NEAR(read(4), 5000.0, 0.01);
    // The system calibration goes back to the unit's own references.
    ASSERT_EQ(SysCal(&block), 1);
    EXPECT_NEAR(read(2), 1500.0, 0.5);
}

TEST_F(ThroughSer2net, EachScanTypeAndItsStop) {
    Start({"--no-pacing"});
    for (int16_t type : {ADQ32_SCAN_SINGLE, ADQ32_SCAN_NORMAL, ADQ32_SCAN_SELFCAL}) {
        SCOPED_TRACE(testing::Message() << "scan type " << type);
        block = FastBlock();
        SixPointScanList(block);
        block.ScanType = type;
        block.SampleRate = 1000.0f;
        // Room for a self-calibration scan's two extra readings.
        block.ScanInterval = 0.5;
        block.Channel = 3;
        if (type == ADQ32_SCAN_SINGLE) block.WordLength = 2;
        ASSERT_EQ(SignOn(&block), 1);
        ASSERT_EQ(StartScanning(&block), 1);
        for (int s = 0; s < 3; ++s) {
            ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "error code " << block.ErrorCode;
            const auto mv = TakeScan(block, buffer.data(), type == ADQ32_SCAN_SINGLE ? 1 : 6);
            const size_t from = type == ADQ32_SCAN_SELFCAL ? 2 : 0;
            for (size_t i = from; i < mv.size(); ++i) {
                const double expected = type == ADQ32_SCAN_SINGLE ? 2000.0 : 500.0 * static_cast<double>(i - from + 1);
                EXPECT_NEAR(mv[i], expected, kWordSlack) << "scan " << s << " reading " << i;
            }
        }
        // The stop leaves nothing of the stream behind for the next reply.
        ASSERT_EQ(StopScanning(&block), 1);
        ASSERT_EQ(GetConversion(&block), 1) << "error code " << block.ErrorCode;
        EXPECT_NEAR(block.Millivolts, 2000.0, kWordSlack);
        EXPECT_EQ(CloseDevice(), 1);
    }
}

TEST_F(ThroughSer2net, NetworkGoneMidScan) {
    Start({"--no-pacing"});
    SixPointScanList(block);
    block.ScanInterval = 0.25;
    block.SampleRate = 1000.0f;
    ASSERT_EQ(SignOn(&block), 1);
    const double replyTimeout = ReplyTimeout(block);
    ASSERT_EQ(StartScanning(&block), 1);
    for (int s = 0; s < 2; ++s) {
        ASSERT_EQ(GetOneScan(&block, buffer.data()), 1) << "error code " << block.ErrorCode;
        TakeScan(block, buffer.data(), 6);
    }
    // The server dies: the kernel closes its end of the connection.
    server_->Stop(SIGKILL);
    // Scans already on their way may still be collected; then the scan's
    // time-out, the pause and a sign-on whose connection is refused.
    Timed failed{1, 0, 0};
    int more = 0;
    for (; more < 10 && failed.result == 1; ++more) {
        failed = Measure([&] { return GetOneScan(&block, buffer.data()); });
        if (failed.result == 1) TakeScan(block, buffer.data(), 6);
    }
    ExpectWithin("GetOneScan (network gone)", failed, 0,
                 block.ScanInterval + 2.0 + kRecoveryPause + kQuick + kMargin);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_SHORT);
    ExpectWithin("StopScanning (no port)", Measure([&] { return StopScanning(&block); }), 0,
                 3 * kDeadByte + 1.5 * replyTimeout + kMargin);
    ExpectWithin("SignOn (server gone)", Measure([&] { return SignOn(&block); }), 0, kQuick);
    ExpectWithin("CloseDevice (no port)", Measure([] { return CloseDevice(); }), 1, kQuick);
}

}  // namespace
}  // namespace adq::test
