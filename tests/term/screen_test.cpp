// The ncurses console and z90term in a real terminal (tmux): what is drawn
// is what the in-memory console shows, keys arrive as the program compares
// them, a small terminal gets a notice, and a whole session on the simulated
// unit ends with the settings saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config.h"
#include "library_file.h"
#include "memory_console.h"
#include "menu_texts.h"
#include "probe_script.h"
#include "temp_dir.h"
#include "tmux_session.h"

namespace {

using z90test::TmuxSession;

const std::string kBin = z90::ExecutableDirectory();

std::vector<std::string> Trimmed(const std::string& screen) {
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t nl; (nl = screen.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string r = screen.substr(start, nl - start);
        while (!r.empty() && r.back() == ' ') r.pop_back();
        rows.push_back(r);
    }
    return rows;
}

std::string Joined(const std::vector<std::string>& rows) {
    std::string out;
    for (const auto& r : rows) out += r + "\n";
    return out;
}

class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!z90test::HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    }
    void Need(const std::string& program) {
        if (!std::filesystem::exists(kBin + "/" + program)) GTEST_SKIP() << program << " is not built";
    }
    z90test::TempDir dir;
};

TEST_F(ScreenTest, TerminalShowsWhatTheInMemoryConsoleShows) {
    Need("term_curses_probe");
    struct Case {
        const char* argument;
        void (*draw)(z90::Console&);
    };
    for (const Case& c : {Case{"", z90test::DrawProbeScreen}, Case{"scroll", z90test::DrawScrollProbe}}) {
        SCOPED_TRACE(c.argument);
        TmuxSession t(kBin + "/term_curses_probe " + c.argument, dir.path(), 80, 25, dir.path());
        ASSERT_TRUE(t.started());
        z90::MemoryConsole expected;
        c.draw(expected);
        const std::vector<std::string> want = Trimmed(expected.Screen());
        EXPECT_TRUE(t.WaitFor([&](const std::vector<std::string>& rows) { return rows == want; }))
            << "terminal:\n" << t.ScreenText() << "in memory:\n" << Joined(want);
    }
}

TEST_F(ScreenTest, KeysArriveAsCharacterCodes) {
    Need("term_curses_probe");
    TmuxSession t(kBin + "/term_curses_probe", dir.path(), 80, 25, dir.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitForTextAt(1, 1, "row one")) << t.ScreenText();
    struct Case {
        const char* key;
        const char* shown;
    };
    // A key without a character (Up) is still a key, with the code 0 that
    // matches no menu choice.
    const Case cases[] = {
        {"Enter", "key  13 #1"}, {"Escape", "key  27 #2"}, {"BSpace", "key   8 #3"},
        {"Up", "key   0 #4"},  {"a", "key  97 #5"},    {"C-m", "key  13 #6"},
        {"C-h", "key   8 #7"},
    };
    for (const Case& c : cases) {
        t.SendKey(c.key);
        if (c.shown) {
            EXPECT_TRUE(t.WaitForTextAt(1, 12, c.shown)) << c.key << "\n" << t.ScreenText();
        }
    }
    t.SendKey("e");  // the next key is read with echo
    ASSERT_TRUE(t.WaitForTextAt(1, 12, "key 101 #8")) << t.ScreenText();
    t.SendKey("z");
    EXPECT_TRUE(t.WaitForTextAt(1, 13, "echo: z")) << t.ScreenText();

    t.SendKey("l");  // a line of at most 5 characters, with Backspace
    ASSERT_TRUE(t.WaitForTextAt(1, 12, "key 108 #9")) << t.ScreenText();
    t.SendText("abcdefg");
    EXPECT_TRUE(t.WaitForTextAt(1, 14, "line: abcde")) << t.ScreenText();
    t.SendKey("BSpace");
    EXPECT_TRUE(t.WaitFor([](const auto& rows) { return rows.size() >= 14 && rows[13] == "line: abcd"; }))
        << t.ScreenText();
    t.SendKey("C-h");  // the other backspace code terminals send
    EXPECT_TRUE(t.WaitFor([](const auto& rows) { return rows.size() >= 14 && rows[13] == "line: abc"; }))
        << t.ScreenText();
    t.SendText("X");
    t.SendKey("Enter");
    EXPECT_TRUE(t.WaitForTextAt(1, 15, "got [abcX]")) << t.ScreenText();
    EXPECT_EQ(t.Row(14), "line: abcX");

    t.SendKey("q");
    std::string status;
    EXPECT_TRUE(t.WaitForExit(&status)) << t.ScreenText();
    EXPECT_EQ(status, "0");
}

TEST_F(ScreenTest, SmallTerminalGetsANoticeUntilItIs80By25) {
    Need("z90term");
    TmuxSession t(kBin + "/z90term", dir.path(), 60, 20, dir.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitForTextAt(1, 1, "z90term needs a terminal of 80 columns by 25 rows.")) << t.ScreenText();
    EXPECT_TRUE(t.WaitForTextAt(1, 2, "This one has 60 columns by 20 rows:")) << t.ScreenText();
    t.SendKey("x");  // not acted on while nothing can be shown

    t.Resize(80, 25);
    ASSERT_TRUE(t.WaitForTextAt(24, 10, "unable to read Z90TERM.CFG file")) << t.ScreenText();
    EXPECT_EQ(t.Row(11), std::string(25, ' ') + "press any key to continue");
    EXPECT_EQ(t.Row(1), "");

    t.Resize(70, 25);  // shrinking again brings the notice back
    ASSERT_TRUE(t.WaitForTextAt(1, 2, "This one has 70 columns by 25 rows:")) << t.ScreenText();
    t.Resize(100, 30);  // larger is fine: the screen stands at the top left
    ASSERT_TRUE(t.WaitForTextAt(24, 10, "unable to read Z90TERM.CFG file")) << t.ScreenText();
    EXPECT_EQ(t.Row(1), "");
    t.SendKey("x");
    EXPECT_TRUE(t.WaitForTextAt(34, 6, "Main Menu")) << t.ScreenText();
}

// A whole session on the simulated unit, started as the README starts it.
TEST_F(ScreenTest, SessionOnTheSimulatedUnitSavesTheSettings) {
    Need("z90term");
    Need("z90sim");
    TmuxSession t(kBin + "/z90sim -- " + kBin + "/z90term", dir.path(), 80, 25, dir.path());
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.WaitForTextAt(24, 10, "unable to read Z90TERM.CFG file")) << t.ScreenText();
    t.SendKey("x");
    const auto menuIs = [&](const std::string& baud, const std::string& port, const std::string& inputBuffer) {
        const std::vector<std::string> want = Trimmed(z90test::ScreenOf(z90test::MenuTexts(baud, port, inputBuffer)));
        return t.WaitFor([&](const std::vector<std::string>& rows) { return rows == want; });
    };
    ASSERT_TRUE(menuIs("9600", "COM1", "  1024")) << t.ScreenText();

    // Polled mode signs on to the unit and hands the port to the exit sequence.
    t.SendKey("4");
    ASSERT_TRUE(t.WaitForTextAt(1, 24, " Press ESC for menu or space to reset max/min", 30.0)) << t.ScreenText();
    t.SendKey("Escape");
    ASSERT_TRUE(menuIs("9600", "COM1", "  1024")) << t.ScreenText();

    t.SendKey("1");
    ASSERT_TRUE(menuIs("4800", "COM1", "  1024")) << t.ScreenText();
    t.SendKey("2");
    ASSERT_TRUE(menuIs("4800", "COM2", "  1024")) << t.ScreenText();
    t.SendKey("3");
    ASSERT_TRUE(t.WaitForTextAt(15, 10, "Enter size of input buffer")) << t.ScreenText();
    t.SendText("40000");
    t.SendKey("Enter");
    ASSERT_TRUE(menuIs("4800", "COM2", " 40000")) << t.ScreenText();

    t.SendKey("Escape");
    ASSERT_TRUE(t.WaitForTextAt(1, 2, "Do you wish to save configuration (y/n)?")) << t.ScreenText();
    t.SendKey("y");
    std::string status;
    ASSERT_TRUE(t.WaitForExit(&status, 30.0)) << t.ScreenText();
    EXPECT_EQ(status, "0");

    DeviceBlock saved{};
    int16_t average = 0;
    ASSERT_EQ(z90::ReadConfiguration(&saved, &average, dir.File("z90term.cfg")), 1);
    EXPECT_EQ(saved.BaudCode, 1);
    EXPECT_EQ(saved.Port, 1);
    EXPECT_EQ(saved.InQueueSize, 40000u);
    const std::string file = z90test::ReadText(dir.File("z90term.cfg"));
    EXPECT_EQ(file.rfind("1\n40000\n1\n1\n2.000000\n", 0), 0u) << file;
}

}  // namespace
