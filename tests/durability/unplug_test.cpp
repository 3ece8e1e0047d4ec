// The unit disappears (z90sim closes its side of the line) in the middle of
// a scan and in the middle of a sign-on, under a caller of the library's
// exports: every call fails within its time limit, sleeps while it waits,
// leaves no descriptor open, and a sign-on succeeds once a unit is back on
// the same device name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "adq32.h"
#include "call_limits.h"
#include "process_usage.h"
#include "processes.h"

namespace {

using namespace z90test;
using adq::test::ExpectWithin;
using adq::test::kDeadByte;
using adq::test::kMargin;
using adq::test::kQuick;
using adq::test::kRecoveryPause;
using adq::test::kTick;
using adq::test::Measure;
using adq::test::OpenDescriptors;
using adq::test::ReplyTimeout;
using adq::test::Timed;

const std::string kSim = std::string(Z90_BIN_DIR) + "/z90sim";

constexpr double kInterval = 0.25;

// 24-bit bipolar readings at 1000 conversions a second, one point on each
// channel: 20 bytes a scan.
DeviceBlock ScanBlock() {
    DeviceBlock b{};
    b.Port = 0;
    b.BaudCode = 0;
    b.OutQueueSize = 1024;
    b.InQueueSize = 4096;
    b.SampleRate = 1000.0f;
    b.Gain = 1;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = kInterval;
    b.ScanType = ADQ32_SCAN_NORMAL;
    for (auto& code : b.ScanCodes) code = 0;
    b.PointsPerScan = 6;
    b.CounterPreset = -1;
    return b;
}

// Bytes the unit sends: 0x03, the baud echo, three read-back bytes and the
// version's two; then the start echo and each scan.
constexpr int kSignOnBytes = 7;
constexpr int kScanBytes = 6 * 3 + 2;

class Unplug : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSim)) GTEST_SKIP() << kSim << " is not built";
        ASSERT_FALSE(dir_.path().empty());
        setenv("ADQ32_COM1", link_.c_str(), 1);
    }

    std::unique_ptr<Simulator> StartUnit(const std::vector<std::string>& options) {
        auto sim = std::make_unique<Simulator>(kSim, options, link_, dir_.File("sim.log"));
        EXPECT_TRUE(sim->ready());
        return sim;
    }

    // A failing call: within its limit, and asleep nearly all the time.
    void ExpectFailsWithin(const char* call, const Timed& t, int16_t expected, double limit) {
        ExpectWithin(call, t, expected, limit);
        wall_ += t.wall;
        cpu_ += t.cpu;
    }

    // A unit on the same device name again: the library signs on and scans.
    void ExpectUnitBack(bool scan) {
        auto sim = StartUnit({});
        DeviceBlock b = ScanBlock();
        const int before = OpenDescriptors();
        ASSERT_EQ(SignOn(&b), 1) << "no sign-on once the unit is back";
        if (scan) {
            ASSERT_EQ(StartScanning(&b), 1);
            ASSERT_EQ(GetOneScan(&b, buffer_.data()), 1);
            Gconv(&b, buffer_.data());
            EXPECT_NEAR(b.Millivolts, 1000.0, 1.0) << "channel 0 code 0";
            for (int i = 1; i < b.PointsPerScan; ++i) Gconv(&b, buffer_.data());
            EXPECT_EQ(buffer_[0], ADQ32_SCAN_END);
            RemoveFromBuffer(1, buffer_.data());
            EXPECT_EQ(StopScanning(&b), 1);
        }
        EXPECT_EQ(CloseDevice(), 1);
        EXPECT_EQ(OpenDescriptors(), before);
    }

    TempDir dir_{"z90-unplug"};
    const std::string link_ = dir_.File("com1");
    std::vector<int32_t> buffer_ = std::vector<int32_t>(ADQ32_SCAN_BUFFER_CAPACITY, 0);
    double wall_ = 0, cpu_ = 0;  // over the failing calls
};

TEST_F(Unplug, MidScan) {
    // The line goes 10 bytes into the fourth scan.
    const int cut = kSignOnBytes + 1 + 3 * kScanBytes + 10;
    auto sim = StartUnit({"--disconnect-after-bytes", std::to_string(cut)});
    DeviceBlock b = ScanBlock();
    const int before = OpenDescriptors();
    ASSERT_EQ(SignOn(&b), 1);
    const double replyTimeout = ReplyTimeout(b);
    ASSERT_EQ(StartScanning(&b), 1);

    int whole = 0;
    Timed failed{};
    for (int i = 0; i < 10; ++i) {
        failed = Measure([&] { return GetOneScan(&b, buffer_.data()); });
        if (failed.result == 0) break;
        ++whole;
        for (int p = 0; p < b.PointsPerScan; ++p) Gconv(&b, buffer_.data());
        RemoveFromBuffer(1, buffer_.data());
    }
    EXPECT_EQ(whole, 3);
    EXPECT_EQ(b.ErrorCode, ADQ32_SCAN_ERR_SHORT);
    // The scan's time-out, the pause, then a sign-on that finds no device.
    ExpectFailsWithin("GetOneScan (line gone mid-scan)", failed, 0, kInterval + 2.0 + kRecoveryPause + kQuick + kMargin);
    EXPECT_GE(failed.wall, kInterval + 2.0 + kRecoveryPause - 0.3) << "gave up before the scan's time-out";

    // What a careful caller does next: stop, sign on again. The port is shut,
    // so every byte of the stop command waits out its time.
    ExpectFailsWithin("StopScanning (no port)", Measure([&] { return StopScanning(&b); }), 0,
                      3 * kDeadByte + 1.5 * replyTimeout + kMargin);
    ExpectFailsWithin("SignOn (device gone, simulator still up)", Measure([&] { return SignOn(&b); }), 0, kQuick);
    ExpectFailsWithin("CloseDevice (no port)", Measure([] { return CloseDevice(); }), 1, kQuick);
    sim->Stop();
    ExpectFailsWithin("SignOn (simulator gone)", Measure([&] { return SignOn(&b); }), 0, kQuick);
    EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
    EXPECT_LT(cpu_, 0.05 * wall_) << "processor " << cpu_ << " s in " << wall_ << " s of failing calls";
    std::printf("  failing calls: %.2f s, processor %.3f s (%.2f%%)\n", wall_, cpu_, 100.0 * cpu_ / wall_);

    ExpectUnitBack(true);
}

TEST_F(Unplug, MidSignOn) {
    // Sign-on phases: wake-up try 10 ticks; quiet wait 5 ticks and 0.1 s;
    // baud byte; 0.1 s; 2 ticks; baud code; its echo within 1 s; at the
    // working rate 5 ticks, the settings and their read-back within 1 s.
    const double upToEcho = 10 * kTick + 5 * kTick + 0.1 + 0.1 + 2 * kTick + 1.0;
    struct Case {
        int bytes;
        const char* where;
        double limit;
    };
    std::vector<Case> cases = {
        // The quiet wait passes, then the baud byte and the baud code each
        // wait out their time on the shut line, and no echo comes.
        {1, "SignOn (line gone after the wake-up answer)", upToEcho + 2 * kDeadByte + kMargin},
        // The read-back stays short: the attempt is retried, and the retry
        // finds no device.
        {4, "SignOn (line gone inside the read-back)", upToEcho + 5 * kTick + 1.0 + kQuick + kMargin},
    };
    // The line goes just after the port was opened again at the working
    // rate: the 0x00 and the twelve bytes of the settings frames each wait
    // out their time. Some 40 s, so only on request (UNPLUG_ALL=1).
    if (const char* all = std::getenv("UNPLUG_ALL"); all && *all == '1') {
        cases.push_back({2, "SignOn (line gone after the baud switch)",
                         upToEcho + 5 * kTick + 13 * kDeadByte + 1.0 + kQuick + kMargin});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        auto sim = StartUnit({"--disconnect-after-bytes", std::to_string(c.bytes)});
        DeviceBlock b = ScanBlock();
        const int before = OpenDescriptors();
        wall_ = cpu_ = 0;
        ExpectFailsWithin(c.where, Measure([&] { return SignOn(&b); }), 0, c.limit);
        ExpectFailsWithin("CloseDevice (no port)", Measure([] { return CloseDevice(); }), 1, kQuick);
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor was left open";
        sim->Stop();
        ExpectUnitBack(false);
    }
}

}  // namespace
