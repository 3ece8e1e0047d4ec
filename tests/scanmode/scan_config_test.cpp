// The scanning configuration screen and its two entries on the in-memory
// screen, with the fake unit answering CheckScanTime.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "scan_config.h"
#include "scan_fixture.h"

namespace {

using z90::kEsc;

// `n` must not be negative: the cast would turn it into a huge length and the string constructor
// would throw.
std::string B(int n) { return std::string(static_cast<size_t>(n), ' '); }

class ScanConfigTest : public ScanFixture {};

// A code holds FROM in its upper four bits and TO in the lower four, and gives TO - FROM + 1
// points. 0x3C is 3 to 12, ten points; 16 is 1 to 0, none, which marks a skipped channel. The six
// rows add up to 6 + 0 + 10 + 1 + 0 + 1 = 18.
TEST_F(ScanConfigTest, DrawsTheScanListTable) {
    DeviceBlock& b = program.block;
    const int16_t codes[6] = {0x05, 16, 0x3C, 0xFF, 16, 0x00};
    for (int i = 0; i < 6; ++i) b.ScanCodes[i] = codes[i];
    // Keys are queued before the call, because the screen runs until it has read one that ends it.
    console.AddKey(kEsc);

    EXPECT_EQ(z90::ScanConfigScreen(program), 0);

    EXPECT_EQ(console.At(27, 1, 23), "SCANNING  CONFIGURATION");
    EXPECT_EQ(console.At(14, 3, 49), "CHANNEL      EXTERNAL CONTROL CODE      NUMBER OF");
    EXPECT_EQ(console.At(54, 4, 11), "DATA POINTS");
    EXPECT_EQ(console.At(29, 5, 37), "FROM           TO        THIS CHANNEL");
    const char* rows[6][3] = {{" 0", " 5", " 6"},  {" 1", " 0", " 0"}, {" 3", "12", "10"},
                              {"15", "15", " 1"}, {" 1", " 0", " 0"}, {" 0", " 0", " 1"}};
    for (int i = 0; i < 6; ++i) {
        const std::string expected = std::to_string(i) + ")" + B(11) + rows[i][0] + B(12) + rows[i][1] + B(11) + rows[i][2];
        // Reads one column more than the text, so a digit left over behind the points count would
        // be noticed.
        EXPECT_EQ(console.At(17, 7 + 2 * i, static_cast<int>(expected.size()) + 1), expected + " ") << "channel " << i;
    }
    EXPECT_EQ(console.At(17, 19, 38), "6) Scan Interval       2.0000 seconds ");
    EXPECT_EQ(console.At(17, 21, 31), "7) Scan type: Normal           ");
    EXPECT_EQ(console.At(11, 23, 26), "  Enter) Perform the scan ");
    EXPECT_EQ(console.At(15, 25, 48), "Esc) To continue       data points per scan  18 ");
    EXPECT_EQ(b.PointsPerScan, 18);
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 0);
}

TEST_F(ScanConfigTest, DrawsTheSingleChannelLayout) {
    DeviceBlock& b = program.block;
    b.ScanType = 0;
    // 3 * 16 + 15 splits into channel 3 and code 15. Drawing the screen also stores the two in
    // Channel and SubChannel, which the last lines check.
    b.SingleChannelCode = 3 * 16 + 15;
    b.ScanCodes[0] = 0x01;
    console.AddKey(kEsc);

    EXPECT_EQ(z90::ScanConfigScreen(program), 0);

    EXPECT_EQ(console.At(18, 7, 37), "3               15                 1 ");
    EXPECT_EQ(console.At(15, 10, 27), "   PRESS 0 - 5 FOR CHANNEL ");
    EXPECT_EQ(console.Row(5), B(80)) << "no FROM/TO heading";
    EXPECT_EQ(console.At(17, 21, 31), "7) Scan type: Single Channel   ");
    EXPECT_EQ(console.At(15, 25, 66), "Esc) To continue" + B(50)) << "no points count for a single channel";
    EXPECT_EQ(b.Channel, 3);
    EXPECT_EQ(b.SubChannel, 15);
}

// Scan type 2 is not allowed with a gain other than 1 and falls back to 0. The change comes after
// the table is drawn but before the type line, so the first drawing mixes both layouts; the "x"
// has no action of its own and only brings about the second drawing.
TEST_F(ScanConfigTest, SelfCalibrationNeedsGainOne) {
    DeviceBlock& b = program.block;
    b.Gain = 2;
    b.ScanType = 2;  // as a configuration file may hold it
    b.ScanCodes[1] = 0x12;
    console.AddKeys("x");
    console.AddKey(kEsc);

    EXPECT_EQ(z90::ScanConfigScreen(program), 0);

    ASSERT_EQ(recorder.screens.size(), 2u);
    const std::string& first = recorder.screens[0];
    EXPECT_EQ(AtOf(first, 29, 5, 4), "FROM") << "the first drawing still shows the table";
    EXPECT_EQ(AtOf(first, 17, 21, 30), "7) Scan type: Single Channel  ");
    EXPECT_EQ(console.At(15, 10, 26), "   PRESS 0 - 5 FOR CHANNEL") << "the next drawing is single channel";
    EXPECT_EQ(b.ScanType, 0);
}

TEST_F(ScanConfigTest, Key7StepsTheScanType) {
    struct Case {
        int16_t gain, before, after;
    };
    // With gain 1 the type runs 0, 1, 2 and back to 0. With any other gain in the list, 2 is left
    // out and 1 goes back to 0. A type outside the range, such as 5 or -1, also lands on 0.
    const Case cases[] = {{1, 0, 1}, {1, 1, 2}, {1, 2, 0}, {1, 5, 0}, {1, -1, 0}, {2, 0, 1}, {2, 1, 0}, {128, 1, 0}};
    for (const Case& c : cases) {
        fake::Reset(&console);
        program.block.Gain = c.gain;
        program.block.ScanType = c.before;
        console.AddKeys("7");
        console.AddKey(kEsc);
        z90::ScanConfigScreen(program);
        EXPECT_EQ(program.block.ScanType, c.after) << "gain " << c.gain << " type " << c.before;
    }
}

TEST_F(ScanConfigTest, ControlCodeEntryAsksUntilEachCodeIsInRange) {
    // 1 then a is 59 and asked again; the end code is asked again without
    // clearing the screen.
    console.AddKeys("1a\n3\n\n20\n12\n");

    EXPECT_EQ(z90::ControlCodeEntry(program, 2), 3 * 16 + 12);

    // One clear for each time the start code is asked, two here; the repeated end prompts add
    // none.
    EXPECT_EQ(console.clears, 2);
    EXPECT_EQ(console.At(4, 23, 66), "Enter an end code smaller than the start code to skip this channel");
    EXPECT_EQ(console.At(1, 12, 21), "Channel number:    2 ");
    EXPECT_EQ(console.At(1, 13, 30), "Enter starting control code  3");
    size_t endPrompts = 0;
    // Stepping `at` by one past each hit keeps the search from finding the same prompt again.
    // Three are expected: the empty line, 20 and 12.
    for (size_t at = 0; (at = recorder.written.find("Enter ending control code  ", at)) != std::string::npos; ++at) ++endPrompts;
    EXPECT_EQ(endPrompts, 3u);
}

TEST_F(ScanConfigTest, ControlCodeEntryAcceptsZeroSemicolonAsEleven) {
    // A character counts as its distance from '0', and ';' lies 11 above it, so "0;" is 0 * 10 +
    // 11 = 11 and within range.
    console.AddKeys("0;\n15\n");
    EXPECT_EQ(z90::ControlCodeEntry(program, 0), 11 * 16 + 15);
    EXPECT_EQ(console.clears, 1);
}

TEST_F(ScanConfigTest, StartAboveEndSkipsTheChannel) {
    DeviceBlock& b = program.block;
    for (auto& w : b.ScanCodes) w = 0;
    // The "2" picks the channel; 9 and 3 are its start and end codes. As 9 is above 3, the channel
    // gets the skip code 16 instead of 9 * 16 + 3. The other five channels hold 0, one point each,
    // which makes 5.
    console.AddKeys("2" "9\n3\n");
    console.AddKey(kEsc);

    z90::ScanConfigScreen(program);

    EXPECT_EQ(b.ScanCodes[2], 16);
    EXPECT_EQ(console.At(17, 11, 43), "2)" + B(11) + " 1" + B(12) + " 0" + B(11) + " 0 ");
    EXPECT_EQ(b.PointsPerScan, 5);
}

TEST_F(ScanConfigTest, SingleChannelCodeEntry) {
    struct Case {
        const char* line;
        int16_t subChannel;
    };
    // The code is reduced by the remainder that keeps the sign.
    const Case cases[] = {{"17", 1}, {"-3", -3}, {" 7", 7}, {"x", 2}, {"", 2}, {"99999999999999999999", 0}, {"-100000", 0}};
    for (const Case& c : cases) {
        fake::Reset(&console);
        DeviceBlock& b = program.block;
        b.ScanType = 0;
        b.SingleChannelCode = 0x12;
        b.ScanCodes[0] = 0;
        console.AddKeys("4");
        console.AddKeys(std::string(c.line) + "\n");
        console.AddKey(kEsc);

        z90::ScanConfigScreen(program);

        ASSERT_GE(recorder.screens.size(), 2u);
        const std::string& entry = recorder.screens[1];
        EXPECT_EQ(AtOf(entry, 10, 12, 20), "Channel number:    4");
        EXPECT_EQ(AtOf(entry, 10, 14, 36), "Enter external control code, 0 - 15 ");
        EXPECT_EQ(b.SingleChannelCode, 4 * 16 + c.subChannel) << c.line;
        // The cases look up screens by index, so the ones recorded so far have to go before the
        // next case.
        recorder.screens.clear();
    }
}

TEST_F(ScanConfigTest, NegativeSingleChannelCodeShowsTheChannelBelow) {
    DeviceBlock& b = program.block;
    b.ScanType = 0;
    b.ScanCodes[0] = 0;
    console.AddKeys("4-3\n");
    console.AddKey(kEsc);

    z90::ScanConfigScreen(program);

    // 64 - 3 is 61, or 3 * 16 + 13, so the negative code borrows from the channel and the screen
    // shows channel 3 with code 13.
    EXPECT_EQ(b.SingleChannelCode, 4 * 16 - 3);
    EXPECT_EQ(console.At(18, 7, 37), "3               13                 1 ");
    EXPECT_EQ(b.Channel, 3);
    EXPECT_EQ(b.SubChannel, 13);
}

TEST_F(ScanConfigTest, EnterWithoutPointsOnlyShowsTheMessage) {
    for (int16_t type : {1, 0}) {
        fake::Reset(&console);
        // Without this the message from the first scan type would still be in the record and
        // satisfy the check for the second.
        recorder.written.clear();
        program.block.ScanType = type;
        // Enter brings up the message, "k" dismisses it and the screen carries on, so an Esc is
        // still needed to leave.
        console.AddKeys("\nk");
        console.AddKey(kEsc);

        EXPECT_EQ(z90::ScanConfigScreen(program), 0);

        EXPECT_TRUE(Wrote("You must enter control codes first, press any key to continue")) << "type " << type;
        EXPECT_EQ(fake::device.Count("CheckScanTime"), 0);
    }
}

// Messages printed where the cursor stands after the bottom row run past
// its end: the screen scrolls up one row and the message reads on whole.
TEST_F(ScanConfigTest, MessagesAfterTheBottomRowScrollTheScreenAndStayWhole) {
    // The bottom row is filled to exactly 80 columns: 14 blanks, 46 characters up to the points
    // count and the first 20 of the message. For a single channel it is 14 + 16 + 50. What is left
    // of the message starts the new row 25.
    struct Case {
        const char* what;
        int16_t scanType;
        int16_t firstWord;  // 16: no points
        std::deque<int16_t> checkResults;
        std::string row24, row25;  // while the key is awaited
    };
    const Case cases[] = {
        {"no points, normal scan", 1, 16, {},
         B(14) + "Esc) To continue       data points per scan  0" + "You must enter contr",
         "ol codes first, press any key to continue"},
        {"no points, single channel", 0, 16, {},
         B(14) + "Esc) To continue" + "You must enter control codes first, press any key ",
         "to continue"},
        {"averaging reduced", 1, 0x01, {2},
         B(14) + "Esc) To continue       data points per scan  2" + "Reduced averaging to",
         " 4- Press any key to continue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Reset(&console);
        recorder.screens.clear();
        program.block.ScanType = c.scanType;
        program.block.ScanCodes[0] = c.firstWord;
        program.block.RemoteAveraging = 8;
        fake::device.checkResults = c.checkResults;
        console.AddKeys("\nk");
        console.AddKey(kEsc);
        z90::ScanConfigScreen(program);
        ASSERT_GE(recorder.screens.size(), 2u);
        const std::string& shown = recorder.screens[1];
        // The Enter line is drawn on row 23 and the row below it is blank; finding them on 22 and
        // 23 shows a scroll of exactly one row.
        EXPECT_EQ(RowOf(shown, 22), B(10) + "  Enter) Perform the scan" + B(45)) << shown;
        EXPECT_EQ(RowOf(shown, 23), B(80)) << shown;
        EXPECT_EQ(RowOf(shown, 24), c.row24) << shown;
        EXPECT_EQ(RowOf(shown, 25), c.row25 + B(80 - static_cast<int>(c.row25.size()))) << shown;
    }
}

TEST_F(ScanConfigTest, EnterChecksTheScanTime) {
    program.block.ScanCodes[0] = 0x01;
    // No Esc is queued: with points present and the scan time accepted, Enter alone ends the
    // screen and returns 1.
    console.AddKeys("\n");

    EXPECT_EQ(z90::ScanConfigScreen(program), 1);
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 1);
}

TEST_F(ScanConfigTest, EnterShowsReducedAveraging) {
    program.block.ScanCodes[0] = 0x01;
    program.block.RemoteAveraging = 8;
    // A CheckScanTime result of 2 means the scan fits only with less averaging. The 8 set above is
    // then shown as 4, and the screen still returns 1 after the key.
    fake::device.checkResults = {2};
    console.AddKeys("\nk");

    EXPECT_EQ(z90::ScanConfigScreen(program), 1);

    EXPECT_TRUE(Wrote("Reduced averaging to 4- Press any key to continue"));
    EXPECT_EQ(recorder.screens.size(), 2u) << "waits for a key";
}

TEST_F(ScanConfigTest, EnterOutOfLimitsAsksForAnInterval) {
    program.block.ScanCodes[0] = 0x01;
    // The 0 answers the check made by Enter and leads to the message. The scan time entry then
    // uses the two 1s, one before its prompt and one for the 3 that was typed, which makes three
    // calls.
    fake::device.checkResults = {0, 1, 1};
    console.AddKeys("\nk3\n");

    EXPECT_EQ(z90::ScanConfigScreen(program), 1);

    ASSERT_GE(recorder.screens.size(), 2u);
    EXPECT_EQ(AtOf(recorder.screens[1], 10, 15, 50), "Scan time out of limits, press any key to continue");
    EXPECT_EQ(static_cast<double>(program.block.ScanInterval), 3.0);
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 3);
}

TEST_F(ScanConfigTest, EscReturnsWithoutCheckingTheScanTime) {
    program.block.ScanCodes[0] = 0x01;
    console.AddKey(kEsc);
    EXPECT_EQ(z90::ScanConfigScreen(program), 0);
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 0);
}

TEST_F(ScanConfigTest, Key6RunsTheScanTimeEntry) {
    program.block.ScanCodes[0] = 0x01;
    console.AddKeys("6" "7.5\n");
    console.AddKey(kEsc);

    EXPECT_EQ(z90::ScanConfigScreen(program), 0);

    EXPECT_EQ(static_cast<double>(program.block.ScanInterval), 7.5);
    EXPECT_EQ(console.At(17, 19, 37), "6) Scan Interval       7.5000 seconds");
}

TEST_F(ScanConfigTest, ScanTimeEntryShowsTheLimitsAndReadsTheInterval) {
    struct Case {
        const char* line;
        double interval;
    };
    // Anything that is not a finite number leaves the interval as it was.
    const Case cases[] = {{"3.5", 3.5}, {"  0.25s", 0.25}, {"abc", 2.0}, {"", 2.0},
                          {"inf", 2.0}, {"nan", 2.0},      {"1e400", 2.0}, {"-1", -1.0}};
    for (const Case& c : cases) {
        fake::Reset(&console);
        program.block.ScanInterval = 2.0;
        // The entry needs at least one point; with none it stops at a message before showing the
        // limits.
        program.block.PointsPerScan = 6;
        console.AddKeys(std::string(c.line) + "\n");

        EXPECT_EQ(z90::ScanTimeEntry(program), 1);

        EXPECT_EQ(console.At(10, 10, 53), "Enter scan time     1.9840  -    4232.9999  seconds  ");
        EXPECT_EQ(static_cast<double>(program.block.ScanInterval), c.interval) << '"' << c.line << '"';
        EXPECT_EQ(fake::device.Count("CheckScanTime"), 2);
    }
}

TEST_F(ScanConfigTest, ScanTimeEntryRepeatsUntilTheIntervalFits) {
    program.block.PointsPerScan = 6;
    // Each round checks twice, before the prompt and after the entry. The first round gets 1 and
    // 0, so 0.1 is refused and "k" leads to a second round, where 1 and 1 let 5 through. The
    // screen is cleared once a round.
    fake::device.checkResults = {1, 0, 1, 1};
    console.AddKeys("0.1\nk5\n");

    EXPECT_EQ(z90::ScanTimeEntry(program), 1);

    EXPECT_EQ(console.clears, 2);
    EXPECT_EQ(AtOf(recorder.screens[1], 10, 15, 50), "Scan time out of limits, press any key to continue");
    EXPECT_EQ(console.At(10, 10, 16), "Enter scan time ");
    EXPECT_EQ(static_cast<double>(program.block.ScanInterval), 5.0);
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 4);
}

TEST_F(ScanConfigTest, ScanTimeEntryShowsReducedAveragingBeforeAndAfter) {
    program.block.PointsPerScan = 6;
    program.block.RemoteAveraging = 16;
    // Both checks reduce the averaging, first from 16 to 8 and then from 8 to 4. Each message
    // waits for its own key, hence a "k" on either side of the 9.
    fake::device.checkResults = {2, 2};
    console.AddKeys("k9\nk");

    EXPECT_EQ(z90::ScanTimeEntry(program), 1);

    EXPECT_TRUE(Wrote("Reduced averaging to 8- Press any key to continue"));
    EXPECT_TRUE(Wrote("Reduced averaging to 4- Press any key to continue"));
    EXPECT_EQ(static_cast<double>(program.block.ScanInterval), 9.0);
}

TEST_F(ScanConfigTest, ScanTimeEntryWithoutPoints) {
    program.block.PointsPerScan = 0;
    console.AddKeys("k");

    // Returns 0 before any check, so the caller can tell that no interval was asked for.
    EXPECT_EQ(z90::ScanTimeEntry(program), 0);

    EXPECT_EQ(console.At(1, 1, 61), "You must enter control codes first, press any key to continue");
    EXPECT_EQ(fake::device.Count("CheckScanTime"), 0);
}

}  // namespace
