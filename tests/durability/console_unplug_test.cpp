// z90term while the unit disappears: first during the sign-on of a scan
// run, then in the middle of a run, then a unit is back on the same device
// name. The program shows its messages, sleeps while the library waits,
// keeps no descriptor of the lost line, and the next run works.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "processes.h"

namespace {

using namespace z90test;

const std::string kBin = Z90_BIN_DIR;

// Channel 0 codes 0 and 1, channels 2, 3 and 4 code 0: 17 bytes a scan.
const std::vector<int> kScanCodes = {1, 16, 0, 0, 0, 16};
constexpr int kScanBytes = 5 * 3 + 2;
// Before the first scan the unit sends 7 bytes for the sign-on, 8 for the
// two calibrations and the start echo.
constexpr int kBytesBeforeScans = 7 + 8 + 1;

int ScanNumberShown(const TerminalScreen& s) {
    const std::string& row = s.Row(25);
    if (row.compare(1, 7, "SCAN # ") != 0) return 0;
    return std::atoi(row.c_str() + 8);
}

class ConsoleUnplug : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
            if (!std::filesystem::exists(kBin + "/" + f)) GTEST_SKIP() << f << " is not built";
        }
        ASSERT_FALSE(dir_.path().empty());
        WriteText(dir_.File("z90term.cfg"), ScanSettingsText(0.25, kScanCodes));
    }
    std::unique_ptr<Simulator> StartUnit(const std::vector<std::string>& options) {
        auto sim = std::make_unique<Simulator>(kBin + "/z90sim", options, link_, dir_.File("sim.log"));
        EXPECT_TRUE(sim->ready());
        return sim;
    }
    // From the main menu to the file prompt of a run; true when it came.
    bool AskForScan(ConsoleProcess& t) {
        t.Send("5");
        if (!t.WaitForText("SCANNING  CONFIGURATION", 10)) return false;
        t.Send("\r");
        return t.WaitForText("or just enter for no file", 30);
    }

    TempDir dir_{"z90-termunplug"};
    const std::string link_ = dir_.File("com1");
};

TEST_F(ConsoleUnplug, MessagesThenTheNextRunWorks) {
    ConsoleProcess t(kBin + "/z90term", dir_.path(), link_);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitForText("Main Menu", 10)) << t.screen().Text();
    const int descriptors = t.OpenDescriptors();

    // The line goes inside the settings read-back of the sign-on.
    {
        auto sim = StartUnit({"--disconnect-after-bytes", "4"});
        t.Send("5");
        ASSERT_TRUE(t.WaitForText("SCANNING  CONFIGURATION", 10)) << t.screen().Text();
        t.Send("\r");
        ASSERT_TRUE(t.WaitForTextAt(16, 14, "unable to sign on.  Press any key to continue", 20)) << t.screen().Text();
        t.Send("k");
        ASSERT_TRUE(t.WaitForText("Main Menu", 10)) << t.screen().Text();
        EXPECT_EQ(t.OpenDescriptors(), descriptors) << "after the failed sign-on";
    }

    // The line goes in the fourth scan of a run.
    {
        auto sim = StartUnit({"--disconnect-after-bytes", std::to_string(kBytesBeforeScans + 3 * kScanBytes + 8)});
        ASSERT_TRUE(AskForScan(t)) << t.screen().Text();
        t.Send("cut.dat\r");
        ASSERT_TRUE(t.WaitForText("not enough chars, possible communications error", 20)) << t.screen().Text();
        EXPECT_EQ(t.screen().At(2, 19, 47), "not enough chars, possible communications error");
        ASSERT_TRUE(t.WaitForTextAt(1, 20, " press any key to continue", 5)) << t.screen().Text();
        EXPECT_EQ(ScanNumberShown(t.screen()), 3);
        // The key ends the run: the stop command cannot go out, and its
        // bytes wait out their time while "Wait" shows. z90term must sleep
        // through that, not spin.
        const double wall0 = Now(), cpu0 = t.CpuSeconds();
        t.Send("k");
        ASSERT_TRUE(t.WaitForTextAt(1, 25, "                    Wait", 5)) << t.screen().Text();
        ASSERT_TRUE(t.WaitForText("SCANNING  CONFIGURATION", 20)) << t.screen().Text();
        const double wall = Now() - wall0, cpu = t.CpuSeconds() - cpu0;
        std::printf("  after the unplug: %.2f s to the configuration screen, z90term used %.3f s of processor\n",
                    wall, cpu);
        EXPECT_LT(cpu, 0.05 * wall + 0.02);
        t.Send("\x1b");
        ASSERT_TRUE(t.WaitForText("Main Menu", 10)) << t.screen().Text();
        EXPECT_EQ(t.OpenDescriptors(), descriptors) << "after the lost run";
    }

    // A unit is back: a run signs on, scans and ends with a key.
    {
        auto sim = StartUnit({});
        ASSERT_TRUE(AskForScan(t)) << t.screen().Text();
        t.Send("back.dat\r");
        ASSERT_TRUE(t.WaitFor([](const TerminalScreen& s) { return ScanNumberShown(s) >= 2; }, 10))
            << t.screen().Text();
        EXPECT_EQ(t.screen().At(5, 3, 9), " 1000.000");
        t.Send("q");
        ASSERT_TRUE(t.WaitForText("SCANNING  CONFIGURATION", 20)) << t.screen().Text();
        t.Send("\x1b");
        ASSERT_TRUE(t.WaitForText("Main Menu", 10)) << t.screen().Text();
        // The port of the last sign-on stays open until the exit.
        EXPECT_EQ(t.OpenDescriptors(), descriptors + 1);
        t.Send("\x1b");
        ASSERT_TRUE(t.WaitForText("Do you wish to save configuration (y/n)?", 10)) << t.screen().Text();
        t.Send("n");
        const int status = t.WaitForExit(10);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace
