// z90term on the simulated unit in a real 80x25 terminal (tmux): scans of
// the default inputs shown on the grid and logged to the data file.
//
// Inputs of the simulated unit used here: channel 0 code 0 = 1000 mV,
// codes K = 1..15 of channels 0-5 = K x 250 mV, channel 1 code 0 = 2500 mV,
// channel 6 the full-scale and channel 7 the zero reference.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "settings_file.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using z90test::Quote;
using namespace std::chrono_literals;

const fs::path kBin = Z90_BIN_DIR;

using z90test::Lines;

// The settings file: a scan list of three points (channel 0 codes 0 and 1,
// channel 1 code 0) at a 1 s interval, 100 conversions a second, filter
// 400 Hz, the single-channel pair channel 3 code 15.
void WriteSettings(const fs::path& dir, int scanType) {
    z90test::Settings s;
    s.block.ScanInterval = 1.0;
    s.block.ScanType = static_cast<int16_t>(scanType);
    const int16_t codes[6] = {0x01, 0x00, 16, 16, 16, 16};
    for (int c = 0; c < 6; ++c) s.block.ScanCodes[c] = codes[c];
    s.block.PointsPerScan = 3;
    s.block.SingleChannelCode = 3 * 16 + 15;
    s.block.SampleRate = 100.0f;
    z90test::WriteSettings((dir / "z90term.cfg").string(), s);
}

// z90term on z90sim with `simOptions`, in an 80x25 tmux pane.
class Terminal {
public:
    Terminal(const fs::path& dir, const std::string& simOptions)
        : tmux_(Quote((kBin / "z90sim").string()) + " " + simOptions + " -- " + Quote((kBin / "z90term").string()),
                dir.string(), 80, 25, dir.string()) {}

    std::string Screen() { return tmux_.ScreenText(); }
    std::string Row(const std::string& screen, int row) {
        const auto lines = Lines(screen);
        std::string r = row - 1 < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(row - 1)] : "";
        r.resize(80, ' ');
        return r;
    }
    std::string At(const std::string& screen, int column, int row, int length) {
        return Row(screen, row).substr(static_cast<size_t>(column - 1), static_cast<size_t>(length));
    }
    void Keys(const std::string& literal) { tmux_.SendText(literal); }
    void Key(const std::string& name) { tmux_.SendKey(name); }

    // Polls the screen until `done` holds; the last screen either way.
    std::string WaitFor(const std::function<bool(const std::string&)>& done, std::chrono::seconds limit) {
        std::string s;
        tmux_.WaitFor([&](const std::vector<std::string>& rows) {
            s.clear();
            for (const auto& r : rows) s += r + "\n";
            return done(s);
        }, static_cast<double>(limit.count()), 0.1);
        return s;
    }
    std::string WaitForText(const std::string& text, std::chrono::seconds limit) {
        return WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, limit);
    }

private:
    z90test::TmuxSession tmux_;
};

// The scan number that row 25 shows, or 0.
int ScanNumber(const std::string& row) {
    std::smatch m;
    if (std::regex_search(row, m, std::regex("SCAN # ([0-9]+)"))) return std::stoi(m[1]);
    return 0;
}

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

class ScanEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
            if (!fs::exists(kBin / f)) GTEST_SKIP() << (kBin / f) << " is not built";
        }
        if (!z90test::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
    }
    std::string ReadData(const std::string& name) const { return z90test::ReadText((dir_ / name).string()); }

    // From the main menu: scanning mode, Enter, the file name; returns the
    // screen once `scans` scans are shown.
    std::string StartRun(Terminal& t, const std::string& fileName, int scans) {
        EXPECT_NE(t.WaitForText("SCANNING  CONFIGURATION", 10s).find("SCANNING  CONFIGURATION"), std::string::npos);
        t.Key("Enter");
        const std::string prompt = t.WaitForText("or just enter for no file", 30s);
        EXPECT_NE(prompt.find("Enter name for disk file,"), std::string::npos) << prompt;
        t.Keys(fileName);
        t.Key("Enter");
        return t.WaitFor([&](const std::string& s) { return ScanNumber(t.Row(s, 25)) >= scans; }, 30s);
    }
    // A key ends the run; the configuration screen follows.
    void EndRun(Terminal& t) {
        t.Keys("q");
        const std::string s = t.WaitForText("SCANNING  CONFIGURATION", 20s);
        EXPECT_EQ(t.At(s, 27, 1, 23), "SCANNING  CONFIGURATION") << s;
    }

    z90test::TempDir tmp_;
    fs::path dir_;
};

// Each line: `fields` fields of "%9.3lf  ".
void ExpectDataLines(const std::vector<std::string>& lines, size_t fields) {
    const std::regex field(" *-?[0-9]+\\.[0-9]{3}  ");
    for (const auto& l : lines) {
        ASSERT_EQ(l.size(), fields * 11) << '"' << l << '"';
        for (size_t f = 0; f < fields; ++f) {
            EXPECT_TRUE(std::regex_match(l.substr(f * 11, 11), field)) << '"' << l << '"';
        }
    }
}

TEST_F(ScanEndToEnd, NormalScansAreShownLoggedAndAppendedByASecondRun) {
    WriteSettings(dir_, 1);
    Terminal t(dir_, "");
    t.WaitForText("Main Menu", 10s);
    t.Keys("5");
    const std::string s = StartRun(t, "run.dat", 2);
    const int shown = ScanNumber(t.Row(s, 25));
    ASSERT_GE(shown, 2) << s;
    EXPECT_EQ(t.At(s, 1, 1, 13), " CC    chan 0");
    EXPECT_NEAR(Number(t.At(s, 5, 3, 9)), 1000.0, 1.0) << s;
    EXPECT_NEAR(Number(t.At(s, 5, 4, 9)), 250.0, 1.0);
    EXPECT_NEAR(Number(t.At(s, 17, 3, 9)), 2500.0, 1.0);
    EXPECT_NE(t.Row(s, 25).find("Scan interval      1.000 secs"), std::string::npos) << t.Row(s, 25);
    const auto lines = Lines(ReadData("run.dat"));
    EXPECT_GE(static_cast<int>(lines.size()), shown);
    EXPECT_LE(static_cast<int>(lines.size()), shown + 1) << "one line per scan";
    ExpectDataLines(lines, 3);
    ASSERT_FALSE(lines.empty());
    EXPECT_NEAR(Number(lines[0].substr(0, 11)), 1000.0, 1.0);
    EXPECT_NEAR(Number(lines[0].substr(22, 11)), 2500.0, 1.0);
    EXPECT_EQ(lines[0].substr(0, 11), t.At(s, 5, 3, 9) + "  ");
    EXPECT_EQ(lines[0].substr(11, 11), t.At(s, 5, 4, 9) + "  ");
    EXPECT_EQ(lines[0].substr(22, 11), t.At(s, 17, 3, 9) + "  ");
    EndRun(t);

    const auto first = Lines(ReadData("run.dat"));
    StartRun(t, "run.dat", 1);
    EndRun(t);
    const auto both = Lines(ReadData("run.dat"));
    ASSERT_GT(both.size(), first.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), both.begin())) << "the first run's lines are kept";
    ExpectDataLines(both, 3);
}

TEST_F(ScanEndToEnd, SelfCalibrationThenSingleChannel) {
    WriteSettings(dir_, 2);
    Terminal t(dir_, "");
    t.WaitForText("Main Menu", 10s);
    t.Keys("5");
    std::string s = StartRun(t, "cal.dat", 2);
    ASSERT_GE(ScanNumber(t.Row(s, 25)), 2) << s;
    EXPECT_EQ(t.At(s, 2, 23, 11), "Offset cal ");
    EXPECT_EQ(t.At(s, 27, 23, 15), "Full scale cal ");
    EXPECT_NEAR(Number(t.At(s, 13, 23, 12)), 0.0, 1.0) << s;
    EXPECT_NEAR(Number(t.At(s, 42, 23, 12)), 5000.0, 1.0);
    const auto cal = Lines(ReadData("cal.dat"));
    ASSERT_FALSE(cal.empty());
    ExpectDataLines(cal, 5);
    EXPECT_NEAR(Number(cal[0].substr(11, 11)), 5000.0, 1.0);
    EXPECT_NEAR(Number(cal[0].substr(22, 11)), 1000.0, 1.0);
    EndRun(t);

    t.Keys("7");  // self-calibration -> single channel
    s = t.WaitForText("PRESS 0 - 5 FOR CHANNEL", 10s);
    EXPECT_EQ(t.At(s, 18, 7, 20), "3               15  ") << s;
    s = StartRun(t, "one.dat", 2);
    EXPECT_NEAR(Number(t.At(s, 41, 18, 9)), 15 * 250.0, 1.0) << s;
    const auto one = Lines(ReadData("one.dat"));
    ASSERT_GE(one.size(), 2u);
    ExpectDataLines(one, 1);
    EXPECT_NEAR(Number(one[0]), 15 * 250.0, 1.0);
    EndRun(t);
}

TEST_F(ScanEndToEnd, DisconnectEndsTheRunAndTheFileKeepsEveryLineShown) {
    WriteSettings(dir_, 1);
    // The sign-on and calibration take 16 bytes of the unit and each scan 11:
    // the line goes in the middle of the fourth scan.
    Terminal t(dir_, "--disconnect-after-bytes 54");
    t.WaitForText("Main Menu", 10s);
    t.Keys("5");
    StartRun(t, "cut.dat", 1);
    const std::string s = t.WaitForText("press any key to continue", 40s);
    EXPECT_EQ(t.At(s, 2, 19, 47), "not enough chars, possible communications error") << s;
    EXPECT_EQ(t.At(s, 1, 20, 26), " press any key to continue");
    const int shown = ScanNumber(t.Row(s, 25));
    EXPECT_GE(shown, 1) << s;
    const auto lines = Lines(ReadData("cut.dat"));
    EXPECT_EQ(static_cast<int>(lines.size()), shown) << "every scan shown is in the file, and no other";
    ExpectDataLines(lines, 3);
    t.Keys("k");
    const std::string after = t.WaitForText("SCANNING  CONFIGURATION", 30s);
    EXPECT_EQ(t.At(after, 27, 1, 23), "SCANNING  CONFIGURATION") << after;
}

}  // namespace
