/*
 * Runs PolledMode against the scripted device and an in-memory console, then checks three things:
 * the calls the unit received, the text at fixed screen cells, and the state left in Program. Keys
 * are queued before the run, some held back for a number of key polls so that conversions happen
 * first. The device is shared state that is reset for each test and between the cases of a loop.
 * Program and the console live for the whole test, so settings, statistics and the reading row
 * carry over from one run to the next unless a case sets them again. The last test draws the menu
 * without the mode.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_device.h"
#include "memory_console.h"
#include "polled.h"
#include "program.h"
#include "screen_text.h"

namespace z90 {
namespace {

using Names = std::vector<std::string>;

// Names of the calls from `from` on, without the conversions.
Names CallNames(size_t from = 0) {
    Names names;
    for (size_t i = from; i < fake::device.calls.size(); ++i)
        if (fake::device.calls[i].name != "GetConversion") names.push_back(fake::device.calls[i].name);
    return names;
}

// The entry's calls: sign-on, handle, calibration, version, averaging,
// channel code, filter settling.
constexpr size_t kEntryCalls = 7;

// PolledMode runs to its end inside the test's own call, so nothing can be typed while it runs:
// each key it will need has to be queued first.
class PolledTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake::Reset(&console);
        // Tests that set nothing themselves rely on these values: Filter 1 is shown as 40 hz,
        // WordLength 3 as 24 bits, Polarity 0 as Unipolar, and the O and F keys are expected to
        // work on channel 2.
        DeviceBlock& b = program.block;
        b.Channel = 2;
        b.SubChannel = 3;
        b.RemoteAveraging = 16;
        b.Filter = 1;
        b.Gain = 8;
        b.SampleRate = 100.0f;
        b.WordLength = 3;
        b.Polarity = 0;
        b.StandBy = 0;
    }

    fake::Device& device() { return fake::device; }
    DeviceBlock& block() { return program.block; }

    // Runs the mode with the keys queued; they must end it (Esc, a sleep,
    // or a failure's key).
    void Run() { PolledMode(program); }
    // Keys typed at once, then Esc.
    void RunKeys(const std::string& keys) {
        // No key is held back, so the mode finds one at each poll and reaches Esc without a
        // conversion. An entry among the keys must be complete, or it would swallow the Esc.
        console.AddKeys(keys);
        console.AddKey(kEsc);
        Run();
    }
    // Esc after `readings` readings.
    void RunReadings(int readings) {
        // The mode polls once before each conversion, so holding Esc back for that many polls lets
        // as many conversions through. With local averaging these are conversions, not displayed
        // rows.
        console.AddKey(kEsc, readings);
        Run();
    }
    // Calls after the entry's, without conversions.
    Names KeyCalls() const { return CallNames(kEntryCalls); }
    int Readings() const { return fake::device.Count("GetConversion"); }

    // Must be declared before program, which is constructed with it; members are initialised in
    // order of declaration.
    MemoryConsole console;
    Program program{console, fake::Bindings()};
};

// ---- Entering the mode ----------------------------------------------------

TEST_F(PolledTest, SignsOnCalibratesAndDrawsTheMenu) {
    // Set beforehand so that the zero found in the sign-on's block below can only come from the
    // mode clearing it.
    block().Asleep = 1;
    RunKeys("");
    EXPECT_EQ(CallNames(), (Names{"SignOn", "GetComHandle", "SysCal", "GetVer", "RemoteAvg",
                                        "SetChanCode", "FilterDelay"}));
    const auto& calls = device().calls;
    // The log holds the block as it was on entry to SignOn, so the flag was cleared before the
    // call and not after it.
    EXPECT_EQ(calls[0].block.Asleep, 0);
    EXPECT_NE(calls[0].screen.find("                             Signing on..."), std::string::npos);
    EXPECT_NE(calls[2].screen.find("                   Performing system calibration..."), std::string::npos);
    EXPECT_EQ(calls[6].argument, 1);  // FilterDelay with Filter
    // 7 is the fake's default comHandle, so the value came through GetComHandle.
    EXPECT_EQ(program.SavedPortHandle, 7);
    EXPECT_EQ(Readings(), 0);
    EXPECT_EQ(console.clears, 2);
}

TEST_F(PolledTest, MenuShowsEverySettingAtItsPlace) {
    block().Polarity = 1;
    // Shows the rounding to one decimal: the menu is expected to read 100.2.
    block().SampleRate = 100.16026f;
    RunKeys("");
    const struct {
        int column, row;
        const char* text;
    } texts[] = {
        {10, 1, "POLLED  MENU   Orvane Labs Model Z90   Version=105"},
        {5, 3, "C) A/D input Channel    2"},
        {5, 4, "E) External sub-channel 3 "},
        {5, 5, "A) remote Averaging     16"},
        {5, 6, "L) Local averaging      1        "},
        {5, 7, "T) filTer              40 hz "},
        {5, 8, "G) Gain factor          8"},
        {5, 9, "R) sample Rate        100.2"},
        {5, 10, "B) out of standBy mode"},
        {43, 3, "D) Digital inputs "},
        {43, 4, "U) digital oUtput   "},
        {43, 5, "K) checKsum                 "},
        {43, 6, "S) System calibration"},
        {43, 7, "O) Offset calibration"},
        {43, 8, "W) Word length      24 bits"},
        {43, 9, "P) Polarity         Bipolar"},
        {43, 10, "Z) sleep"},
        {6, 12, "Counts      Millivolts"},
        {1, 24, " Press ESC for menu or space to reset max/min                       "},
    };
    // Columns and rows count from 1. Trailing blanks in a text are checked as well, since they are
    // what wipes a longer value drawn earlier.
    for (const auto& t : texts) EXPECT_TRUE(ShowsAt(console, t.column, t.row, t.text));
    // No optional display after the entry's key "4".
    EXPECT_TRUE(ShowsAt(console, 61, 2, std::string(20, ' ')));
    // 61 plus 20 cells and 63 plus 18 cells both end at column 80, so the checks reach the right
    // edge of the screen.
    EXPECT_TRUE(ShowsAt(console, 61, 3, std::string(20, ' ')));
    EXPECT_TRUE(ShowsAt(console, 63, 4, std::string(18, ' ')));
}

TEST_F(PolledTest, FailedSignOnShowsItsMessageAndReturnsAfterOneKey) {
    device().signOnResult = 0;
    // A handle other than ADQ32_NO_PORT, so that the last check proves the mode replaced it.
    program.SavedPortHandle = 5;
    // The only key queued: waiting for a second one would throw KeysExhausted and fail the test.
    console.AddKey('x');
    Run();
    EXPECT_TRUE(ShowsAt(console, 16, 14, "unable to sign on.  Press any key to continue"));
    EXPECT_EQ(CallNames(), (Names{"SignOn"}));
    // The handle saved before named the port that the sign-on closed.
    EXPECT_EQ(program.SavedPortHandle, ADQ32_NO_PORT);
}

// ---- Readings -------------------------------------------------------------

TEST_F(PolledTest, ReadingsFillRowsFourteenToTwentyTwoWithStatisticsAfterTheNinth) {
    // One count is about 0.0003 mV, so eight steps are needed to move the shown value from 298.023
    // to 298.026.
    for (int i = 0; i < 10; ++i) device().counts.push_back(1000000 + i);
    console.AddKey(kEsc, 8);
    Run();
    EXPECT_TRUE(ShowsAt(console, 1, 14, "     1000000       298.023"));
    EXPECT_TRUE(ShowsAt(console, 1, 21, "     1000007       298.025"));
    EXPECT_TRUE(ShowsAt(console, 1, 22, std::string(40, ' ')));
    EXPECT_TRUE(ShowsAt(console, 40, 14, std::string(40, ' '))) << "no statistics before the ninth";

    // Gives a new device but leaves program alone, so the second visit goes on at row 22 with the
    // extremes of the first eight readings.
    fake::Reset(&console);
    for (int i = 0; i < 10; ++i) device().counts.push_back(1000008 + i);
    RunReadings(1);  // the ninth
    EXPECT_TRUE(ShowsAt(console, 1, 22, "     1000008       298.026"));
    EXPECT_TRUE(ShowsAt(console, 40, 14, "Maximum       298.026 mv       "));
    // The only reading of this visit is 298.026 mV, so the minimum must have been kept from the
    // first visit.
    EXPECT_TRUE(ShowsAt(console, 40, 15, "Minimum       298.023 mv       "));
    // Taken from the unrounded extremes: 8 counts are 0.00238 mV, shown as 0.002, while the two
    // rounded values above would differ by 0.003.
    EXPECT_TRUE(ShowsAt(console, 40, 16, "Delta           0.002 mv       "));
    // Average, deviation and resolution stay at zero because their block of forty readings is not
    // full after nine.
    EXPECT_TRUE(ShowsAt(console, 40, 17, "Average         0.000 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 19, "Standard deviation      0.000 mv    "));
    EXPECT_TRUE(ShowsAt(console, 40, 20, "Effective Resolution    0.0   bits"));
    // The ninth reading wraps the row from 22 back to 14, and the cursor is left there as well.
    EXPECT_EQ(program.ReadingRow, 14);
    EXPECT_EQ(console.CursorRow(), 14);
    EXPECT_EQ(console.CursorColumn(), 1);
}

TEST_F(PolledTest, TheTenthReadingGoesToRowFourteenAgain) {
    // Each reading has its own count, so a row tells which reading wrote it: row 14 must hold the
    // tenth, while row 15 still holds the second.
    for (int i = 1; i <= 10; ++i) device().counts.push_back(i * 100000);
    RunReadings(10);
    EXPECT_TRUE(ShowsAt(console, 1, 14, "     1000000       298.023"));
    EXPECT_TRUE(ShowsAt(console, 1, 15, "      200000        59.605"));
    EXPECT_TRUE(ShowsAt(console, 1, 22, "      900000       268.221"));
    EXPECT_EQ(program.ReadingRow, 15);
}

TEST_F(PolledTest, ReadingRowCarriesOverToTheNextVisit) {
    RunReadings(4);
    // Four readings starting at row 14 fill rows 14 to 17, which leaves 18 as the next.
    EXPECT_EQ(program.ReadingRow, 18);
    fake::Reset(&console);
    device().lastCount = 4242;
    RunReadings(1);
    EXPECT_TRUE(ShowsAt(console, 1, 18, "        4242         1.264"));
    // The first visit wrote here on the same console, so a blank row shows that entering the mode
    // wiped the old readings.
    EXPECT_TRUE(ShowsAt(console, 1, 14, std::string(26, ' ')));
}

TEST_F(PolledTest, LocalAveragingAveragesMillivoltsAndTruncatesCounts) {
    block().WordLength = 2;
    program.LocalAverageCount = 3;
    // The sum is 3002 and the mean 1000.667, a value that truncating and rounding would turn into
    // different counts.
    device().counts = {1000, 1000, 1002};
    RunReadings(3);  // the mode looks for a key before each of the three conversions
    EXPECT_EQ(Readings(), 3);
    // 1000.67 counts: 76.345 mV, the counts truncated to 1000.
    EXPECT_TRUE(ShowsAt(console, 1, 14, "        1000        76.345"));
    EXPECT_EQ(block().Counts, 1000);
    // The millivolts are averaged on their own. Converting the truncated count instead would give
    // 1000 * 0.0762939 = 76.294, not 76.345.
    EXPECT_NEAR(block().Millivolts, 76.3448018261333, 1e-9);
}

TEST_F(PolledTest, LocalAveragingOfManyFullScaleReadingsDoesNotOverflow) {
    // 200 readings of 16777215 add up to 3355443000, above the 2147483647 that a signed 32-bit sum
    // can hold.
    program.LocalAverageCount = 200;
    device().lastCount = 16777215;
    RunReadings(200);
    EXPECT_EQ(block().Counts, 16777215);
    EXPECT_TRUE(ShowsAt(console, 1, 14, "    16777215      4999.999"));
}

// Covers a key that arrives inside an average: the readings taken so far are thrown away, and the
// key is handled at once, not after the remaining 990 conversions.
TEST_F(PolledTest, AKeyDuringALongLocalAverageAbandonsItAndIsActedOn) {
    struct Case {
        int key;
        Names calls;         // after the entry's, without conversions
        int16_t filterAfter;  // "T" steps it from 1
    };
    const Case cases[] = {
        {'T', {"SetFilter"}, 2},
        {'t', {"SetFilter"}, 2},
        {kEsc, {}, 1},  // ends the mode at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        fake::Reset(&console);
        // A row other than the first, so that the check below can tell an unmoved row from one
        // that was set back to 14.
        program.ReadingRow = 16;
        program.stats = Statistics{};
        block().Filter = 1;
        program.LocalAverageCount = 1000;
        console.AddKey(c.key, 10);  // comes during the tenth conversion
        console.AddKey(kEsc);
        Run();
        EXPECT_EQ(Readings(), 10);
        EXPECT_EQ(KeyCalls(), c.calls);
        EXPECT_EQ(block().Filter, c.filterAfter);
        // Nothing was shown or counted for the partial average.
        EXPECT_TRUE(ShowsAt(console, 1, 16, std::string(26, ' ')));
        EXPECT_EQ(program.ReadingRow, 16);
        // BlockCount starts at 1, not 0, so 1 means that no reading was counted.
        EXPECT_EQ(program.stats.BlockCount, 1);
        // The maximum that a fresh Statistics starts with; one counted reading would have raised
        // it.
        EXPECT_EQ(program.stats.MaximumMillivolts, -12000.0);
    }
}

TEST_F(PolledTest, StatisticsOfAFullBlockAppearWithTheNinthReadingAfterIt) {
    device().lastCount = 2000000;  // 596.0464 mV
    // The block of forty closes at reading 40, but the figures are written only with a reading in
    // the last row. Rows fill nine at a time, so that is reading 45.
    RunReadings(45);
    EXPECT_TRUE(ShowsAt(console, 40, 17, "Average       596.046 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 19, "Standard deviation      0.000 mv    "));
    EXPECT_TRUE(ShowsAt(console, 40, 20, "Effective Resolution   24.0   bits"));
}

// The code is printed in upper-case hex without leading zeros, with seven blanks on either side:
// 256 becomes 100.
struct FailureCase {
    int32_t errorCode;
    const char* shown;
};

TEST_F(PolledTest, FailedConversionShowsTheCodeInHexAndReturnsAfterOneKey) {
    for (const FailureCase& c : {FailureCase{0x8F, "       8F       "}, FailureCase{256, "       100       "},
                                 FailureCase{1, "       1       "}}) {
        SCOPED_TRACE(c.shown);
        fake::Reset(&console);
        // Row and statistics live in program and would otherwise carry over from the previous
        // case.
        program.ReadingRow = 14;
        program.stats = Statistics{};
        // Counted from 0, so two conversions succeed first. They fill rows 14 and 15 and take
        // BlockCount from 1 to 3; the failed one leaves row 16 blank.
        device().failAt = 2;
        device().failCode = c.errorCode;
        console.AddKey('x', 5);  // taken by the message, whatever polls it waited for
        Run();
        EXPECT_TRUE(ShowsAt(console, 1, 23, "get conversion failed, press any key to continue"));
        EXPECT_TRUE(ShowsAt(console, 1, 24, c.shown));
        EXPECT_TRUE(ShowsAt(console, 1, 15, "     1000000"));
        EXPECT_TRUE(ShowsAt(console, 1, 16, std::string(26, ' ')));
        EXPECT_EQ(program.stats.BlockCount, 3);
        EXPECT_EQ(Readings(), 3);
        EXPECT_EQ(fake::device.Count("CloseDevice"), 0);
    }
}

TEST_F(PolledTest, AFailedConversionDropsTheWholeLocalAverage) {
    program.LocalAverageCount = 4;
    // Conversions 0 to 3 make up the first reading. Number 4 succeeds and 5 fails, so six are
    // asked for, but only one reading is counted and BlockCount ends at 2.
    device().failAt = 5;  // second conversion of the second reading
    device().failCode = 3;
    console.AddKey('x', 100);  // taken by the message, not between conversions
    Run();
    EXPECT_EQ(Readings(), 6);
    EXPECT_EQ(program.stats.BlockCount, 2);
    // Equals 1000000 counts, the fake's default, so the extremes hold the first reading alone.
    EXPECT_DOUBLE_EQ(program.stats.MaximumMillivolts, 298.0232);
}

TEST_F(PolledTest, AVisitEndedByAFailureInTheLastRowStartsAgainAtTheTop) {
    program.ReadingRow = 22;
    device().failAt = 0;
    console.AddKey('x', 1);
    Run();
    // A failed reading still moves the row on, here without the wrap that a completed ninth
    // reading makes. The value 23 lies past the last row, and the next visit has to turn it into
    // 14.
    EXPECT_EQ(program.ReadingRow, 23);
    fake::Reset(&console);
    device().lastCount = 4242;
    RunReadings(1);
    EXPECT_TRUE(ShowsAt(console, 1, 14, "        4242         1.264"));
    EXPECT_EQ(program.ReadingRow, 15);
}

TEST_F(PolledTest, StandbyTakesNoReadingsUntilAKeyAndBResumesThem) {
    // Not held back, so standby begins before the first conversion.
    console.AddKey('B');
    console.AddKey('K', 50);  // the program waits for it without reading
    console.AddKey('B');
    console.AddKey(kEsc, 3);
    Run();
    EXPECT_EQ(KeyCalls(), (Names{"SendADMode", "GetCheckSum", "SendADMode"}));
    // Indexing the raw log works here because no conversion stands between the entry's calls and
    // this one.
    EXPECT_EQ(device().calls[kEntryCalls].block.StandBy, 1);
    // All three readings came after the second "B".
    EXPECT_EQ(Readings(), 3);
    for (size_t i = 0; i < device().calls.size(); ++i) {
        if (device().calls[i].name == "GetConversion") {
            // The three key calls take indexes 7, 8 and 9, so a conversion at 10 or later came
            // after the second B.
            EXPECT_GT(i, kEntryCalls + 2);
        }
    }
    EXPECT_EQ(block().StandBy, 0);
    EXPECT_TRUE(ShowsAt(console, 5, 10, "B) out of standBy mode"));
}

TEST_F(PolledTest, SpaceResetsTheExtremesSoOnlyLaterReadingsCount) {
    // The first nine readings are 596.046 mV. If the space did not reset the extremes, that would
    // remain the maximum.
    for (int i = 0; i < 9; ++i) device().counts.push_back(2000000);
    for (int i = 0; i < 9; ++i) device().counts.push_back(1000000 + i);
    console.AddKey(' ', 9);
    // Nine more readings bring the row back to 22, where the statistics are written again.
    console.AddKey(kEsc, 9);
    Run();
    EXPECT_TRUE(ShowsAt(console, 40, 14, "Maximum       298.026 mv       "));
    EXPECT_TRUE(ShowsAt(console, 40, 15, "Minimum       298.023 mv       "));
}

// ---- Keys that step a setting ---------------------------------------------

// The settings that one key steps or toggles.
enum class Setting { Filter, Gain, WordLength, Polarity, StandBy };

// Get and Set let one table drive settings that live in different fields of the block.
int16_t Get(const DeviceBlock& b, Setting s) {
    switch (s) {
        case Setting::Filter: return b.Filter;
        case Setting::Gain: return b.Gain;
        case Setting::WordLength: return b.WordLength;
        case Setting::Polarity: return b.Polarity;
        case Setting::StandBy: return b.StandBy;
    }
    // Reached only by a value outside the enum; without it the function could end without
    // returning.
    return 0;
}

void Set(DeviceBlock& b, Setting s, int16_t v) {
    switch (s) {
        case Setting::Filter: b.Filter = v; break;
        case Setting::Gain: b.Gain = v; break;
        case Setting::WordLength: b.WordLength = v; break;
        case Setting::Polarity: b.Polarity = v; break;
        case Setting::StandBy: b.StandBy = v; break;
    }
}

TEST_F(PolledTest, SettingKeysStepTheirSettingSendItAndShowIt) {
    struct Case {
        const char* key;
        Setting setting;
        int16_t from, to;
        Names calls;  // the first one carries the new value to the unit
        int column, row;
        const char* shown;
    };
    const Names mode{"SendADMode"};
    // Filter codes run 0, 1, 2 and back to 0. Gain doubles whatever it finds, so 3 becomes 6, and
    // goes from 128 to 1. A polarity change also needs a new calibration, after which the channel
    // code is sent again.
    const Case cases[] = {
        {"T", Setting::Filter, 2, 0, {"SetFilter"}, 5, 7, "T) filTer               4 hz"},
        {"T", Setting::Filter, 0, 1, {"SetFilter"}, 5, 7, "T) filTer              40 hz "},
        {"T", Setting::Filter, 1, 2, {"SetFilter"}, 5, 7, "T) filTer             400 hz "},
        {"t", Setting::Filter, 7, 0, {"SetFilter"}, 5, 7, "T) filTer               4 hz"},  // out of range wraps
        {"g", Setting::Gain, 1, 2, mode, 5, 8, "G) Gain factor          2"},
        {"G", Setting::Gain, 64, 128, mode, 5, 8, "G) Gain factor        128"},
        {"G", Setting::Gain, 128, 1, mode, 5, 8, "G) Gain factor          1"},
        {"G", Setting::Gain, 3, 6, mode, 5, 8, "G) Gain factor          6"},
        {"W", Setting::WordLength, 3, 2, mode, 43, 8, "W) Word length      16 bits"},
        {"w", Setting::WordLength, 2, 3, mode, 43, 8, "W) Word length      24 bits"},
        {"P", Setting::Polarity, 0, 1, {"SendADMode", "SysCal", "SetChanCode"}, 43, 9, "P) Polarity         Bipolar"},
        {"p", Setting::Polarity, 1, 0, {"SendADMode", "SysCal", "SetChanCode"}, 43, 9, "P) Polarity        Unipolar"},
        {"B", Setting::StandBy, 0, 1, mode, 5, 10, "B) in standBy mode    "},
        {"b", Setting::StandBy, 1, 0, mode, 5, 10, "B) out of standBy mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " from " + std::to_string(c.from));
        fake::Reset(&console);
        // Sets the tested field alone; the others keep what earlier cases left, so a case should
        // check nothing but its own setting.
        Set(block(), c.setting, c.from);
        RunKeys(c.key);
        EXPECT_EQ(Get(block(), c.setting), c.to);
        EXPECT_EQ(KeyCalls(), c.calls);
        const fake::Call* sent = fake::device.Last(c.calls.front());
        ASSERT_NE(sent, nullptr);
        // SetFilter receives a plain value and no block, so its recorded block is empty and the
        // argument has to be compared instead.
        EXPECT_EQ(c.setting == Setting::Filter ? sent->argument : Get(sent->block, c.setting), c.to);
        EXPECT_TRUE(ShowsAt(console, c.column, c.row, c.shown));
    }
}

TEST_F(PolledTest, GainStepsThroughAllEightAndBack) {
    block().Gain = 1;
    // Eight presses go once round the eight gains and end on the starting value. The gains are
    // read from the block copies made at each send, so the intermediate steps are visible too.
    RunKeys("GGGGGGGG");
    std::vector<int> gains;
    for (const auto& c : device().calls)
        if (c.name == "SendADMode") gains.push_back(c.block.Gain);
    EXPECT_EQ(gains, (std::vector<int>{2, 4, 8, 16, 32, 64, 128, 1}));
}

TEST_F(PolledTest, OnlyCEGPAndWRestartTheStatisticsBlock) {
    // Each key with the entry it needs.
    const struct {
        const char* keys;
        bool restarts;
    } cases[] = {
        {"C3", true},   {"E4\n", true},  {"G", true},    {"P", true},     {"W", true},
        {"c3", true},   {"T", false},    {"R100\n", false}, {"B", false}, {"A\r", false},
        {"L2\n", false}, {"S", false},   {"O", false},   {"F", false},    {"U5\n", false},
        {"D", false},   {"K", false},    {"X", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        fake::Reset(&console);
        // The reference stays good through the loop because program.stats is assigned in place,
        // not replaced.
        Statistics& s = program.stats;
        s = Statistics{};
        // All values differ from those of a fresh block, so a restart shows in each field. No
        // conversion runs during the keys, so only the key itself can change them.
        s.BlockCount = 7;
        s.CountsMean = 123.0;
        s.AverageMillivolts = 1.5;
        s.DeviationMillivolts = 0.5;
        s.EffectiveResolution = 20.0;
        s.MaximumMillivolts = 10.0;
        s.MinimumMillivolts = -10.0;
        RunKeys(c.keys);
        EXPECT_EQ(s.BlockCount, c.restarts ? 1 : 7);
        EXPECT_EQ(s.CountsMean, c.restarts ? 0.0 : 123.0);
        EXPECT_EQ(s.AverageMillivolts, c.restarts ? 0.0 : 1.5);
        EXPECT_EQ(s.DeviationMillivolts, c.restarts ? 0.0 : 0.5);
        EXPECT_EQ(s.EffectiveResolution, c.restarts ? 0.0 : 20.0);
        // The extremes are not part of the block: they survive even the keys that restart it, and
        // the space key is what resets them.
        EXPECT_EQ(s.MaximumMillivolts, 10.0);
        EXPECT_EQ(s.MinimumMillivolts, -10.0);
    }
}

// ---- Entries --------------------------------------------------------------

TEST_F(PolledTest, CTakesTheFirstDigitZeroToSevenAndWaitsForTheFilter) {
    block().Filter = 2;
    // The characters before the 5 cover three ways to be refused: a digit above 7, a letter, and
    // the slash, which comes just before 0 in ASCII.
    RunKeys("c9x/5");
    EXPECT_EQ(block().Channel, 5);
    EXPECT_EQ(KeyCalls(), (Names{"SetChanCode", "FilterDelay"}));
    EXPECT_EQ(fake::device.Last("SetChanCode")->block.Channel, 5);
    // The delay gets the filter code 2 set above, so the wait depends on the filter in use.
    EXPECT_EQ(fake::device.Last("FilterDelay")->argument, 2);
    EXPECT_NE(fake::device.Last("FilterDelay")->screen.find("                       waiting filter settling time..."),
              std::string::npos);
    EXPECT_TRUE(ShowsAt(console, 5, 3, "C) A/D input Channel    5"));
}

TEST_F(PolledTest, EntryPromptsStandOnTheBottomLine) {
    // Each entry, left waiting for the key or line that never comes.
    const struct {
        const char* keys;
        const char* prompt;
    } cases[] = {
        {"C", "Enter channel "},
        {"C8", "Enter channel 8"},
        {"E", "Enter sub channel "},
        {"L", "Enter local averaging "},
        {"U", "Enter Output Code "},
        {"R", "            Enter sample rate between 10 and 1027  "},
        {"A", "Press + increase, - decrease averaging, Enter to continue     16"},
        {"A+", "Press + increase, - decrease averaging, Enter to continue     32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        fake::Reset(&console);
        // The case with the plus key changes the value in the block, which outlives the run, so
        // each case has to start from 16 again.
        block().RemoteAveraging = 16;
        console.AddKeys(c.keys);
        // The console throws when the mode asks for a key that was not queued. That stops the mode
        // in the middle of the entry, with the prompt still on the screen.
        EXPECT_THROW(Run(), KeysExhausted);
        EXPECT_TRUE(ShowsAt(console, 1, 24, c.prompt));
    }
}

// A refused line makes the entry ask again, so such cases carry a second, valid line whose value
// is expected. Refused are 16, an empty line, 1a and -1. Characters after the second are ignored,
// so 123 gives 12, and a blank as second character ends the number, so "5 x" gives 5.
TEST_F(PolledTest, ESubChannelFromTheFirstTwoCharacters) {
    const struct {
        const char* lines;
        int16_t value;
    } cases[] = {
        {"9\n", 9},   {"12\n", 12},  {"15\n", 15},   {"0\n", 0},      {"16\n3\n", 3},
        {"\n7\n", 7}, {"1a\n2\n", 2}, {"-1\n4\n", 4}, {"123\n", 12},  {"5 x\n", 5},
        // A second character above 127 is a negative byte, below "0": one digit.
        {"1\xe9\n9\n", 1}, {"\xe9\n6\n", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        fake::Reset(&console);
        RunKeys(std::string("E") + c.lines);
        EXPECT_EQ(block().SubChannel, c.value);
        EXPECT_EQ(KeyCalls(), (Names{"SetChanCode", "FilterDelay"}));
        EXPECT_EQ(fake::device.Last("SetChanCode")->block.SubChannel, c.value);
    }
}

TEST_F(PolledTest, SubChannelsBelowTenLeaveNoDigitBehind) {
    block().SubChannel = 12;
    RunKeys("E4\n");
    // Redrawing does not clear the screen, so the blank after the 4 has to overwrite the 2 of the
    // earlier 12.
    EXPECT_TRUE(ShowsAt(console, 5, 4, "E) External sub-channel 4 "));
}

TEST_F(PolledTest, LAsksAgainUntilACountOfAtLeastOne) {
    // Zero, a negative number, text, an empty line and a number above the 16-bit range are each
    // refused before 4 is taken. The run below accepts 32767, the largest signed 16-bit value.
    RunKeys("L0\n-3\nabc\n\n99999\n4\n");
    EXPECT_EQ(program.LocalAverageCount, 4);
    // Local averaging is done by the program, so a new count is not sent to the unit.
    EXPECT_TRUE(KeyCalls().empty());
    EXPECT_TRUE(ShowsAt(console, 5, 6, "L) Local averaging      4        "));
    fake::Reset(&console);
    RunKeys("L32767\n");
    EXPECT_EQ(program.LocalAverageCount, 32767);
}

TEST_F(PolledTest, UAsksAgainUntilAnOutputCodeFrom0To255) {
    RunKeys("U256\n-1\nzz\n255\n");
    EXPECT_EQ(block().DigitalOutput, 255);
    // One call for four lines: the refused codes do not reach the unit.
    EXPECT_EQ(KeyCalls(), (Names{"SetDigOut"}));
    EXPECT_EQ(fake::device.Last("SetDigOut")->argument, 255);
    EXPECT_TRUE(ShowsAt(console, 43, 4, "U) digital oUtput   255  "));
    fake::Reset(&console);
    // Zero is a valid code although the text zz was refused, so unreadable input must not be
    // treated as 0.
    RunKeys("U0\n");
    EXPECT_EQ(fake::device.Last("SetDigOut")->argument, 0);
    EXPECT_TRUE(ShowsAt(console, 43, 4, "U) digital oUtput   0    "));
}

TEST_F(PolledTest, TheOutputValueStaysUntilWrittenAgain) {
    // T makes the mode draw the menu again after the entry, and the value has to survive that
    // redraw.
    RunKeys("U17\nT");
    EXPECT_TRUE(ShowsAt(console, 43, 4, "U) digital oUtput   17  "));
}

TEST_F(PolledTest, RClampsTheSampleRateAndRecalibrates) {
    // Numbers outside 10 to 1027 are moved to the nearer limit, infinity included. Text, an empty
    // line and nan keep the old rate of 100.
    const struct {
        const char* line;
        float rate;
        const char* shown;
    } cases[] = {
        {"5000\n", 1027.0f, "1027.0"}, {"3\n", 10.0f, "  10.0"},   {"-5\n", 10.0f, "  10.0"},
        {"250.5\n", 250.5f, " 250.5"}, {"abc\n", 100.0f, " 100.0"}, {"\n", 100.0f, " 100.0"},
        {"1e9\n", 1027.0f, "1027.0"},  {"nan\n", 100.0f, " 100.0"}, {"inf\n", 1027.0f, "1027.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake::Reset(&console);
        block().SampleRate = 100.0f;
        RunKeys(std::string("r") + c.line);
        // Exact comparison works because all the rates listed can be represented exactly as a
        // float.
        EXPECT_EQ(block().SampleRate, c.rate);
        // The unit is set up and calibrated again even when the line left the rate unchanged.
        EXPECT_EQ(KeyCalls(), (Names{"SendADMode", "SysCal", "SetChanCode"}));
        EXPECT_EQ(fake::device.Last("SendADMode")->block.SampleRate, c.rate);
        EXPECT_TRUE(ShowsAt(console, 5, 9, std::string("R) sample Rate       ") + c.shown));
    }
}

TEST_F(PolledTest, ARemoteAveragingDoublesHalvesAndWraps) {
    // Plus doubles, minus halves and other keys are ignored; Enter and Esc both keep the value
    // reached, so 4 goes to 8, 16 and back to 8. From 1, fifteen doublings reach 32768, which
    // wraps to 1, and a sixteenth gives 2. A starting value outside the range is corrected even if
    // no step is made.
    const struct {
        uint32_t from;
        std::string keys;
        uint32_t to;
    } cases[] = {
        {1, "-\r", 32678},     {16384, "+\r", 1},  {32678, "-\r", 16339}, {4, "++-\x1b", 8},
        {4, "x\r", 4},         {8, "\r", 8},       {0, "\r", 32678},      {40000, "\x1b", 1},
        {1, "+++++++++++++++\r", 1}, {1, "++++++++++++++++\r", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        fake::Reset(&console);
        block().RemoteAveraging = c.from;
        RunKeys("A" + c.keys);
        EXPECT_EQ(block().RemoteAveraging, c.to);
        // The value is sent once, when the entry ends, and not at each step.
        EXPECT_EQ(KeyCalls(), (Names{"RemoteAvg"}));
        EXPECT_EQ(fake::device.Last("RemoteAvg")->block.RemoteAveraging, c.to);
    }
}

TEST_F(PolledTest, ARemoteAveragingThatShrinksLeavesNoDigitsBehind) {
    block().RemoteAveraging = 16384;
    RunKeys("A+\r");
    // The five blanks after the 1 cover the cells where 16384 stood.
    EXPECT_TRUE(ShowsAt(console, 5, 5, "A) remote Averaging     1     "));
}

// ---- Status and calibration keys ----------------------------------------

TEST_F(PolledTest, DShowsTheDigitalInputsInDecimalAndBits) {
    // 165 is 128 + 32 + 4 + 1, so bits 7, 5, 2 and 0 are set, and each digit stands under its bit
    // number in the heading.
    device().digitalInputs = 165;
    RunKeys("D");
    EXPECT_EQ(KeyCalls(), (Names{"GetDigIn"}));
    EXPECT_TRUE(ShowsAt(console, 43, 3, "D) Digital inputs   165"));
    EXPECT_TRUE(ShowsAt(console, 61, 2, "Decimal 76543210"));
    EXPECT_TRUE(ShowsAt(console, 69, 3, "10100101"));

    fake::Reset(&console);
    device().digitalInputs = 5;
    RunKeys("dT");  // the values stay after the next key
    EXPECT_TRUE(ShowsAt(console, 43, 3, "D) Digital inputs   5  "));
    // Leading zeros are kept, so the digits stay under their headings.
    EXPECT_TRUE(ShowsAt(console, 69, 3, "00000101"));
}

TEST_F(PolledTest, KShowsTheChecksumUntilTheNextKey) {
    RunKeys("K");
    EXPECT_EQ(KeyCalls(), (Names{"GetCheckSum"}));
    EXPECT_TRUE(ShowsAt(console, 43, 5, "K) checKsum              OK"));
    fake::Reset(&console);
    device().checksumResult = 0;
    RunKeys("K");
    EXPECT_EQ(program.ChecksumOk, 0);
    EXPECT_TRUE(ShowsAt(console, 43, 5, "K) checKsum          not OK"));
    fake::Reset(&console);
    // The verdict belongs to the K key alone: the redraw after T blanks it.
    RunKeys("KT");
    EXPECT_TRUE(ShowsAt(console, 43, 5, "K) checKsum                 "));
}

TEST_F(PolledTest, SCalibratesAtGainOneThenRedoesTheOffsetAtTheWorkingGain) {
    // A gain other than 1 is needed to see both passes; at gain 1 the sequence is shorter, as the
    // next test shows.
    block().Gain = 8;
    block().Channel = 3;
    RunKeys("S");
    EXPECT_EQ(KeyCalls(), (Names{"SendADMode", "SysCal", "SendADMode", "OffsetCal", "SetChanCode", "FilterDelay"}));
    const auto& c = device().calls;
    // The block copies show the order: gain 1 is sent and calibrated first, then gain 8 is sent
    // and its offset calibrated.
    EXPECT_EQ(c[kEntryCalls + 0].block.Gain, 1);
    EXPECT_EQ(c[kEntryCalls + 1].block.Gain, 1);
    EXPECT_EQ(c[kEntryCalls + 2].block.Gain, 8);
    EXPECT_EQ(c[kEntryCalls + 3].block.Gain, 8);
    // The offset pass runs with channel 7 in the block. The user's channel must be back before the
    // channel code is sent, or readings would go on from the wrong input.
    EXPECT_EQ(c[kEntryCalls + 3].block.Channel, 7);
    EXPECT_EQ(c[kEntryCalls + 4].block.Channel, 3);
    EXPECT_NE(c[kEntryCalls + 1].screen.find("Calibrating..."), std::string::npos);
    EXPECT_EQ(block().Gain, 8);
    EXPECT_EQ(block().Channel, 3);
}

TEST_F(PolledTest, SAtGainOneCalibratesOnce) {
    block().Gain = 1;
    RunKeys("S");
    // With the working gain already at 1, no mode change and no second offset pass are needed.
    EXPECT_EQ(KeyCalls(), (Names{"SysCal", "SetChanCode", "FilterDelay"}));
}

TEST_F(PolledTest, OAndFCalibrateTheCurrentInput) {
    RunKeys("O");
    EXPECT_EQ(KeyCalls(), (Names{"OffsetCal"}));
    // The key keeps the selected channel, unlike S, which switches to channel 7 for its offset
    // pass.
    EXPECT_EQ(fake::device.Last("OffsetCal")->block.Channel, 2);
    const std::string during = fake::device.Last("OffsetCal")->screen;
    // A row takes 81 characters in the screen text, 80 cells and a line end. Row 24 therefore
    // starts at 23 * 81 = 1863, and 30 more lead to column 31.
    EXPECT_EQ(during.substr(23 * 81 + 30, 14), "Calibrating...");
    fake::Reset(&console);
    RunKeys("f");
    EXPECT_EQ(KeyCalls(), (Names{"FullScaleCal"}));
    EXPECT_EQ(fake::device.Last("FullScaleCal")->screen.substr(23 * 81 + 30, 14), "Calibrating...");
}

TEST_F(PolledTest, ZEndsTheModeWhenTheUnitSleeps) {
    console.AddKey('Z');
    Run();  // no Esc needed
    EXPECT_EQ(block().Asleep, 1);
    EXPECT_EQ(KeyCalls(), (Names{"GotoSleep"}));
    // The bottom line would hold the Esc hint if the menu had been drawn once more.
    EXPECT_TRUE(ShowsAt(console, 1, 24, std::string(80, ' '))) << "menu not drawn again";
}

TEST_F(PolledTest, ZGoesOnWhenTheUnitDoesNotSleep) {
    device().sleepResult = 0;
    // Here an Esc is needed, because a refused sleep leaves the mode running.
    RunKeys("Z");
    EXPECT_EQ(block().Asleep, 0);
    EXPECT_TRUE(ShowsAt(console, 1, 24, " Press ESC for menu"));
}

TEST_F(PolledTest, OtherKeysOnlyRedrawTheMenu) {
    RunKeys("X9?");
    EXPECT_TRUE(KeyCalls().empty());
    // The hint is back on the bottom line, so an unknown key leaves no prompt behind.
    EXPECT_TRUE(ShowsAt(console, 1, 24, " Press ESC for menu"));
}

// ---- The menu on its own ------------------------------------------------

TEST(DrawPolledMenu, WritesOverFieldsWithoutClearing) {
    MemoryConsole console;
    // Stands in for a reading in the area below the menu, which a redraw between readings must
    // leave alone.
    console.PrintAt(1, 14, "reading stays");
    DeviceBlock b{};
    b.Filter = 2;
    b.StandBy = 1;
    b.WordLength = 2;
    b.SubChannel = 15;
    // The checksum verdict needs both the last key K and the final argument: 0 gives "not OK". The
    // 12 is the local averaging count.
    DrawPolledMenu(console, b, 'K', 12, 0);
    EXPECT_EQ(console.clears, 0);
    EXPECT_TRUE(ShowsAt(console, 1, 14, "reading stays"));
    EXPECT_TRUE(ShowsAt(console, 5, 4, "E) External sub-channel 15"));
    EXPECT_TRUE(ShowsAt(console, 5, 6, "L) Local averaging      12        "));
    EXPECT_TRUE(ShowsAt(console, 5, 7, "T) filTer             400 hz "));
    EXPECT_TRUE(ShowsAt(console, 5, 10, "B) in standBy mode    "));
    EXPECT_TRUE(ShowsAt(console, 43, 5, "K) checKsum          not OK"));
    EXPECT_TRUE(ShowsAt(console, 43, 8, "W) Word length      16 bits"));
    // Polarity was left at zero by the initialisation of the block, and zero is shown as Unipolar.
    EXPECT_TRUE(ShowsAt(console, 43, 9, "P) Polarity        Unipolar"));
}

}  // namespace
}  // namespace z90
