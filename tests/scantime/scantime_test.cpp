/*
 * Checks how CheckScanTime judges a requested scan interval. A call works out the longest and
 * shortest interval the parameter block allows, rounds the requested one to the unit's clock ticks
 * inside the block and returns a code. When the averaging is too large for the scan to fit, the
 * call also halves RemoteAveraging and sends the new value to the unit, so block and link both
 * carry state from one call to the next. The tests turn rows of kCases into blocks with BlockFor,
 * and use a FreshLink or a cleared event list where the frames sent matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "adq32.h"
#include "fake_line.h"
#include "link.h"
#include "scantime.h"

namespace adq {
namespace {

// DeviceBlock is packed: its fields are compared as values (+field), never
// bound to the references that the comparison macros take.

using test::FakeLine;
using test::FreshLink;

// One tick of the slowest scan clock is 1/3906.25 s = 256 us; the limits are
// compared far below that.
constexpr double kTolerance = 1e-7;

// line must stay declared before link: members are initialised in declaration order, and link is
// built from line.
struct ScanTimeTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    void SetUp() override {
        line.OpenCurrentPort(link);
    }
};

// BlockFor copies filter to interval into a block; the other fields are what one call leaves
// behind. In the rows, versions 90 and 100 count 3906.25 ticks per second and versions from 101 up
// count 4882.8125. The tick doubles with each step of baudCode: at code 3 on version 90 it is 8 *
// 256 us, so 0.05 s becomes 24 ticks, or 0.049152 s.
struct Case {
    const char* name;
    int16_t filter, baudCode;
    uint32_t averaging;
    float sampleRate;
    int16_t points, wordLength, version;
    int32_t counterPreset;
    int16_t scanType;
    double interval;
    // Expected.
    double longest, shortest, rounded;
    // In the rows, 0 goes with a rounded interval outside the limits, 1 with one inside them, and
    // 2 with one that still fits in a call that also halved the averaging.
    int16_t result;
    uint32_t averagingAfter;
};

// Covers both clock bases, every baud code, the three scan types (and one
// outside them), every filter code, a transfer-bound limit, a halving that
// still fits and the wrap of the averaging sum.
const Case kCases[] = {
        {"first example", 2, 0, 1, 10.0f, 6, 3, 90, -1, 1, 2.0, 4232.999936, 1.984, 1.999872, 1, 1},
        {"below the shortest", 2, 0, 1, 10.0f, 6, 3, 90, -1, 1, 1.0, 4232.999936, 1.984, 0.999936, 0, 1},
        {"newer unit with a counter preset", 2, 0, 1, 10.0f, 6, 3, 120, 5, 1, 2.0, 3385.9999744, 1.9869696, 1.999872, 1, 1},
        {"preset -2 is a preset", 2, 0, 1, 10.0f, 6, 3, 120, -2, 1, 2.0, 3385.9999744, 1.9869696, 1.999872, 1, 1},
        {"self-calibration too long for 2 s", 2, 0, 1, 10.0f, 6, 3, 90, -1, 2, 2.0, 4232.999936, 2.860288, 1.999872, 0, 1},
        {"version 100 with a preset", 2, 0, 1, 10.0f, 6, 3, 100, 5, 1, 2.0, 4232.999936, 1.986816, 1.999872, 1, 1},
        {"version 100 without a preset", 2, 0, 1, 10.0f, 6, 3, 100, -1, 1, 2.0, 4232.999936, 1.984, 1.999872, 1, 1},
        {"version 101 without a preset", 2, 0, 1, 10.0f, 6, 3, 101, -1, 1, 2.0, 3385.9999744, 1.9841024, 1.999872, 1, 1},
        {"interval 0", 2, 0, 1, 10.0f, 6, 3, 90, -1, 1, 0.0, 4232.999936, 1.984, 0.000256, 0, 1},
        {"whole number of ticks", 2, 0, 1, 10.0f, 6, 3, 90, -1, 1, 100.0, 4232.999936, 1.984, 100, 1, 1},
        {"4 Hz filter", 0, 0, 1, 10.0f, 6, 3, 90, -1, 1, 30.0, 4232.999936, 23.947008, 29.999872, 1, 1},
        {"40 Hz filter", 1, 0, 1, 10.0f, 6, 3, 90, -1, 1, 5.0, 4232.999936, 4.562176, 4.999936, 1, 1},
        {"filter code 5 as 400 Hz", 5, 0, 1, 10.0f, 6, 3, 90, -1, 1, 2.0, 4232.999936, 1.984, 1.999872, 1, 1},
        {"4800 baud, 16 bits", 0, 1, 4, 100.0f, 3, 2, 120, 1000, 1, 1.0, 6771.9999488, 0.2838528, 0.9998336, 1, 4},
        {"2400 baud self-calibration", 1, 2, 2, 1027.9606f, 6, 3, 120, 0, 2, 2.0, 13543.9998976, 1.3754368, 1.9996672, 1, 2},
        {"1200 baud single channel", 2, 3, 1, 1027.9606f, 6, 3, 90, -1, 0, 0.05, 33863.999488, 0.024576, 0.049152, 1, 1},
        {"600 baud single channel", 2, 4, 1, 1027.9606f, 6, 2, 110, 7, 0, 0.05, 54175.9995904, 0.032768, 0.049152, 1, 1},
        {"300 baud single channel", 2, 5, 1, 1027.9606f, 1, 3, 90, -1, 0, 0.5, 135455.997952, 0.098304, 0.499712, 1, 1},
        {"300 baud self-calibration at 4 Hz", 0, 5, 8, 10.00064f, 2, 3, 90, -1, 2, 60.0, 135455.997952, 19.53792, 59.998208, 1, 8},
        {"4800 baud single channel at 40 Hz", 1, 1, 16, 10.00064f, 4, 2, 130, -1, 0, 3.0, 6771.9999488, 1.6007168, 2.9999104, 1, 16},
        {"300 baud normal, the line is slower than the unit", 2, 5, 1, 19531.25f, 6, 3, 120, 0, 1, 1.0, 108351.9991808, 0.7012352, 0.9961472, 1, 1},
        {"9600 baud normal, fast unit", 2, 0, 1, 19531.25f, 6, 3, 120, 0, 1, 0.1, 3385.9999744, 0.1878016, 0.0999424, 0, 1},
        {"tiny interval", 2, 0, 1, 1027.9606f, 6, 3, 90, -1, 1, 0.0001, 4232.999936, 0.201472, 0.000256, 0, 1},
        {"single channel below the shortest", 2, 0, 1, 1027.9606f, 1, 3, 90, -1, 0, 0.001, 4232.999936, 0.003328, 0.001024, 0, 1},
        {"averaging + 2 wraps", 2, 0, 0xFFFFFFFFu, 10.0f, 6, 3, 90, -1, 1, 2.0, 4232.999936, 0.784128, 1.999872, 1, 0xFFFFFFFFu},
        {"type 3 as normal", 2, 0, 1, 10.0f, 6, 3, 90, -1, 3, 2.0, 4232.999936, 1.984, 1.999872, 1, 1},
        {"halving, first example", 2, 0, 200000, 10.0f, 6, 3, 90, -1, 1, 100.0, 4232.999936, 120001.383936, 100, 0, 100000},
        {"halving, interval on the rounded limits", 2, 0, 65536, 15.482165336608887f, 1, 3, 90, -1, 0, 4233.0, 4232.999936, 4232.999936, 4232.999936, 2, 32768},
};

DeviceBlock BlockFor(const Case& c) {
    DeviceBlock b{};
    b.Filter = c.filter;
    b.BaudCode = c.baudCode;
    b.RemoteAveraging = c.averaging;
    b.SampleRate = c.sampleRate;
    b.PointsPerScan = c.points;
    b.WordLength = c.wordLength;
    b.Version = c.version;
    b.CounterPreset = c.counterPreset;
    b.ScanType = c.scanType;
    b.ScanInterval = c.interval;
    return b;
}

TEST_F(ScanTimeTest, LimitsIntervalAndResultOnATableOfCases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own line and link, so fresh.Written() holds the frames of this row
        // alone.
        auto&& [fresh, l] = FreshLink(FreshLink::kOpen);
        DeviceBlock b = BlockFor(c);
        // -1 is no possible limit, so a limit that the call leaves unwritten fails the comparisons
        // below.
        double longest = -1, shortest = -1;
        EXPECT_EQ(CheckScanTime(l, &b, &longest, &shortest), c.result);
        EXPECT_NEAR(longest, c.longest, kTolerance);
        EXPECT_NEAR(shortest, c.shortest, kTolerance);
        EXPECT_NEAR(b.ScanInterval, c.rounded, kTolerance);
        EXPECT_EQ(+b.RemoteAveraging, c.averagingAfter);
        // Only a halving talks to the unit.
        if (c.averagingAfter == c.averaging) EXPECT_EQ(fresh.Written(), "");
        else EXPECT_NE(fresh.Written(), "");
    }
}

TEST_F(ScanTimeTest, RoundedIntervalIsStableUnderASecondCall) {
    for (const auto& c : kCases) {
        // A halving leaves another averaging for the second call (200000 becomes 100000), which
        // moves the limits, so such a row need not give the same result twice.
        if (c.averagingAfter != c.averaging) continue;
        SCOPED_TRACE(c.name);
        DeviceBlock b = BlockFor(c);
        double longest, shortest;
        CheckScanTime(link, &b, &longest, &shortest);
        const double once = b.ScanInterval;
        EXPECT_EQ(CheckScanTime(link, &b, &longest, &shortest), c.result);
        // Compared without a tolerance: 1.999872 s is 7812 ticks, and if the division came out a
        // hair below 7812, plain rounding down would lose a tick on each call.
        EXPECT_EQ(+b.ScanInterval, once);
    }
}

TEST_F(ScanTimeTest, TooMuchAveragingIsHalvedOncePerCallUntilTheScanFits) {
    DeviceBlock b = BlockFor(kCases[0]);
    b.RemoteAveraging = 200000;
    b.ScanInterval = 100.0;
    struct Step {
        double shortest;
        uint32_t averagingAfter;
        // Opcode 4, the code of the halved averaging and the low byte of their sum. The highest
        // set bit of 100000 is bit 16, hence 04 10 14. Empty where nothing is halved.
        const char* frame;
    };
    // With 6 points at 10 Hz the shortest interval follows 6 * (averaging + 2) / 10: for 200000
    // that is 120001.2 s, plus about 0.184 s. As long as it exceeds the longest, about 4233 s, the
    // averaging is halved. At 6250 it is 3751.38 s, so the last step sends nothing.
    const Step steps[] = {
        {120001.383936, 100000, "04 10 14"}, {60001.383936, 50000, "04 0F 13"},
        {30001.383936, 25000, "04 0E 12"},   {15001.383936, 12500, "04 0D 11"},
        {7501.383936, 6250, "04 0C 10"},     {3751.384064, 6250, ""},
    };
    // The steps share one block and must run in this order: each starts from the averaging that
    // the one before it left.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.averagingAfter);
        line.events.clear();
        double longest = 0, shortest = 0;
        // The limits are those before the halving: 100 s stays too short.
        EXPECT_EQ(CheckScanTime(link, &b, &longest, &shortest), 0);
        EXPECT_NEAR(longest, 4232.999936, kTolerance);
        EXPECT_NEAR(shortest, s.shortest, kTolerance);
        // 100 s is exactly 390625 ticks of 256 us, so rounding leaves it as it was.
        EXPECT_EQ(+b.ScanInterval, 100.0);
        EXPECT_EQ(+b.RemoteAveraging, s.averagingAfter);
        EXPECT_EQ(line.Written(), s.frame);
    }
    // RemoteAvg set the reply time-out for the last averaging: 6250 / 10 + 2.
    EXPECT_NEAR(link.ReplyTimeout, 627.0, 1e-9);
}

// Comparisons with NaN are false whichever way they are written, so a check that only looks for
// "too short" or "too long" would let it pass. The limits do not depend on the interval and are
// still delivered.
TEST_F(ScanTimeTest, IntervalThatIsNotANumberIsNeverAccepted) {
    for (double interval : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        DeviceBlock b = BlockFor(kCases[0]);
        b.ScanInterval = interval;
        double longest, shortest;
        EXPECT_EQ(CheckScanTime(link, &b, &longest, &shortest), 0) << interval;
        EXPECT_NEAR(longest, 4232.999936, kTolerance);
    }
}

TEST_F(ScanTimeTest, IntervalOffTheGridRoundsDownToTheTickBelow) {
    struct Row {
        double interval, rounded;
        int16_t version;
    };
    // 2 s is 7812.5 ticks of 256 us and goes down to 7812. Tick 7813 lies at 2.000128 s: 2.000079
    // is 49 us short of it and moves up, 2.000077 is 51 us short and moves down.
    const Row rows[] = {
        {2.0, 1.999872, 90},           // 7812 ticks at 3906.25 per second
        {2.000077, 1.999872, 90},      // more than 50 us short of the next tick
        {2.000079, 2.000128, 90},      // within 50 us of it: taken as on it
        {2.000255, 2.000128, 90},
        {2.0, 1.999872, 120},          // 9765.625 ticks at 4882.8125 per second
        {4232.999936, 4232.999936, 90},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.interval);
        DeviceBlock b = BlockFor(kCases[0]);
        b.Version = r.version;
        b.ScanInterval = r.interval;
        double longest, shortest;
        CheckScanTime(link, &b, &longest, &shortest);
        EXPECT_NEAR(b.ScanInterval, r.rounded, kTolerance);
    }
}

}  // namespace
}  // namespace adq
