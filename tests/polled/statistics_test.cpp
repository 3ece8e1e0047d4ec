/*
 * Drives the block statistics, the extremes and their display with chosen raw counts and compares
 * the results with worked figures. Feeder pushes counts through AccumulateReading, which sums them
 * up to the fortieth, then evaluates mean, deviation and effective resolution and restarts the
 * sum. The extremes take a separate path: UpdateExtremes gets millivolts directly, and a block
 * reset leaves them alone. The display tests print a Statistics set by hand, or left at its start
 * values, and read the text back from a MemoryConsole. Tests that need a Statistics build their
 * own, so the list of recorded conversions is the one state they could share.
 */
#include "statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fake_device.h"
#include "memory_console.h"
#include "screen_text.h"

namespace z90 {
namespace {

using fake::Counts2Volts;

// The deviation is in counts, not millivolts. Word length 3 stands for 24 bits and 2 for 16; 0 is
// counted as 16 bits too, since 90 counts then gives 16 - 6.5 = 9.5.
struct ResolutionCase {
    double deviation;
    int16_t wordLength;
    double bits;
};

TEST(EffectiveResolution, HalvesDownToOneCountWithTheHalfBitRule) {
    // The figures fit halving the deviation until it is below one count, one bit lost per halving,
    // with half a bit given back for a small remainder. 3.0 goes to 1.5 and 0.75: two bits lost,
    // 22.0. 2.0 goes to 1.0 and 0.5: two less a half, 22.5. 90 ends at 0.703 and gets the half bit
    // back, 100 ends at 0.781 and does not.
    const ResolutionCase cases[] = {
        {0.0, 3, 24.0},   {0.8, 3, 24.0},   {0.999, 3, 24.0}, {1.0, 3, 23.5},  {1.4, 3, 23.5},
        {1.5, 3, 23.0},   {2.0, 3, 22.5},   {3.0, 3, 22.0},   {100.0, 3, 17.0}, {90.0, 3, 17.5},
        {0.8, 2, 16.0},   {1.0, 2, 15.5},   {3.0, 2, 14.0},   {90.0, 0, 9.5},
        // Noise of the whole range takes every bit, and the formula goes on.
        {16777216.0, 3, -0.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(EffectiveResolutionFor(c.deviation, c.wordLength), c.bits)
            << "deviation " << c.deviation << " word length " << c.wordLength;
    }
}

// Infinity halved stays infinity, and a comparison with NaN is false, so a plain halving loop
// would either never end or never start. Both must return the full word width.
TEST(EffectiveResolution, EndsOnValuesNoLoopCanHalve) {
    EXPECT_DOUBLE_EQ(EffectiveResolutionFor(INFINITY, 3), 24.0);
    EXPECT_DOUBLE_EQ(EffectiveResolutionFor(NAN, 3), 24.0);
}

// Feeds readings into the statistics one by one, as polled mode does.
struct Feeder {
    Statistics stats;
    DeviceBlock block{};
    Feeder(int16_t wordLength, int16_t polarity) {
        block.WordLength = wordLength;
        block.Polarity = polarity;
    }
    // Changes nothing but Counts between calls, so a test can stop at 39 readings, look at the
    // partial block and then carry on with the same settings.
    void Feed(int32_t counts, int times = 1) {
        for (int i = 0; i < times; ++i) {
            block.Counts = counts;
            AccumulateReading(stats, block, Counts2Volts);
        }
    }
};

// The repeat counts in `readings` add up to forty in each case, so the last reading is the one
// that triggers the evaluation.
struct BlockCase {
    const char* what;
    int16_t wordLength;
    int16_t polarity;
    std::vector<std::pair<int32_t, int>> readings;  // count, how many times
    double averageMillivolts;    // of the mean truncated to whole counts
    double deviationMillivolts;  // of the deviation truncated to whole counts, as a span
    double bits;
};

TEST(AccumulateReading, EvaluatesAFullBlockOfForty) {
    // At 24 bits one unipolar count is 0.0002980232 mv; a bipolar count is twice that, and 5000 mv
    // is subtracted. Mean 500001 in bipolar is therefore 298.0238 - 5000 = -4701.9762, while a
    // deviation of one count is a span of 0.0005960464 without the offset. The deviation divides
    // by 39, not 40.
    const BlockCase cases[] = {
        {"forty identical, 24 bits", 3, 0, {{1234567, 40}}, 367.9296079544, 0.0, 24.0},
        {"forty identical, 16 bits", 2, 0, {{40000, 40}}, 3051.757568, 0.0, 16.0},
        {"forty identical, bipolar", 3, 1, {{8388608, 40}}, -0.0004005888004, 0.0, 24.0},
        // Deviation sqrt(40/39) = 1.013 counts: truncated to one count.
        {"twenty at c, twenty at c+2", 3, 0, {{500000, 20}, {500002, 20}}, 149.0118980232, 0.0002980232, 23.5},
        {"twenty at c, twenty at c+2, bipolar", 3, 1, {{500000, 20}, {500002, 20}}, -4701.9762039536, 0.0005960464, 23.5},
        {"twenty at c, twenty at c+2, 16 bits", 2, 0, {{30000, 20}, {30002, 20}}, 2288.8944699392, 0.0762939392, 15.5},
        // Mean 100.5 and deviation 0.506 both truncate down.
        {"half-count mean", 3, 0, {{100, 20}, {101, 20}}, 0.02980232, 0.0, 24.0},
        // One outlier: deviation 0.158 counts shows as nothing.
        {"sub-count noise, unipolar", 3, 0, {{700000, 39}, {700001, 1}}, 208.61624, 0.0, 24.0},
        {"sub-count noise, bipolar", 3, 1, {{700000, 39}, {700001, 1}}, -4582.76752, 0.0, 24.0},
        // Deviation sqrt(40*10000/39) = 101.27 counts.
        {"noise of a hundred counts", 3, 0, {{1000000, 20}, {1000200, 20}}, 298.05300232, 0.0301003432, 17.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Feeder f(c.wordLength, c.polarity);
        for (const auto& [count, times] : c.readings) f.Feed(count, times);
        EXPECT_NEAR(f.stats.AverageMillivolts, c.averageMillivolts, 1e-9);
        EXPECT_NEAR(f.stats.DeviationMillivolts, c.deviationMillivolts, 1e-9);
        EXPECT_DOUBLE_EQ(f.stats.EffectiveResolution, c.bits);
        // The fortieth reading has already opened the next block: position back at 1 and sum at 0,
        // with the evaluated figures left standing.
        EXPECT_EQ(f.stats.BlockCount, 1);
        EXPECT_EQ(f.stats.CountsMean, 0.0);
    }
}

// Zero counts convert to -5000 mv in bipolar mode, so a deviation truncated to zero would show as
// -5000 if the offset were not added back.
TEST(AccumulateReading, DeviationOfSubCountNoiseShowsZeroInBothPolarities) {
    for (int16_t polarity : {0, 1}) {
        Feeder f(3, polarity);
        f.Feed(700000, 39);
        f.Feed(700001);
        EXPECT_NEAR(f.stats.DeviationMillivolts, 0.0, 1e-9) << "polarity " << polarity;
    }
}

// Readings one count either side of the mean give sqrt(40/39), truncated to 1. A 16-bit count
// spans 256 times a 24-bit one: 256 * 0.0002980232 = 0.0762939392.
TEST(AccumulateReading, OneCountOfDeviationIsOneCountsSpan) {
    Feeder uni(3, 0), bi(3, 1), narrow(2, 0);
    for (Feeder* f : {&uni, &bi, &narrow}) {
        f->Feed(20000, 20);
        f->Feed(20002, 20);
    }
    EXPECT_NEAR(uni.stats.DeviationMillivolts, 0.0002980232, 1e-12);
    EXPECT_NEAR(bi.stats.DeviationMillivolts, 0.0005960464, 1e-9);
    EXPECT_NEAR(narrow.stats.DeviationMillivolts, 0.0762939392, 1e-9);
}

// Records what the statistics hand to the conversion.
std::vector<std::vector<int32_t>> converted;
// Returning 0.0 whatever the input leaves visible just what the statistics add to a converted
// value themselves.
double RecordingConverter(int32_t counts, int32_t wordLength, int32_t polarity) {
    converted.push_back({counts, wordLength, polarity});
    return 0.0;
}

TEST(AccumulateReading, ConvertsTruncatedMeanAndDeviationWithTheBlocksSettings) {
    // The list outlives a single test run, so a repeated run would otherwise start with old
    // entries.
    converted.clear();
    Statistics stats;
    DeviceBlock block{};
    block.WordLength = 2;
    block.Polarity = 1;
    // Twenty at 10, twenty at 15: mean 12.5, deviation 2.53 counts.
    for (int i = 0; i < 40; ++i) {
        block.Counts = i < 20 ? 10 : 15;
        AccumulateReading(stats, block, RecordingConverter);
    }
    // Forty readings cause two conversions, mean first and then deviation; none happens while the
    // block fills. The assertion also guards the indexing below.
    ASSERT_EQ(converted.size(), 2u);
    EXPECT_EQ(converted[0], (std::vector<int32_t>{12, 2, 1}));
    EXPECT_EQ(converted[1], (std::vector<int32_t>{2, 2, 1}));
    EXPECT_DOUBLE_EQ(stats.DeviationMillivolts, 5000.0);  // the bipolar offset added back
}

TEST(AccumulateReading, KeepsTheLastBlocksFiguresUntilTheNextBlockIsFull) {
    Feeder f(3, 0);
    f.Feed(1000, 39);
    // BlockCount is the position of the next reading, hence 40 after 39 of them, and CountsMean
    // holds the running sum until the block is evaluated.
    EXPECT_EQ(f.stats.BlockCount, 40);
    EXPECT_EQ(f.stats.CountsMean, 39 * 1000.0);
    EXPECT_EQ(f.stats.AverageMillivolts, 0.0);
    EXPECT_EQ(f.stats.EffectiveResolution, 0.0);
    f.Feed(1000);
    EXPECT_DOUBLE_EQ(f.stats.AverageMillivolts, 0.2980232);

    // The second block starts from scratch: its mean is not mixed with the first.
    f.Feed(3000, 39);
    EXPECT_DOUBLE_EQ(f.stats.AverageMillivolts, 0.2980232);
    EXPECT_DOUBLE_EQ(f.stats.EffectiveResolution, 24.0);
    f.Feed(3000);
    EXPECT_DOUBLE_EQ(f.stats.AverageMillivolts, 0.8940696);
    EXPECT_DOUBLE_EQ(f.stats.DeviationMillivolts, 0.0);
}

TEST(AccumulateReading, ABlockCountOutOfRangeStartsANewBlock) {
    Feeder f(3, 0);
    // Positions run from 1 to 40. At 41 the old sum of 99 is dropped and the reading counts as the
    // first, leaving position 2 and sum 5.
    f.stats.BlockCount = 41;
    f.stats.CountsMean = 99.0;
    f.Feed(5);
    EXPECT_EQ(f.stats.BlockCount, 2);
    EXPECT_EQ(f.stats.CountsMean, 5.0);
}

// The start values are -12000 for the maximum and 12000 for the minimum, so a first reading
// between them replaces both. A maximum starting at 0 would hide the -5000 case.
TEST(Extremes, FirstReadingReplacesBothStartValues) {
    Statistics stats;
    UpdateExtremes(stats, 4999.9);
    EXPECT_EQ(stats.MaximumMillivolts, 4999.9);
    EXPECT_EQ(stats.MinimumMillivolts, 4999.9);
    Statistics bipolar;
    UpdateExtremes(bipolar, -5000.0);
    EXPECT_EQ(bipolar.MaximumMillivolts, -5000.0);
    EXPECT_EQ(bipolar.MinimumMillivolts, -5000.0);
}

TEST(Extremes, TrackLargestAndSmallestUntilReset) {
    Statistics stats;
    for (double mv : {10.0, -3.0, 7.5, 12.25, 0.0}) UpdateExtremes(stats, mv);
    EXPECT_EQ(stats.MaximumMillivolts, 12.25);
    EXPECT_EQ(stats.MinimumMillivolts, -3.0);
    ResetExtremes(stats);
    EXPECT_EQ(stats.MaximumMillivolts, -12000.0);
    EXPECT_EQ(stats.MinimumMillivolts, 12000.0);
    UpdateExtremes(stats, 1.0);
    EXPECT_EQ(stats.MaximumMillivolts, 1.0);
    EXPECT_EQ(stats.MinimumMillivolts, 1.0);
}

TEST(ResetStatisticsBlock, ClearsTheBlockFiguresButNotTheExtremes) {
    Feeder f(3, 0);
    f.Feed(1000, 20);
    f.Feed(1002, 20);
    // Leaves a partial block for the reset to drop. If these three stayed, the next evaluation
    // would come three readings early with the 7s mixed in.
    f.Feed(7, 3);
    UpdateExtremes(f.stats, 3.0);
    ResetStatisticsBlock(f.stats);
    EXPECT_EQ(f.stats.BlockCount, 1);
    EXPECT_EQ(f.stats.CountsMean, 0.0);
    EXPECT_EQ(f.stats.AverageMillivolts, 0.0);
    EXPECT_EQ(f.stats.DeviationMillivolts, 0.0);
    EXPECT_EQ(f.stats.EffectiveResolution, 0.0);
    EXPECT_EQ(f.stats.MaximumMillivolts, 3.0);
    EXPECT_EQ(f.stats.MinimumMillivolts, 3.0);
    // The block after a reset holds only the readings since.
    f.Feed(2000, 40);
    EXPECT_DOUBLE_EQ(f.stats.AverageMillivolts, 0.5960464);
    EXPECT_DOUBLE_EQ(f.stats.EffectiveResolution, 24.0);
}

TEST(ShowStatistics, PrintsTheSixFiguresAtTheirPlaces) {
    MemoryConsole console;
    // Fills the row between the average and the deviation beforehand, so that a stray write there
    // would show.
    console.PrintAt(40, 18, "%s", std::string(40, 'x').c_str());
    Statistics stats;
    stats.MaximumMillivolts = 1234.5678;
    stats.MinimumMillivolts = -0.25;
    stats.AverageMillivolts = 617.0004;
    stats.DeviationMillivolts = 0.000298;
    stats.EffectiveResolution = 23.5;
    ShowStatistics(stats, console);
    EXPECT_TRUE(ShowsAt(console, 40, 14, "Maximum      1234.568 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 15, "Minimum        -0.250 mv       "));
    // Taken from the unrounded extremes: 1234.5678 + 0.25 = 1234.8178.
    EXPECT_TRUE(ShowsAt(console, 40, 16, "Delta        1234.818 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 17, "Average       617.000 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 18, std::string(40, 'x')));  // row 18 is not written
    EXPECT_TRUE(ShowsAt(console, 40, 19, "Standard deviation      0.000 mv    "));
    EXPECT_TRUE(ShowsAt(console, 40, 20, "Effective Resolution   23.5   bits"));
}

TEST(ShowStatistics, DeltaIsNeverNegative) {
    MemoryConsole console;
    Statistics stats;  // start values: maximum below minimum
    ShowStatistics(stats, console);
    // With ten characters this figure is one wider than the nine-character field, so its unit
    // stands one column further right than in the rows below.
    EXPECT_TRUE(ShowsAt(console, 40, 14, "Maximum     -12000.000 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 15, "Minimum     12000.000 mv       "));
    // Maximum less minimum is -24000 here; the size is printed without the sign.
    EXPECT_TRUE(ShowsAt(console, 40, 16, "Delta       24000.000 mv       "));
}

}  // namespace
}  // namespace z90
