// Scans of every type against the unit model.
#include "session.h"

namespace adq::test {
namespace {

// Expects the readings from index `from` on to climb as Levels() sets the channels: 500 mV, then
// 1000 mV and so on. With `from` 2, mv[2] must be 500 and mv[7] 3000, and the two readings before
// it go unchecked. A vector no longer than `from` passes without a single comparison, so a caller
// that depends on the count has to check it itself.
void ExpectLevels(const std::vector<double>& mv, size_t from = 0) {
    for (size_t i = from; i < mv.size(); ++i)
        EXPECT_NEAR(mv[i], 500.0 * static_cast<double>(i - from + 1), kWordSlack) << "reading " << i;
}

TEST(ScanSession, ScanListBelowTheUnitsLimitGetsScanTooFast) {
    Session s(Levels());
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    ASSERT_EQ(SignOn(s.link, &block), 1);
    double longest = 0, shortest = 0;
    block.ScanInterval = 0.1;
    ASSERT_EQ(CheckScanTime(s.link, &block, &longest, &shortest), 0);
    // CheckScanTime refuses the interval but must leave it in the block below the limit, or the
    // rest of the test would run at an interval that fits.
    ASSERT_LT(+block.ScanInterval, shortest);
    // The interval reaches the unit with the sign-on. The one above carried the block's earlier
    // value, so 0.1 s needs a second.
    ASSERT_EQ(SignOn(s.link, &block), 1);

    // Starting still succeeds: the interval that is too short only shows when the first scan is
    // collected.
    ASSERT_EQ(StartScanning(s.link, &block), 1);
    EXPECT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 0);
    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_TOO_FAST);
    // GetOneScan signed on again: the unit answers polled requests.
    block.Channel = 1;
    ASSERT_EQ(SetChanCode(s.link, &block), 1);
    ASSERT_EQ(GetConversion(s.link, &block), 1);
    EXPECT_NEAR(block.Millivolts, 1000.0, 0.01);
}

TEST(ScanSession, StopAndRestart) {
    Session s(Levels());
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    block.ScanInterval = 0.25;
    block.Channel = 2;
    ASSERT_EQ(SignOn(s.link, &block), 1);
    // The second run starts without a new sign-on, so it passes only if the stop left the unit
    // ready to scan again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(StartScanning(s.link, &block), 1);
        for (int scan = 0; scan < 5; ++scan) {
            ASSERT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 1) << "error code " << block.ErrorCode;
            // TakeScan takes out the six readings and the end byte, so the next scan does not land
            // behind leftovers of this one.
            ExpectLevels(TakeScan(s.link, block, s.buffer.data(), 6));
        }
        ASSERT_EQ(StopScanning(s.link, &block), 1);
        EXPECT_EQ(s.line.unit().CurrentMode(), z90sim::Unit::Mode::Command);
        // The stop selected Channel again for polled readings.
        ASSERT_EQ(GetConversion(s.link, &block), 1);
        // Channel 2 carries 1500 mV. The last point of the scan was channel 5 at 3000 mV, so a
        // stop that left the scan's channel selected would show here.
        EXPECT_NEAR(block.Millivolts, 1500.0, 0.01);
    }
}

TEST(ScanSession, SelfCalibrationAndSingleChannelScans) {
    Session s(Levels());
    DeviceBlock block = FastBlock();
    SixPointScanList(block);
    block.ScanInterval = 0.5;
    ASSERT_EQ(SignOn(s.link, &block), 1);

    block.ScanType = ADQ32_SCAN_SELFCAL;
    ASSERT_EQ(StartScanning(s.link, &block), 1);
    for (int scan = 0; scan < 3; ++scan) {
        ASSERT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 1) << "error code " << block.ErrorCode;
        const auto mv = TakeScan(s.link, block, s.buffer.data(), 6);
        // Six points plus the two calibration readings that come first; ExpectLevels skips those
        // two, so their values are not tested.
        ASSERT_EQ(mv.size(), 8u);
        ExpectLevels(mv, 2);
    }
    ASSERT_EQ(StopScanning(s.link, &block), 1);

    block.ScanType = ADQ32_SCAN_SINGLE;
    block.WordLength = 2;
    block.Channel = 4;
    // Changing the block does not change the unit: SendADMode sends it the new word length and
    // SetChanCode the channel, both before the scan starts.
    ASSERT_EQ(SendADMode(s.link, &block), 1);
    ASSERT_EQ(SetChanCode(s.link, &block), 1);
    ASSERT_EQ(StartScanning(s.link, &block), 1);
    for (int scan = 0; scan < 3; ++scan) {
        ASSERT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 1) << "error code " << block.ErrorCode;
        // A single-channel scan has no end byte, so TakeScan returns the one reading and checks
        // nothing after it. Channel 4 gives 2500 mV.
        const auto mv = TakeScan(s.link, block, s.buffer.data(), 1);
        EXPECT_NEAR(mv[0], 2500.0, kWordSlack);
    }
    ASSERT_EQ(StopScanning(s.link, &block), 1);
}

// A stop returns soon after the unit's last byte 138, in every scan type and
// wherever in the stream it falls, not after a fixed 1.5 x the reply
// time-out; a unit that never shows the stop still gets the whole limit.
TEST(ScanSession, StopReturnsSoonAfterTheUnitShowsIt) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int16_t scanType;
        float sampleRate;
        uint32_t averaging;
        double interval;
        double pauseSeconds;  // after the scan collected, before the stop
        int16_t result;
        double mostSeconds;   // the stop's length; the fixed wait was 1.5 x the reply time-out
    };
    const Case cases[] = {
        // By the unit's model a point takes 30 ms at the fastest rate.
        {"normal, between scans", {}, ADQ32_SCAN_NORMAL, 19531.25f, 1, 0.5, 0.0, 1, 0.15},
        {"normal, inside a scan", {}, ADQ32_SCAN_NORMAL, 19531.25f, 1, 0.5, 0.35, 1, 0.15},
        {"self-calibration, inside a scan", {}, ADQ32_SCAN_SELFCAL, 19531.25f, 1, 0.5, 0.32, 1, 0.15},
        {"single channel", {}, ADQ32_SCAN_SINGLE, 19531.25f, 1, 0.5, 0.2, 1, 0.15},
        // 6.6 s a point: the stop took 12.6 s.
        {"averaging 64, interval 45 s, between scans", {}, ADQ32_SCAN_NORMAL, 10.0f, 64, 45.0, 0.0, 1, 8.0},
        {"averaging 64, interval 45 s, inside a scan", {}, ADQ32_SCAN_NORMAL, 10.0f, 64, 45.0, 25.0, 1, 8.0},
        {"no 138 from the unit", {"--wrong-echo", "138"}, ADQ32_SCAN_NORMAL, 19531.25f, 1, 0.5, 0.0, 0, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = Levels(c.options);
        Session s(options);
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        block.ScanType = c.scanType;
        block.SampleRate = c.sampleRate;
        block.RemoteAveraging = c.averaging;
        block.ScanInterval = c.interval;
        block.Channel = 2;
        ASSERT_EQ(SignOn(s.link, &block), 1);
        double longest = 0, shortest = 0;
        ASSERT_NE(CheckScanTime(s.link, &block, &longest, &shortest), 0);
        ASSERT_EQ(SignOn(s.link, &block), 1);
        if (c.scanType == ADQ32_SCAN_SINGLE) {
            ASSERT_EQ(SetChanCode(s.link, &block), 1);
        }
        ASSERT_EQ(StartScanning(s.link, &block), 1);
        ASSERT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 1) << "error code " << block.ErrorCode;
        TakeScan(s.link, block, s.buffer.data(), c.scanType == ADQ32_SCAN_SINGLE ? 1 : 6);
        s.link.PauseSeconds(static_cast<float>(c.pauseSeconds));

        const double limit = 1.5 * s.link.ReplyTimeout;
        const double start = s.line.Seconds();
        ASSERT_EQ(StopScanning(s.link, &block), c.result);
        const double took = s.line.Seconds() - start;
        EXPECT_EQ(s.line.unit().CurrentMode(), z90sim::Unit::Mode::Command);
        if (c.result == 1) {
            EXPECT_LE(took, c.mostSeconds);
            EXPECT_LT(took, limit);
            // Nothing of the scan is left behind: a polled reading of the
            // input the stop selected comes right.
            ASSERT_EQ(GetConversion(s.link, &block), 1);
            EXPECT_NEAR(block.Millivolts, 1500.0, 0.01);
        } else {
            EXPECT_NEAR(took, limit, 0.002);
        }
    }
}

// The shortest interval CheckScanTime allows runs on the unit, scan after
// scan on its own clock; one tick of the unit's interval clock less is too
// fast. Every scan type, both word lengths, both firmware families, and line
// rates from the fastest to the slowest.
TEST(ScanSession, ShortestIntervalRunsAndOneTickLessIsTooFast) {
    struct Case {
        const char* version;
        int32_t counterPreset;
        int16_t scanType, wordLength, baudCode;
    };
    // A selection, not every combination: each scan type runs on both versions, while word lengths
    // and baud codes are spread over the rows.
    const Case cases[] = {
        {"90", -1, ADQ32_SCAN_NORMAL, 3, 0},  {"90", -1, ADQ32_SCAN_NORMAL, 2, 5},
        {"90", -1, ADQ32_SCAN_SELFCAL, 3, 0}, {"90", -1, ADQ32_SCAN_SINGLE, 3, 0},
        {"101", 10, ADQ32_SCAN_NORMAL, 3, 0}, {"101", 10, ADQ32_SCAN_SELFCAL, 2, 3},
        {"101", 10, ADQ32_SCAN_SINGLE, 2, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", type " << c.scanType << ", word "
                                        << c.wordLength << ", baud code " << c.baudCode);
        Session s(Levels({"--version", c.version}));
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        block.SampleRate = 1000.0f;
        block.CounterPreset = c.counterPreset;
        block.ScanType = c.scanType;
        block.WordLength = c.wordLength;
        block.BaudCode = c.baudCode;
        block.Channel = 1;
        ASSERT_EQ(SignOn(s.link, &block), 1);
        double longest = 0, shortest = 0;
        // This call is only there to fill in `shortest`, so its result is ignored.
        block.ScanInterval = 0;
        CheckScanTime(s.link, &block, &longest, &shortest);
        const double tick = 1.0 / (s.line.unit().IntervalClock());
        const int points = c.scanType == ADQ32_SCAN_SINGLE ? 1 : 6;
        // The list copies both values before the first pass, so the CheckScanTime call inside the
        // loop can write to `shortest` without moving the second interval.
        for (const double interval : {shortest, shortest - tick}) {
            // Exact comparison works because the first interval is a copy of `shortest`; it must
            // come before CheckScanTime writes that variable again.
            const bool fits = interval == shortest;
            SCOPED_TRACE(fits ? "shortest" : "one tick less");
            block.ScanInterval = interval;
            ASSERT_EQ(CheckScanTime(s.link, &block, &longest, &shortest), fits ? 1 : 0);
            // Each interval needs its own sign-on to reach the unit.
            ASSERT_EQ(SignOn(s.link, &block), 1);
            ASSERT_EQ(StartScanning(s.link, &block), 1);
            const int scans = fits ? 4 : 1;
            for (int scan = 0; scan < scans; ++scan) {
                const int16_t got = GetOneScan(s.link, &block, s.buffer.data());
                if (!fits) {
                    EXPECT_EQ(got, 0);
                    EXPECT_EQ(+block.ErrorCode, ADQ32_SCAN_ERR_TOO_FAST);
                    break;
                }
                ASSERT_EQ(got, 1) << "error code " << block.ErrorCode;
                const auto mv = TakeScan(s.link, block, s.buffer.data(), points);
                if (c.scanType == ADQ32_SCAN_SINGLE) {
                    EXPECT_NEAR(mv[0], 1000.0, kWordSlack);
                } else {
                    ExpectLevels(mv, c.scanType == ADQ32_SCAN_SELFCAL ? 2 : 0);
                }
            }
            // After a scan that was too fast there is nothing to stop, as GetOneScan has already
            // signed on again.
            if (fits) {
                ASSERT_EQ(StopScanning(s.link, &block), 1);
            }
        }
    }
}

// Scans come one interval apart on the unit's clock, at the longest interval
// CheckScanTime allows (a day and more at 300 baud) as at a short one: the
// count sign-on sends holds its top byte right.
TEST(ScanSession, ScansComeOneIntervalApart) {
    struct Case {
        const char* version;
        int32_t counterPreset;
        int16_t baudCode;
        bool longest;
    };
    const Case cases[] = {
        {"90", -1, 5, true},  {"90", -1, 0, true},  {"101", 10, 5, true},
        {"101", 10, 2, true}, {"90", -1, 3, false}, {"101", 10, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << ", baud code " << c.baudCode
                                        << (c.longest ? ", longest" : ", 1.3 s"));
        Session s(Levels({"--version", c.version}));
        DeviceBlock block = FastBlock();
        SixPointScanList(block);
        block.CounterPreset = c.counterPreset;
        block.BaudCode = c.baudCode;
        ASSERT_EQ(SignOn(s.link, &block), 1);
        double longest = 0, shortest = 0;
        block.ScanInterval = 1.3;
        // Asks for the limits only. The rows that are not `longest` keep the 1.3 s set above.
        CheckScanTime(s.link, &block, &longest, &shortest);
        if (c.longest) {
            block.ScanInterval = longest;
            ASSERT_EQ(CheckScanTime(s.link, &block, &longest, &shortest), 1);
            // Guards the point of these rows: a small limit would leave the top byte of the count
            // untested.
            EXPECT_GT(+block.ScanInterval, 3000.0);
        }
        ASSERT_EQ(SignOn(s.link, &block), 1);
        // Checked before the start, so a wrong count shows here and not as a scan that comes late.
        EXPECT_NEAR(s.line.unit().IntervalSeconds(), block.ScanInterval, 1e-9);
        ASSERT_EQ(StartScanning(s.link, &block), 1);
        std::vector<double> ends;
        for (int scan = 0; scan < 3; ++scan) {
            ASSERT_EQ(GetOneScan(s.link, &block, s.buffer.data()), 1) << "error code " << block.ErrorCode;
            // Taken as soon as GetOneScan returns, on the model line's clock, before the readings
            // are converted.
            ends.push_back(s.line.Seconds());
            ExpectLevels(TakeScan(s.link, block, s.buffer.data(), 6));
        }
        // From the second scan on: the first was collected straight after
        // the start, on another path.
        EXPECT_NEAR(ends[2] - ends[1], block.ScanInterval, 0.002);
        ASSERT_EQ(StopScanning(s.link, &block), 1);
    }
}

}  // namespace
}  // namespace adq::test
