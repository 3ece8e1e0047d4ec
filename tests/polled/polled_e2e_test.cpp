// Polled mode end to end: z90term on the simulated unit, in a real 80x25
// terminal (a detached tmux pane), driven by keys and read off the screen
// and the simulator's trace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings_file.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using z90test::HaveTmux;
using z90test::Quote;
using z90test::TmuxSession;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class PolledEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path bin = BinDir();
        for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
            if (!fs::exists(bin / f)) GTEST_SKIP() << (bin / f) << " is not built";
        }
        if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";

        ASSERT_FALSE(tmp_.path().empty());
        dir_ = tmp_.path();
        trace_ = dir_ / "trace";

        // Channel 0, sub-channel 0, 24 bits, unipolar, 40 Hz, gain 1, 10/s,
        // no remote or local averaging.
        z90test::Settings cfg;
        cfg.block.Polarity = 0;
        cfg.block.Filter = ADQ32_FILTER_40HZ;
        z90test::WriteSettings((dir_ / "z90term.cfg").string(), cfg);

        const std::string command = Quote((bin / "z90sim").string()) + " --trace " + Quote(trace_.string()) +
                                    " --input 0=dc,level=1234.5 --input 1=dc,level=1111.25 -- " +
                                    Quote((bin / "z90term").string());
        tmux_ = std::make_unique<TmuxSession>(command, dir_.string(), 80, 25, dir_.string());
        ASSERT_TRUE(tmux_->started());
    }

    void TearDown() override {
        tmux_.reset();
    }

    // The pane, 25 rows of 80 columns (row 1 first).
    static std::vector<std::string> Padded(std::vector<std::string> rows) {
        rows.resize(25);
        for (auto& r : rows) r.resize(80, ' ');
        return rows;
    }
    static constexpr auto At = z90test::ScreenAt;
    static constexpr auto Shows = z90test::ScreenShows;
    static std::string Joined(const std::vector<std::string>& s) {
        std::string out;
        for (const auto& r : s) out += r + "\n";
        return out;
    }

    // Polls the screen until `ready` holds; false after `limit`.
    bool WaitForScreen(const std::function<bool(const std::vector<std::string>&)>& ready,
                       std::chrono::milliseconds limit = 15s) {
        return tmux_->WaitFor([&](const std::vector<std::string>& rows) {
            last_ = Padded(rows);
            return ready(last_);
        }, std::chrono::duration<double>(limit).count(), 0.02);
    }
    bool WaitForText(int column, int row, const std::string& text, std::chrono::milliseconds limit = 15s) {
        return WaitForScreen([&](const auto& s) { return Shows(s, column, row, text); }, limit);
    }
    // Readings rows 14 to 22 all show `reading`.
    bool WaitForReadings(const std::string& reading) {
        return WaitForScreen([&](const auto& s) {
            for (int r = 14; r <= 22; ++r)
                if (!Shows(s, 1, r, reading)) return false;
            return true;
        });
    }

    std::string Trace() { return z90test::ReadText(trace_.string()); }
    size_t TraceSize() { return Trace().size(); }
    // Waits until the trace, past `from`, holds `text`.
    bool WaitForTrace(size_t from, const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const std::string t = Trace();
            if (t.size() > from && t.find(text, from) != std::string::npos) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    void SendKeys(const std::string& literal) { tmux_->SendText(literal); }
    void SendEscape() { tmux_->SendKey("Escape"); }

    z90test::TempDir tmp_;
    fs::path dir_;
    fs::path trace_;
    std::unique_ptr<TmuxSession> tmux_;
    std::vector<std::string> last_;
};

TEST_F(PolledEndToEnd, ReadsADcInputWithStatisticsAndFollowsTheSettingKeys) {
    ASSERT_TRUE(WaitForText(20, 14, "4) Polled Mode Operation")) << Joined(last_);
    SendKeys("4");
    ASSERT_TRUE(WaitForText(10, 1, "POLLED  MENU   Orvane Labs Model Z90   Version=90")) << Joined(last_);

    // 1234.5 mV on 24 bits unipolar: 4142295 counts. Watch the rows fill:
    // the statistics may only stand beside a full block of nine.
    const std::string first = "     4142295      1234.500";
    bool sawPartial = false;
    ASSERT_TRUE(WaitForScreen([&](const auto& s) {
        int filled = 0;
        for (int r = 14; r <= 22; ++r) filled += Shows(s, 1, r, first);
        const bool stats = Shows(s, 40, 14, "Maximum");
        if (stats) {
            EXPECT_EQ(filled, 9) << "statistics before the ninth reading:\n" << Joined(s);
        } else if (filled > 0 && filled < 9) {
            sawPartial = true;
        }
        return stats;
    })) << Joined(last_);
    EXPECT_TRUE(sawPartial) << "the rows were never seen filling";
    EXPECT_TRUE(Shows(last_, 40, 14, "Maximum      1234.500 mv       ")) << Joined(last_);
    EXPECT_TRUE(Shows(last_, 40, 15, "Minimum      1234.500 mv       ")) << Joined(last_);
    EXPECT_TRUE(Shows(last_, 40, 16, "Delta           0.000 mv       ")) << Joined(last_);

    // After forty readings the block figures of a quiet DC input.
    ASSERT_TRUE(WaitForText(40, 17, "Average      1234.500 mv       ")) << Joined(last_);
    EXPECT_TRUE(Shows(last_, 40, 19, "Standard deviation      0.000 mv    ")) << Joined(last_);
    EXPECT_TRUE(Shows(last_, 40, 20, "Effective Resolution   24.0   bits")) << Joined(last_);

    // C: channel 1, 1111.25 mV; the unit is told the channel code 0x10.
    size_t mark = TraceSize();
    SendKeys("c");
    SendKeys("1");
    ASSERT_TRUE(WaitForText(5, 3, "C) A/D input Channel    1")) << Joined(last_);
    EXPECT_TRUE(WaitForTrace(mark, "frame 01 10 11: select channel")) << Trace().substr(mark);
    ASSERT_TRUE(WaitForReadings("     3728736      1111.250")) << Joined(last_);

    // T: from 40 Hz to 400 Hz.
    mark = TraceSize();
    SendKeys("t");
    ASSERT_TRUE(WaitForText(5, 7, "T) filTer             400 hz ")) << Joined(last_);
    EXPECT_TRUE(WaitForTrace(mark, "frame 03 02 05: filter")) << Trace().substr(mark);

    // G: gain 2 doubles the reading.
    mark = TraceSize();
    SendKeys("g");
    ASSERT_TRUE(WaitForText(5, 8, "G) Gain factor          2")) << Joined(last_);
    EXPECT_TRUE(WaitForTrace(mark, "gain 2, unipolar, 24-bit")) << Trace().substr(mark);
    ASSERT_TRUE(WaitForReadings("     7457473      2222.500")) << Joined(last_);

    // W: 16-bit words, two bytes a reading.
    mark = TraceSize();
    SendKeys("w");
    ASSERT_TRUE(WaitForText(43, 8, "W) Word length      16 bits")) << Joined(last_);
    EXPECT_TRUE(WaitForTrace(mark, "gain 2, unipolar, 16-bit")) << Trace().substr(mark);
    ASSERT_TRUE(WaitForReadings("       29130      2222.442")) << Joined(last_);
    EXPECT_TRUE(WaitForTrace(mark, "reading ch1/0 = 29130 (2222.443 mV) high")) << Trace().substr(mark);

    // Esc: back to the main menu, which leaves the unit alone.
    SendEscape();
    ASSERT_TRUE(WaitForText(34, 6, "Main Menu")) << Joined(last_);
    EXPECT_TRUE(WaitForText(20, 14, "4) Polled Mode Operation")) << Joined(last_);
    mark = TraceSize();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Trace().find("frame 81 00 81: conversion", mark), std::string::npos)
        << "readings went on after Esc";

    SendEscape();
    ASSERT_TRUE(WaitForText(1, 2, "Do you wish to save configuration (y/n)?")) << Joined(last_);
    SendKeys("n");
}

}  // namespace
