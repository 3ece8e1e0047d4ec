// Scan runs on the in-memory screen with the fake unit: the grid, the data
// file, and every way a run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data_file.h"
#include "scan_fixture.h"
#include "scan_run.h"

namespace {

using z90::kEnter;
using z90::kEsc;

// Counts the entries of /proc/self/fd, a Linux directory with one entry per open descriptor.
// Listing it takes a descriptor of its own, which is counted too, so a single result is not exact.
// Compare two results: the extra one is in both and cancels out.
int OpenDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Loads the fake unit with scans and the console with keys before a run. z90::ScanMode then runs
// to its end inside one call, so a test must queue every scan and key first, and afterwards reads
// the results from the fake's call log, the screens and the data file.
class ScanRunTest : public ScanFixture {
protected:
    // One pass: Enter on the configuration screen, the file name, a key once
    // `scans` scans have run (or as the answer to an error's key prompt),
    // then Esc on the configuration screen that follows.
    void ScriptRun(const std::string& fileName, int scans) {
        console.AddKeys("\n");
        console.AddKeys(fileName + "\n");
        console.AddKey('q', scans);
        console.AddKey(kEsc, 1);  // not yet waiting when the run's keys are discarded
    }
    // Queues a scan that succeeds, its readings in the order in which they will be converted. The
    // default end byte 15 is the one the run accepts; a test passes another value to provoke the
    // end framing message.
    void AddScan(std::vector<double> millivolts, int32_t endByte = 15) {
        fake::device.scans.push_back({true, 0, std::move(millivolts), endByte});
    }
    void AddFailedScan(int32_t error) { fake::device.scans.push_back({false, error, {}, 15}); }
    // Gives three points. A list entry holds its first code in the high four bits and its last in
    // the low four, so it counts low - high + 1 points: 0x01 gives 2 and 0x55 gives 1. The other
    // channels keep the fixture's 16 (0x10), which gives 0 - 1 + 1 = 0 points.
    void UseThreePointList() {
        program.block.ScanCodes[0] = 0x01;  // channel 0, codes 0 and 1
        program.block.ScanCodes[1] = 0x55;  // channel 1, code 5
    }
    // The screen while the unit was being stopped.
    static std::string AtStop() {
        // The configuration screen is drawn over the run's screen once the unit is stopped, so the
        // last scan and any error message have to be read from this capture. If the unit was never
        // stopped the result is empty, and AtOf then throws for every row below the first.
        const fake::Call* stop = fake::device.Last("StopScanning");
        return stop ? stop->screen : std::string();
    }
};

TEST(DataField, FormatsEachReading) {
    struct Case {
        double millivolts;
        const char* field;
    };
    // A field is the value with three decimals, right-aligned in nine columns, then two blanks: 11
    // characters. 4999.9996 rounds up to 5000.000, and -0.0001 keeps its sign as -0.000. A value
    // that needs more than nine columns widens the field instead of being cut, as 123456.789 does.
    const Case cases[] = {{1.5, "    1.500  "},      {-2.25, "   -2.250  "},      {1000.0, " 1000.000  "},
                          {0.0, "    0.000  "},      {-5000.0, "-5000.000  "},    {4999.9996, " 5000.000  "},
                          {123456.789, "123456.789  "}, {-0.0001, "   -0.000  "}};
    for (const Case& c : cases) {
        std::string line;
        z90::AppendDataField(line, c.millivolts);
        EXPECT_EQ(line, c.field) << c.millivolts;
    }
}

TEST_F(ScanRunTest, NormalScanShowsTheGridAndWritesOneLinePerScan) {
    UseThreePointList();
    // Asleep and the saved handle start with values the run has to replace, so the checks for 0
    // and 7 at the end can't pass by accident.
    program.block.Asleep = 1;
    program.SavedPortHandle = 3;
    AddScan({1.5, -2.25, 1000.0});
    AddScan({0.0, 5000.0, -5000.0});
    ScriptRun("run.dat", 2);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("run.dat"),
              "    1.500  " "   -2.250  " " 1000.000  " "\n"
              "    0.000  " " 5000.000  " "-5000.000  " "\n");
    // Three fields of 11 characters put the newline at index 33.
    EXPECT_EQ(ReadFile("run.dat").find('\n'), 33u);

    // These screens are taken as each scan is requested, so screen n shows the results of the
    // scans before it: the first has an empty grid, the second shows scan 1. The last scan can be
    // seen only on the screen at the stop.
    const std::vector<std::string> atScans = fake::device.ScreensAt("GetOneScan");
    ASSERT_EQ(atScans.size(), 2u);
    const std::string& first = atScans[0];
    EXPECT_EQ(RowOf(first, 1), " CC    chan 0      chan 1      chan 2      chan 3      chan 4      chan 5" + std::string(7, ' '));
    for (int k = 0; k < 16; ++k) {
        // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "..." + std::string&&.
        std::string code(1, ' ');
        code += std::to_string(k);
        // Pads the code to the four columns compared, so that code 7 becomes " 7  ". Code k stands
        // on row k + 3, which puts codes 0 to 15 on rows 3 to 18.
        code.resize(4, ' ');
        EXPECT_EQ(AtOf(first, 1, k + 3, 4), code);
    }
    EXPECT_EQ(AtOf(first, 2, 25, 73), "Wait               Press any key to quit    Scan interval      2.000 secs");
    const std::string& second = atScans[1];
    EXPECT_EQ(AtOf(second, 2, 25, 9), "SCAN # 1 ");
    // A reading of channel c and code k starts at column 5 + 12c on row 3 + k. Channel 1, code 5
    // is therefore at column 17, row 8.
    EXPECT_EQ(AtOf(second, 5, 3, 9), "    1.500");
    EXPECT_EQ(AtOf(second, 5, 4, 9), "   -2.250");
    EXPECT_EQ(AtOf(second, 17, 8, 9), " 1000.000");
    EXPECT_EQ(AtOf(AtStop(), 17, 8, 9), "-5000.000");
    EXPECT_EQ(AtOf(AtStop(), 1, 25, 41), "                    Wait                 ");

    // Order matters within a scan: one Gconv for each reading takes it off the front of the
    // buffer, and only then is the end byte in front for RemoveFromBuffer to drop. The next scan
    // needs the buffer empty.
    const std::vector<std::string> expected = {
        "CheckScanTime", "SignOn", "GetComHandle", "SysCal", "RemoteAvg", "StartScanning",
        "GetOneScan", "Gconv", "Gconv", "Gconv", "RemoveFromBuffer",
        "GetOneScan", "Gconv", "Gconv", "Gconv", "RemoveFromBuffer", "StopScanning", "CheckScanTime"};
    // The second CheckScanTime is not called: Esc leaves the screen first.
    EXPECT_EQ(fake::device.Names(),
              std::vector<std::string>(expected.begin(), expected.end() - 1));
    EXPECT_EQ(program.block.Asleep, 0);
    EXPECT_EQ(program.SavedPortHandle, 7);
    EXPECT_EQ(program.block.PointsPerScan, 3);
}

// A self-calibration scan carries two readings, offset and full scale, ahead of those of the list.
// They go first on the line and have their own place on row 23, while the list's readings keep
// their usual grid cells. That makes 2 + 3 = 5 conversions.
TEST_F(ScanRunTest, SelfCalibrationScanWritesTheCalibrationReadingsFirst) {
    UseThreePointList();
    program.block.ScanType = 2;
    AddScan({0.001, 4999.5, 1.5, -2.25, 1000.0});
    ScriptRun("cal.dat", 1);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("cal.dat"), "    0.001  " " 4999.500  " "    1.500  " "   -2.250  " " 1000.000  " "\n");
    EXPECT_EQ(AtOf(AtStop(), 2, 23, 23), "Offset cal        0.001");
    EXPECT_EQ(AtOf(AtStop(), 27, 23, 27), "Full scale cal     4999.500");
    EXPECT_EQ(AtOf(AtStop(), 17, 8, 9), " 1000.000");
    EXPECT_EQ(fake::device.Last("StartScanning")->block.ScanType, 2);
    EXPECT_EQ(fake::device.Count("Gconv"), 5);
}

TEST_F(ScanRunTest, SingleChannelScanShowsEveryReadingInOnePlace) {
    DeviceBlock& b = program.block;
    b.ScanType = 0;
    // 3 * 16 + 15 = 63 splits into channel 3 and subchannel 15, whose grid cell is column 5 + 12 *
    // 3 = 41 on row 3 + 15 = 18. Each new reading overwrites the last one there.
    b.SingleChannelCode = 3 * 16 + 15;
    b.ScanCodes[0] = 0x00;
    AddScan({1.25});
    AddScan({-7.5});
    AddScan({3.0});
    ScriptRun("one.dat", 3);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("one.dat"), "    1.250  \n   -7.500  \n    3.000  \n");
    const std::vector<std::string> atScans = fake::device.ScreensAt("GetOneScan");
    ASSERT_EQ(atScans.size(), 3u);
    EXPECT_EQ(AtOf(atScans[1], 41, 18, 9), "    1.250");
    EXPECT_EQ(AtOf(atScans[2], 41, 18, 9), "   -7.500");
    EXPECT_EQ(AtOf(AtStop(), 41, 18, 9), "    3.000");
    EXPECT_EQ(fake::device.Count("SetChanCode"), 1);
    EXPECT_EQ(fake::device.Last("SetChanCode")->block.Channel, 3);
    EXPECT_EQ(fake::device.Last("SetChanCode")->block.SubChannel, 15);
    // A single-channel scan has no end byte, so nothing is left to remove after its one
    // conversion.
    EXPECT_EQ(fake::device.Count("RemoveFromBuffer"), 0);
    EXPECT_EQ(fake::device.Count("Gconv"), 3);
}

TEST_F(ScanRunTest, EveryScanErrorShowsItsMessageAndStopsTheUnit) {
    struct Case {
        int32_t error;
        std::string message;
        int promptRow;
    };
    // Code 99 stands for one the program has no text for: the message is empty, but the prompt
    // still appears and the run still ends in the same way.
    const Case cases[] = {{1, "Start scan framing failure", 21},
                          {2, "not enough chars, possible communications error", 20},
                          {3, "buffer overflow", 20},
                          {10, "scan rate too fast for this scan type", 20},
                          {99, "", 20}};
    program.block.ScanCodes[0] = 0x00;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Clears the calls and scans of the case before, so that the counts below belong to this
        // case alone.
        fake::Reset(&console);
        const std::string name = "err" + std::to_string(c.error) + ".dat";
        AddScan({1.0});
        AddFailedScan(c.error);
        ScriptRun(name, 100);
        // Taken before the run and compared after it, so a data file left open on an error path
        // shows up as one descriptor more.
        const int descriptors = OpenDescriptors();

        z90::ScanMode(program);

        // The message is drawn with a blank on either side, hence its length plus two. For the
        // empty message this compares two blanks.
        EXPECT_EQ(AtOf(AtStop(), 1, 19, 1 + static_cast<int>(c.message.size()) + 1), " " + c.message + " ");
        EXPECT_EQ(AtOf(AtStop(), 1, c.promptRow, 27), " press any key to continue ");
        EXPECT_EQ(AtOf(AtStop(), 1, 25, 41), "                    Wait                 ");
        EXPECT_EQ(ReadFile(name), "    1.000  \n") << "the good scan only";
        EXPECT_EQ(fake::device.Count("GetOneScan"), 2);
        EXPECT_EQ(fake::device.Count("StopScanning"), 1);
        EXPECT_EQ(OpenDescriptors(), descriptors) << "the data file is closed";
        EXPECT_EQ(console.At(27, 1, 23), "SCANNING  CONFIGURATION");
    }
}

TEST_F(ScanRunTest, WrongEndByteIsShownAfterTheLineWasWritten) {
    UseThreePointList();
    // The end byte is looked at only after the readings were converted, shown and written, so a
    // wrong one (17) can't keep this scan's line out of the file. It does end the run: the second
    // scan queued below is never requested.
    AddScan({1.5, -2.25, 1000.0}, 17);
    AddScan({1.0, 2.0, 3.0});
    ScriptRun("end.dat", 100);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("end.dat"), "    1.500  " "   -2.250  " " 1000.000  " "\n");
    EXPECT_EQ(AtOf(AtStop(), 26, 8, 25), "End scan framing failure ");
    EXPECT_EQ(fake::device.Count("RemoveFromBuffer"), 0);
    EXPECT_EQ(fake::device.Count("GetOneScan"), 1);
    EXPECT_EQ(fake::device.Count("StopScanning"), 1);
}

TEST_F(ScanRunTest, FileThatCannotBeOpenedEndsTheRunBeforeScanning) {
    program.block.ScanCodes[0] = 0x00;
    // The directory does not exist, so the open fails. The name is exactly 11 characters long, the
    // most the prompt accepts, so it does get as far as the open. With 0 scans the key is ready
    // for the error prompt at once, as no scan will run.
    ScriptRun("nodir/x.dat", 0);

    z90::ScanMode(program);

    EXPECT_EQ(AtOf(AtStop(), 20, 19, 27), "Could not open/create file ");
    EXPECT_EQ(fake::device.Count("StartScanning"), 0);
    EXPECT_EQ(fake::device.Count("GetOneScan"), 0);
    // The unit is signed on by the time the file is opened, so it is stopped even though no scan
    // was started.
    EXPECT_EQ(fake::device.Count("StopScanning"), 1);
    EXPECT_TRUE(DirectoryEmpty());
}

TEST_F(ScanRunTest, FailedSignOnGoesBackToTheMainMenu) {
    program.block.ScanCodes[0] = 0x00;
    program.block.Asleep = 1;
    program.SavedPortHandle = 5;
    fake::device.signOnResult = 0;
    // Enter starts the run and 'k' answers the sign-on message. No Esc is queued, because ScanMode
    // returns from here without showing the configuration screen again.
    console.AddKeys("\nk");

    z90::ScanMode(program);

    EXPECT_EQ(console.At(30, 12, 13), "Signing on...");
    EXPECT_EQ(console.At(16, 14, 45), "unable to sign on.  Press any key to continue");
    EXPECT_EQ(program.SavedPortHandle, ADQ32_NO_PORT) << "the old handle's port was closed by the sign-on";
    EXPECT_EQ(program.block.Asleep, 0);
    EXPECT_EQ(fake::device.Count("SysCal"), 0);
    EXPECT_EQ(fake::device.Count("StopScanning"), 0);
}

TEST_F(ScanRunTest, WriteErrorIsShownEndsTheRunAndLeavesWholeLines) {
    program.block.ScanCodes[0] = 0x00;
    AddScan({1.0});
    AddScan({2.0});
    AddScan({3.0});
    ScriptRun("cut.dat", 100);
    // A file size limit that the second line runs into in mid-line.
    const std::string first = "    1.000  \n";
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limit = old;
    // The first line takes 12 bytes, so the limit is 17 and the second line fails after 5 of its
    // bytes. Those 5 must be gone from the file afterwards.
    limit.rlim_cur = first.size() + 5;
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with the error "File
    // too large" that the program is to show.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);

    z90::ScanMode(program);

    // The limit holds for the whole process, so it is lifted before any check can write output or
    // a later test a file.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(AtOf(AtStop(), 2, 19, 41), "Could not write data file: File too large");
    EXPECT_EQ(AtOf(AtStop(), 1, 20, 26), " press any key to continue");
    EXPECT_EQ(ReadFile("cut.dat"), first);
    EXPECT_EQ(fake::device.Count("GetOneScan"), 2);
    EXPECT_EQ(fake::device.Count("StopScanning"), 1);
}

TEST_F(ScanRunTest, EachLineReachesTheFileBeforeTheNextScan) {
    UseThreePointList();
    for (int i = 0; i < 3; ++i) AddScan({1.5, -2.25, 1000.0});
    // The fake keeps this file's content at each GetOneScan. A line still held in a buffer of the
    // program would be missing there, so the run has to hand each line to the system before it
    // asks for the next scan.
    fake::device.watchedFile = "now.dat";
    ScriptRun("now.dat", 3);

    z90::ScanMode(program);

    const std::string line = "    1.500  " "   -2.250  " " 1000.000  " "\n";
    ASSERT_EQ(fake::device.filesAtGetOneScan.size(), 3u);
    EXPECT_EQ(fake::device.filesAtGetOneScan[0], "");
    EXPECT_EQ(fake::device.filesAtGetOneScan[1], line);
    EXPECT_EQ(fake::device.filesAtGetOneScan[2], line + line);
}

TEST_F(ScanRunTest, SecondRunAppendsToTheSameFile) {
    program.block.ScanCodes[0] = 0x00;
    { std::ofstream("twice.dat") << "kept\n"; }
    AddScan({1.0});
    AddScan({2.0});
    // Two passes within one ScanMode call: Enter instead of Esc on the configuration screen starts
    // the second. Each pass signs on, opens the file to append and stops the unit, hence the
    // counts of 2.
    console.AddKeys("\ntwice.dat\n");
    console.AddKey('q', 1);
    console.AddKey(kEnter, 1);
    console.AddKeys("twice.dat\n");
    console.AddKey('q', 1);
    console.AddKey(kEsc, 1);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("twice.dat"), "kept\n    1.000  \n    2.000  \n");
    EXPECT_EQ(fake::device.Count("SignOn"), 2);
    EXPECT_EQ(fake::device.Count("StopScanning"), 2);
}

TEST_F(ScanRunTest, KeyEndsTheRunAndTheConfigurationScreenFollows) {
    program.block.ScanCodes[0] = 0x00;
    // More scans are queued than the key allows, so a run that missed the key would write the
    // lines of scans 4 and 5 as well.
    for (int i = 0; i < 5; ++i) AddScan({static_cast<double>(i)});
    console.AddKeys("\nkey.dat\n");
    console.AddKey('q', 3);
    console.AddKeys("we");  // also waiting: discarded with the first
    console.AddKey(kEsc, 1);

    z90::ScanMode(program);

    EXPECT_EQ(ReadFile("key.dat"), "    0.000  \n    1.000  \n    2.000  \n");
    EXPECT_EQ(fake::device.Count("GetOneScan"), 3);
    EXPECT_EQ(AtOf(AtStop(), 1, 25, 41), "                    Wait                 ");
    EXPECT_EQ(AtOf(AtStop(), 5, 3, 9), "    2.000");
    EXPECT_EQ(console.At(27, 1, 23), "SCANNING  CONFIGURATION");
}

TEST_F(ScanRunTest, EmptyNameRunsWithoutAFile) {
    program.block.ScanCodes[0] = 0x00;
    AddScan({1.0});
    // The empty name leaves only Enter at the name prompt. The scan is shown as usual, but no file
    // is created.
    ScriptRun("", 1);

    z90::ScanMode(program);

    EXPECT_TRUE(DirectoryEmpty());
    EXPECT_EQ(AtOf(AtStop(), 5, 3, 9), "    1.000");
}

TEST_F(ScanRunTest, NameLongerThanElevenCharactersIsAskedAgain) {
    program.block.ScanCodes[0] = 0x00;
    AddScan({1.0});
    // The first name has 12 characters and is refused; the second has 11 and is the longest
    // accepted.
    console.AddKeys("\nabcdefghijkl\nabcdefghijk\n");
    console.AddKey('q', 1);
    console.AddKey(kEsc, 1);

    z90::ScanMode(program);

    EXPECT_FALSE(std::filesystem::exists("abcdefghijkl"));
    EXPECT_EQ(ReadFile("abcdefghijk"), "    1.000  \n");
    // The recorder keeps a screen for each key or line read: 0 is the configuration key, 1 the
    // first name, 2 the name asked again.
    const std::string& again = recorder.screens.at(2);
    EXPECT_EQ(AtOf(again, 20, 19, 41), "File name too long, at most 11 characters");
    EXPECT_EQ(AtOf(again, 20, 13, 25), "Enter name for disk file,");
    EXPECT_EQ(AtOf(again, 20, 15, 26), "or just enter for no file ");
}

TEST_F(ScanRunTest, ReadingsBeyondTheScanAreNotConverted) {
    // A damaged list (from an edited configuration file): channel 1 counts
    // -1 points, so the scan holds 15 readings where channel 0 alone asks 16.
    program.block.ScanCodes[0] = 0x0F;
    // The low byte of -3 is 0xFD, first code 15 and last code 13, so the count is 13 - 15 + 1 =
    // -1. Together with channel 0 that gives 16 - 1 = 15.
    program.block.ScanCodes[1] = -3;
    AddScan(std::vector<double>(15, 1.0));
    ScriptRun("bound.dat", 1);

    z90::ScanMode(program);

    EXPECT_FALSE(fake::device.gconvOverrun);
    EXPECT_EQ(fake::device.Count("Gconv"), 15);
    EXPECT_EQ(fake::device.Count("RemoveFromBuffer"), 1) << "the end byte was where it belonged";
    EXPECT_EQ(ReadFile("bound.dat").size(), 15u * 11u + 1u);
}

}  // namespace
