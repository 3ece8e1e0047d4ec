// z90term logging scans onto a disk that fills up in mid-line (a 64 KiB
// tmpfs mounted by the test, so it needs root): the run shows the error and
// ends with the unit stopped, the file ends with a whole line, and a later
// run with the same name, once there is room again, appends whole lines
// after it.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "processes.h"

namespace {

using namespace z90test;

const std::string kBin = Z90_BIN_DIR;

// Six readings a scan, one on each channel's code 0.
const std::vector<int> kScanCodes = {0, 0, 0, 0, 0, 0};
constexpr size_t kLineLength = 6 * 11 + 1;

// Empty when every line is 6 fields of "%9.3lf  " and the file ends with one.
std::string Torn(const std::string& data) {
    if (!data.empty() && data.back() != '\n') return "the file ends inside a line";
    for (size_t at = 0; at < data.size(); at += kLineLength) {
        const std::string where = "the line at byte " + std::to_string(at);
        const size_t nl = data.find('\n', at);
        if (nl - at + 1 != kLineLength) return where + " has " + std::to_string(nl - at) + " characters";
        for (size_t f = 0; f < 6; ++f) {
            const std::string field = data.substr(at + f * 11, 11);
            if (field.compare(9, 2, "  ") != 0 || field[5] != '.') return where + " has a field \"" + field + "\"";
        }
    }
    return "";
}

TEST(FullDisk, ARunEndsWithTheUnitStoppedAndTheFileEndingInAWholeLine) {
    for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
        if (!std::filesystem::exists(kBin + "/" + f)) GTEST_SKIP() << f << " is not built";
    }
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; the full disk is not tried";
    TempDir disk("z90-fulldisk"), side("z90-fulldisk-sim");
    ASSERT_FALSE(disk.path().empty());
    ASSERT_FALSE(side.path().empty());
    if (mount("z90test", disk.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); the full disk is not tried";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk.path()};

    WriteText(disk.File("z90term.cfg"), ScanSettingsText(0.25, kScanCodes));
    // An earlier run's lines nearly fill a page of the file, and a filler
    // takes every other page: a few more lines fit, then one is cut.
    std::string earlier;
    const std::string line = "    1.000      2.000      3.000      4.000      5.000      6.000  \n";
    while (earlier.size() + line.size() < 4096 - 3 * line.size()) earlier += line;
    WriteText(disk.File("run.dat"), earlier);
    {
        std::FILE* filler = std::fopen(disk.File("filler").c_str(), "w");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }

    const std::string link = side.File("com1"), trace = side.File("trace.txt");
    Simulator sim(kBin + "/z90sim", {"--trace", trace}, link, side.File("sim.log"));
    ASSERT_TRUE(sim.ready());
    ConsoleProcess term(kBin + "/z90term", disk.path(), link);
    ASSERT_TRUE(term.started());
    auto screen = [&] { return "\nscreen:\n" + term.screen().Text(); };
    auto scanRun = [&] {
        ASSERT_TRUE(term.WaitForText("SCANNING  CONFIGURATION", 10)) << screen();
        term.Send("\r");
        ASSERT_TRUE(term.WaitForText("or just enter for no file", 30)) << screen();
        term.Send("run.dat\r");
        ASSERT_TRUE(term.WaitForTextAt(1, 1, " CC    chan 0", 10)) << screen();
    };
    ASSERT_TRUE(term.WaitForText("Main Menu", 10)) << screen();
    term.Send("5");
    ASSERT_NO_FATAL_FAILURE(scanRun());
    ASSERT_TRUE(term.WaitForText("Could not write data file: No space left on device", 30)) << screen();
    ASSERT_TRUE(term.WaitForText("press any key to continue", 5)) << screen();
    const std::string full = ReadText(disk.File("run.dat"));
    EXPECT_EQ(Torn(full), "") << full.substr(full.size() > 200 ? full.size() - 200 : 0);
    EXPECT_GT(full.size(), earlier.size()) << "no scan fitted before the disk was full";
    EXPECT_EQ(full.compare(0, earlier.size(), earlier), 0) << "the earlier lines changed";
    term.Send("k");
    ASSERT_TRUE(term.WaitForText("SCANNING  CONFIGURATION", 15)) << screen();
    const std::string traced = ReadText(trace);
    EXPECT_NE(traced.find(": stop"), std::string::npos) << "the unit was not stopped";

    // Room again: the same name, a few scans, a key.
    std::filesystem::remove(disk.File("filler"));
    ASSERT_NO_FATAL_FAILURE(scanRun());
    const auto thirdScan = [](const TerminalScreen& s) { return s.Row(25).find("SCAN # 3") != std::string::npos; };
    ASSERT_TRUE(term.WaitFor(thirdScan, 15)) << screen();
    term.Send("k");
    ASSERT_TRUE(term.WaitForText("SCANNING  CONFIGURATION", 15)) << screen();
    const std::string after = ReadText(disk.File("run.dat"));
    EXPECT_EQ(Torn(after), "");
    EXPECT_GE(after.size(), full.size() + 3 * kLineLength);
    EXPECT_EQ(after.compare(0, full.size(), full), 0);
    term.Kill();
}

// A file-size limit (ulimit -f) met in mid-line is a write error like a full
// disk: the run shows it and stops the unit, and the file keeps whole lines.
// It does not take root.
TEST(FileSizeLimit, IsAWriteErrorNotTheEndOfTheProgram) {
    for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
        if (!std::filesystem::exists(kBin + "/" + f)) GTEST_SKIP() << f << " is not built";
    }
    TempDir dir("z90-fsize");
    ASSERT_FALSE(dir.path().empty());
    WriteText(dir.File("z90term.cfg"), ScanSettingsText(0.25, kScanCodes));
    const std::string line = "    1.000      2.000      3.000      4.000      5.000      6.000  \n";
    std::string earlier;
    for (int i = 0; i < 10; ++i) earlier += line;
    WriteText(dir.File("run.dat"), earlier);

    const std::string link = dir.File("com1"), trace = dir.File("trace.txt");
    Simulator sim(kBin + "/z90sim", {"--trace", trace}, link, dir.File("sim.log"));
    ASSERT_TRUE(sim.ready());
    // z90term runs under the limit with the signal that it raises in its
    // default state, which would end the program.
    const size_t limit = earlier.size() + 2 * kLineLength + kLineLength / 2;
    ConsoleProcess term(kBin + "/z90term", dir.path(), link, {}, ChildOptions::Limit{RLIMIT_FSIZE, limit});
    ASSERT_TRUE(term.started());
    auto screen = [&] { return "\nscreen:\n" + term.screen().Text(); };
    ASSERT_TRUE(term.WaitForText("Main Menu", 10)) << screen();
    term.Send("5");
    ASSERT_TRUE(term.WaitForText("SCANNING  CONFIGURATION", 10)) << screen();
    term.Send("\r");
    ASSERT_TRUE(term.WaitForText("or just enter for no file", 30)) << screen();
    term.Send("run.dat\r");
    ASSERT_TRUE(term.WaitForText("Could not write data file: File too large", 30)) << screen();
    const std::string data = ReadText(dir.File("run.dat"));
    EXPECT_EQ(Torn(data), "") << data;
    EXPECT_EQ(data.size(), earlier.size() + 2 * kLineLength);
    term.Send("k");
    ASSERT_TRUE(term.WaitForText("SCANNING  CONFIGURATION", 15)) << screen();
    EXPECT_NE(ReadText(trace).find(": stop"), std::string::npos) << "the unit was not stopped";
    term.Kill();
}

}  // namespace
