// z90term.exe on the Windows console under Wine, in an 80x25 tmux terminal
// (Wine's console draws on the Unix terminal it runs in), with Wine's COM1
// pointed at z90sim: the same screens at the same places as the Linux
// program, polled readings, a scan run with its data file, the settings
// saved as Windows text, Ctrl-C, a missing library; and the examples.
//
// The Windows builds come from scripts/windows, which names their folders in
// ADQ32_WINE_BUILDS (separated by ':'); without it the test skips itself.
// One Wine prefix serves the whole run; it is made afresh and removed after.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings_file.h"
#include "sim_process.h"
#include "tmux_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using z90test::Quote;
using z90test::ReadText;
using z90test::RunCommand;
using z90test::TmuxSession;

const fs::path kBin = Z90_BIN_DIR;

std::vector<std::string> WindowsBuilds() {
    std::vector<std::string> builds;
    const char* set = std::getenv("ADQ32_WINE_BUILDS");
    if (!set) return builds;
    std::stringstream in(set);
    for (std::string b; std::getline(in, b, ':');) {
        if (!b.empty()) builds.push_back(b);
    }
    return builds;
}

// Lines of a file that must end every line with "\r\n"; a bare "\n" fails.
std::vector<std::string> CrlfLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        EXPECT_TRUE(nl > start && text[nl - 1] == '\r') << "line " << lines.size() + 1 << " ends without \\r\\n";
        lines.push_back(text.substr(start, nl > start && text[nl - 1] == '\r' ? nl - 1 - start : nl - start));
    }
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return lines;
}

// Channel 0 code 0 on the simulated unit: 1234.5 mV, channel 1 code 0 2500 mV.
const std::vector<std::string> kSimInputs = {"--input", "0=dc,level=1234.5", "--input", "1=dc,level=2500"};

// Polled on channel 0, 24 bits unipolar, 400 Hz, gain 1, 100/s; the scan
// list channels 0 to 5, code 0 each, every second.
z90test::Settings TestSettings() {
    z90test::Settings s;
    s.block.ScanInterval = 1.0;
    s.block.Polarity = 0;
    s.block.SampleRate = 100.0f;
    return s;
}

void WriteSettings(const fs::path& file, const std::string& lineEnd) {
    z90test::WriteSettings(file.string(), TestSettings(), lineEnd);
}

// One Wine prefix with COM1 on a simulated unit, for all the tests.
class WineWorld {
public:
    WineWorld() {
        char tmpl[] = "/tmp/z90-wine-console-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        sim_ = std::make_unique<adq::test::SimProcess>((kBin / "z90sim").string(), kSimInputs,
                                                       (dir_ / "com1").string(), (dir_ / "sim.log").string());
        if (!sim_->ready()) return;
        // Wine takes its COM ports from the registry when its server starts:
        // make the prefix, set COM1, and let the server end.
        int status = -1;
        const std::string log = " >>" + Quote((dir_ / "wine.log").string()) + " 2>&1";
        RunCommand(Env() + "wineboot -i" + log, &status);
        if (status != 0) return;
        RunCommand(Env() + "wine reg add 'HKLM\\Software\\Wine\\Ports' /v COM1 /d " + Quote((dir_ / "com1").string()) +
                       " /f" + log,
                   &status);
        if (status != 0) return;
        RunCommand(Env() + "wineserver -w" + log, &status);
        if (status != 0) return;
        // The server and Wine's service processes are started here, with
        // their output in the log, and kept until the end: started by a
        // program under test, they would hold its output open after it ended.
        RunCommand(Env() + "wineserver -p" + log, &status);
        if (status != 0) return;
        RunCommand(Env() + "wine cmd /c exit" + log, &status);
        ready_ = status == 0;
    }
    ~WineWorld() {
        if (dir_.empty()) return;
        RunCommand(Env() + "wineserver -k >/dev/null 2>&1");
        RunCommand(Env() + "wineserver -w >/dev/null 2>&1");
        sim_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool ready() const { return ready_; }
    const fs::path& dir() const { return dir_; }
    std::string Log() const { return ReadText(dir_ / "wine.log") + ReadText(dir_ / "sim.log"); }
    // The environment a Wine command runs in: this prefix, quiet, no display.
    std::string Env() const {
        return "env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=" + Quote((dir_ / "prefix").string()) +
               " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d' ";
    }

private:
    fs::path dir_;
    std::unique_ptr<adq::test::SimProcess> sim_;
    bool ready_ = false;
};

WineWorld* g_world = nullptr;

// A program in an 80x25 tmux pane, read back as 25 rows of 80 columns.
class Pane {
public:
    Pane(const std::string& command, const fs::path& cwd) : tmux_(command, cwd.string(), 80, 25, cwd.string()) {}

    bool started() const { return tmux_.started(); }
    // Waits until `done` holds for the screen; the last screen either way.
    std::vector<std::string> WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                                     std::chrono::seconds limit = 20s) {
        std::vector<std::string> last;
        tmux_.WaitFor([&](const std::vector<std::string>& rows) {
            last = Padded(rows);
            return done(last);
        }, static_cast<double>(limit.count()), 0.05);
        return last;
    }
    std::vector<std::string> WaitForTextAt(int column, int row, const std::string& text,
                                           std::chrono::seconds limit = 20s) {
        return WaitFor([&](const auto& s) { return At(s, column, row, text.size()) == text; }, limit);
    }
    // Waits until the screen has stayed the same for a moment.
    std::vector<std::string> Settled() {
        std::vector<std::string> before = Padded(tmux_.Screen());
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(150ms);
            std::vector<std::string> now = Padded(tmux_.Screen());
            if (now == before) return now;
            before = std::move(now);
        }
        return before;
    }
    void Keys(const std::string& literal) const { tmux_.SendText(literal); }
    void Key(const std::string& name) const { tmux_.SendKey(name); }
    // The exit status, "" when the program did not end within `limit`.
    std::string ExitStatus(std::chrono::seconds limit = 20s) const {
        std::string status;
        tmux_.WaitForExit(&status, static_cast<double>(limit.count()));
        return status;
    }

    static constexpr auto At = z90test::ScreenAt;
    static constexpr auto Shows = z90test::ScreenShows;
    static std::string Joined(const std::vector<std::string>& s) {
        std::string out;
        for (const auto& r : s) out += "|" + r + "|\n";
        return out;
    }

private:
    static std::vector<std::string> Padded(std::vector<std::string> rows) {
        rows.resize(25);
        for (auto& r : rows) r.resize(80, ' ');
        return rows;
    }
    TmuxSession tmux_;
};

class WineConsole : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_NE(g_world, nullptr);
        ASSERT_TRUE(g_world->ready()) << "the Wine prefix or the simulated unit did not start:\n" << g_world->Log();
        build_ = GetParam();
        for (const char* f : {"z90term.exe", "adq32.dll"}) {
            ASSERT_TRUE(fs::exists(build_ / "bin" / f)) << (build_ / "bin" / f) << " is not built";
        }
        static int runs = 0;
        run_ = g_world->dir() / ("run-" + std::to_string(++runs));
        fs::create_directories(run_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(run_, ec);
    }

    std::string Program(const fs::path& exe) const { return g_world->Env() + "wine " + Quote(exe.string()); }
    std::unique_ptr<Pane> StartWindows() {
        auto pane = std::make_unique<Pane>(Program(build_ / "bin" / "z90term.exe"), run_);
        EXPECT_TRUE(pane->started());
        return pane;
    }

    fs::path build_;
    fs::path run_;
};

// The start-up notice, the main menu and keys 1, 2 and 3, the input buffer
// entry with a backspace, and the save question show the same screens at
// the same places as the Linux program given the same keys; the saved
// settings are the same numbers, in Windows text.
TEST_P(WineConsole, ScreensMatchTheLinuxProgramAndTheSettingsAreSavedAsWindowsText) {
    const fs::path linuxRun = run_ / "linux";
    fs::create_directories(linuxRun);
    Pane win(Program(build_ / "bin" / "z90term.exe"), run_);
    Pane lin(Quote((kBin / "z90term").string()), linuxRun);
    ASSERT_TRUE(win.started() && lin.started());

    struct Step {
        const char* what;
        std::vector<std::string> keys;  // literal text, or a tmux key name after "="
        int column, row;                // a text that shows the step is done
        const char* text;
    };
    const Step steps[] = {
        {"start-up notice", {}, 26, 11, "press any key to continue"},
        {"main menu", {"x"}, 18, 18, "Esc) Exit program"},
        {"baud rate stepped", {"1"}, 20, 8, "1) Baud rate          4800"},
        {"port stepped", {"2"}, 20, 10, "2) Serial port        COM2"},
        {"input buffer entry", {"3"}, 15, 10, "Enter size of input buffer  "},
        {"a line with a backspace", {"400001", "=BSpace"}, 43, 10, "40000"},
        {"the size taken", {"=Enter"}, 20, 12, "3) Input buffer      40000 bytes"},
        {"an arrow key is no menu key", {"=Up"}, 20, 12, "3) Input buffer      40000 bytes"},
        {"the save question", {"=Escape"}, 1, 2, "Do you wish to save configuration (y/n)?"},
    };
    for (const Step& step : steps) {
        for (Pane* p : {&win, &lin}) {
            for (const std::string& k : step.keys) {
                if (!k.empty() && k[0] == '=') {
                    p->Key(k.substr(1));
                } else {
                    p->Keys(k);
                }
            }
        }
        const auto w = win.WaitForTextAt(step.column, step.row, step.text);
        lin.WaitForTextAt(step.column, step.row, step.text);
        ASSERT_EQ(Pane::At(w, step.column, step.row, std::string(step.text).size()), step.text)
            << step.what << ":\n" << Pane::Joined(w);
        const auto ws = win.Settled();
        const auto ls = lin.Settled();
        EXPECT_EQ(Pane::Joined(ws), Pane::Joined(ls)) << step.what;
    }
    win.Keys("y");
    lin.Keys("y");
    ASSERT_EQ(win.ExitStatus(), "0");
    ASSERT_EQ(lin.ExitStatus(), "0");

    const auto lines = CrlfLines(ReadText(run_ / "z90term.cfg"));
    ASSERT_EQ(lines.size(), 26u);
    std::string asLinux;
    for (const auto& l : lines) asLinux += l + "\n";
    EXPECT_EQ(asLinux, ReadText(linuxRun / "z90term.cfg"));
    EXPECT_EQ(lines[1], "40000");  // InQueueSize
    EXPECT_EQ(lines[2], "1");      // BaudCode: 4800
    EXPECT_EQ(lines[3], "1");      // Port: COM2
    EXPECT_EQ(lines[4], "2.000000");
    EXPECT_EQ(lines[21], "10.000000");  // the default rate
}

// Polled mode on COM1: readings of the simulated 1234.5 mV in counts and
// millivolts, the statistics beside them; "n" to the save question leaves
// the settings file as it was, and Windows text files are read.
TEST_P(WineConsole, PolledReadingsWithStatistics) {
    WriteSettings(run_ / "z90term.cfg", "\r\n");
    const std::string before = ReadText(run_ / "z90term.cfg");
    auto t = StartWindows();
    auto s = t->WaitForTextAt(20, 14, "4) Polled Mode Operation");
    ASSERT_TRUE(Pane::Shows(s, 20, 14, "4) Polled Mode Operation")) << Pane::Joined(s);
    t->Keys("4");
    s = t->WaitForTextAt(43, 9, "P) Polarity        Unipolar");
    ASSERT_TRUE(Pane::Shows(s, 10, 1, "POLLED  MENU   Orvane Labs Model Z90   Version=90")) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 43, 8, "W) Word length      24 bits")) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 43, 9, "P) Polarity        Unipolar")) << Pane::Joined(s);

    // 1234.5 mV on 24 bits unipolar is 4142295 counts, on every reading row;
    // after forty readings the block figures of a quiet input. The effective
    // resolution is the last of them drawn, so the rest stand by then.
    s = t->WaitForTextAt(40, 20, "Effective Resolution   24.0   bits", 30s);
    for (int r = 14; r <= 22; ++r) {
        EXPECT_EQ(Pane::At(s, 1, r, 26), "     4142295      1234.500") << "row " << r << "\n" << Pane::Joined(s);
    }
    EXPECT_TRUE(Pane::Shows(s, 40, 14, "Maximum      1234.500 mv       ")) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 40, 15, "Minimum      1234.500 mv       "));
    EXPECT_TRUE(Pane::Shows(s, 40, 16, "Delta           0.000 mv       "));
    EXPECT_TRUE(Pane::Shows(s, 40, 17, "Average      1234.500 mv       "));
    EXPECT_TRUE(Pane::Shows(s, 40, 19, "Standard deviation      0.000 mv    "));
    EXPECT_TRUE(Pane::Shows(s, 40, 20, "Effective Resolution   24.0   bits"));

    // C then 1: channel 1, 2500 mV.
    t->Keys("c1");
    s = t->WaitForTextAt(13, 22, "      2500.000");
    EXPECT_TRUE(Pane::Shows(s, 5, 3, "C) A/D input Channel    1")) << Pane::Joined(s);

    t->Key("Escape");
    s = t->WaitForTextAt(34, 6, "Main Menu");
    ASSERT_TRUE(Pane::Shows(s, 34, 6, "Main Menu")) << Pane::Joined(s);
    t->Key("Escape");
    t->WaitForTextAt(1, 2, "Do you wish to save configuration (y/n)?");
    t->Keys("n");
    EXPECT_EQ(t->ExitStatus(), "0");
    EXPECT_EQ(ReadText(run_ / "z90term.cfg"), before);
}

// A scan run of six points every second: each scan shown, and logged as
// one line of six "%9.3lf  " fields ending in "\r\n"; the settings, read
// from a file with Linux line ends, are then saved as Windows text.
TEST_P(WineConsole, ScanRunLogsWindowsTextLinesOfSixFields) {
    WriteSettings(run_ / "z90term.cfg", "\n");  // a file from Linux reads the same
    auto t = StartWindows();
    t->WaitForTextAt(20, 16, "5) Scanning Mode Operation");
    t->Keys("5");
    auto s = t->WaitForTextAt(27, 1, "SCANNING  CONFIGURATION");
    ASSERT_TRUE(Pane::Shows(s, 27, 1, "SCANNING  CONFIGURATION")) << Pane::Joined(s);
    t->Key("Enter");
    s = t->WaitFor([](const auto& rows) {
        for (const auto& r : rows)
            if (r.find("or just enter for no file") != std::string::npos) return true;
        return false;
    }, 30s);
    t->Keys("RUN.DAT");
    t->Key("Enter");
    const std::regex scanNumber("SCAN # ([0-9]+)");
    int shown = 0;
    s = t->WaitFor([&](const auto& rows) {
        std::smatch m;
        shown = std::regex_search(rows[24], m, scanNumber) ? std::stoi(m[1]) : 0;
        return shown >= 3;
    }, 40s);
    ASSERT_GE(shown, 3) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 1, 1, " CC    chan 0")) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 5, 3, " 1234.500")) << Pane::Joined(s);
    EXPECT_TRUE(Pane::Shows(s, 17, 3, " 2500.000")) << Pane::Joined(s);
    t->Keys("q");
    s = t->WaitForTextAt(27, 1, "SCANNING  CONFIGURATION");
    ASSERT_TRUE(Pane::Shows(s, 27, 1, "SCANNING  CONFIGURATION")) << Pane::Joined(s);
    t->Key("Escape");
    t->WaitForTextAt(34, 6, "Main Menu");
    t->Key("Escape");
    t->WaitForTextAt(1, 2, "Do you wish to save configuration (y/n)?");
    t->Keys("Y");
    ASSERT_EQ(t->ExitStatus(), "0");

    const auto data = CrlfLines(ReadText(run_ / "RUN.DAT"));
    EXPECT_GE(static_cast<int>(data.size()), shown);
    EXPECT_LE(static_cast<int>(data.size()), shown + 1) << "one line per scan";
    const std::regex sixFields("( *-?[0-9]+\\.[0-9]{3}  ){6}");
    for (const auto& line : data) EXPECT_TRUE(std::regex_match(line, sixFields)) << '"' << line << '"';
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0].substr(0, 22), " 1234.500   2500.000  ");

    const auto settings = CrlfLines(ReadText(run_ / "z90term.cfg"));
    const auto expected = CrlfLines(z90test::SettingsText(TestSettings(), "\r\n"));
    ASSERT_EQ(settings.size(), 26u);
    ASSERT_EQ(expected.size(), 26u);
    // The run rounds the interval and the rate to the unit's clock and
    // derives the mode words (lines 5 and 22 to 25); the rest is as read.
    for (size_t i = 0; i < settings.size(); ++i) {
        if (i == 4 || (i >= 21 && i <= 24)) continue;
        EXPECT_EQ(settings[i], expected[i]) << "line " << i + 1;
    }
    EXPECT_NEAR(std::strtod(settings[4].c_str(), nullptr), 1.0, 0.01) << settings[4];
}

// Ctrl-C ends the program at once, without the save question and without
// saving; a missing library is named, and the program ends with status 1.
TEST_P(WineConsole, CtrlCEndsAtOnceAndAMissingLibraryIsNamed) {
    {
        auto t = StartWindows();
        t->WaitForTextAt(26, 11, "press any key to continue");
        t->Keys("x");
        auto s = t->WaitForTextAt(18, 18, "Esc) Exit program");
        ASSERT_TRUE(Pane::Shows(s, 18, 18, "Esc) Exit program")) << Pane::Joined(s);
        t->Key("C-c");
        const std::string status = t->ExitStatus(10s);
        EXPECT_NE(status, "") << "still running after Ctrl-C";
        EXPECT_NE(status, "0");
        EXPECT_FALSE(fs::exists(run_ / "z90term.cfg"));
    }
    {
        const fs::path alone = run_ / "alone";
        fs::create_directories(alone);
        fs::copy_file(build_ / "bin" / "z90term.exe", alone / "z90term.exe");
        // The message goes to standard error after the console is restored;
        // Wine's console may end before it draws that last write, so the
        // message is read from a file.
        const fs::path err = run_ / "alone.err";
        Pane t(Program(alone / "z90term.exe") + " 2>" + Quote(err.string()), run_);
        t.WaitForTextAt(26, 11, "press any key to continue");
        t.Keys("x");
        EXPECT_EQ(t.ExitStatus(), "1");
        const std::string text = Pane::Joined(t.Settled());
        EXPECT_EQ(text.find("Main Menu"), std::string::npos) << text;
        const std::string message = ReadText(err);
        EXPECT_NE(message.find("adq32.dll"), std::string::npos) << message;
    }
}

// The examples built for Windows, on COM1 and on a port that is not there.
TEST_P(WineConsole, ExamplesReadAndScanOnCom1) {
    const std::string out = (run_ / "out").string();
    auto run = [&](const std::string& example, const std::string& args, int* status) {
        return RunCommand("cd " + Quote(run_.string()) + " && " + Program(build_ / "bin" / example) + " " + args +
                              " 2>" + Quote(out + ".err"),
                          status);
    };
    int status = -1;
    std::string text = run("polled_readings.exe", "-n 3", &status);
    EXPECT_EQ(status, 0) << text << ReadText(out + ".err");
    EXPECT_NE(text.find("signed on: firmware version 90"), std::string::npos) << text;
    const std::regex reading("   [1-3]  channel 0/0 +[0-9]+ counts +1234\\.[45][0-9]+ mV\r?");
    int readings = 0;
    std::stringstream lines(text);
    for (std::string l; std::getline(lines, l);) readings += std::regex_match(l, reading);
    EXPECT_EQ(readings, 3) << text;

    text = run("scan_to_csv.exe", "-n 2 -i 0.5 -l 0,1", &status);
    EXPECT_EQ(status, 0) << text << ReadText(out + ".err");
    const std::regex row("([12]),[0-9.]+,([0-9.]+),([0-9.]+)\\r?");
    int rows = 0;
    std::stringstream csv(text);
    for (std::string l; std::getline(csv, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, row)) continue;
        ++rows;
        EXPECT_NEAR(std::stod(m[2]), 1234.5, 0.5) << l;
        EXPECT_NEAR(std::stod(m[3]), 2500.0, 0.5) << l;
    }
    EXPECT_EQ(rows, 2) << text;

    // COM9 is not mapped in the prefix: the port check says so.
    run("polled_readings.exe", "-p 9", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(ReadText(out + ".err").find("COM9 (\\\\.\\COM9): no such device"), std::string::npos) << ReadText(out + ".err");
}

INSTANTIATE_TEST_SUITE_P(Builds, WineConsole, ::testing::ValuesIn(WindowsBuilds()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = fs::path(info.param).filename().string();
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name + "_" + std::to_string(info.index);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WineConsole);

TEST(WineConsoleBuilds, AreNamed) {
    if (WindowsBuilds().empty()) GTEST_SKIP() << "ADQ32_WINE_BUILDS names no Windows build: scripts/windows runs this";
}

class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!WindowsBuilds().empty()) g_world = new WineWorld;
    }
    void TearDown() override {
        delete g_world;
        g_world = nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);
    return RUN_ALL_TESTS();
}
