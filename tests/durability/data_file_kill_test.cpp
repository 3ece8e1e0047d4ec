// z90term killed with SIGKILL at a seeded random moment of a scan run on the
// simulated unit: the data file must hold whole lines only, and exactly the
// scans the screen showed, in order (the scan being shown at the kill may be
// missing, no other).
//
// DURABILITY_RUNS sets the number of kills (default 10), DURABILITY_SEED the
// seed of the moments (default 1), DURABILITY_JOBS how many runs go at once
// (default 5). The seed fixes each kill's moment, not what z90term is doing
// at it: how many kills land while a scan is being shown varies from run to
// run with timing. The checks hold whatever it lands on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "processes.h"

namespace {

using namespace z90test;

const std::string kBin = Z90_BIN_DIR;

int EnvInt(const char* name, int otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : otherwise;
}

// Channel 0 codes 0 and 1 (1000 mV, 250 mV), channel 2 code 0 (a slow sine),
// channel 3 code 0 (1500 mV with noise) and channel 4 code 0 (a ramp): the
// last three differ from scan to scan, so each line can be told apart.
const std::vector<int> kScanCodes = {1, 16, 0, 0, 0, 16};
constexpr double kInterval = 0.25;
// Longest time from the first run screen to the kill.
constexpr double kLongestRun = 2.5;

struct Cell {
    int column, row;
};

std::vector<Cell> GridCells(const std::vector<int>& codes) {
    std::vector<Cell> cells;
    for (int c = 0; c < 6; ++c) {
        for (int k = codes[static_cast<size_t>(c)] / 16; k <= codes[static_cast<size_t>(c)] % 16; ++k) {
            cells.push_back({c * 12 + 5, k + 3});
        }
    }
    return cells;
}

// The scan number row 25 shows, 0 when none.
int ScanNumberShown(const TerminalScreen& s) {
    const std::string& row = s.Row(25);
    if (row.compare(1, 7, "SCAN # ") != 0) return 0;
    int n = 0;
    for (size_t i = 8; i < row.size() && row[i] >= '0' && row[i] <= '9'; ++i) n = n * 10 + (row[i] - '0');
    return n;
}

// A field as "%9.3lf  " writes it: blanks, maybe a minus, digits, a point,
// three digits, at least 9 characters, then two blanks.
bool FieldShaped(const std::string& f) {
    if (f.size() < 11 || f.compare(f.size() - 2, 2, "  ") != 0) return false;
    const std::string number = f.substr(0, f.size() - 2);
    size_t i = number.find_first_not_of(' ');
    if (i == std::string::npos) return false;
    if (number[i] == '-') ++i;
    const size_t digits = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') ++i;
    if (i == digits || i + 4 != number.size() || number[i] != '.') return false;
    return std::all_of(number.begin() + static_cast<long>(i) + 1, number.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

struct Outcome {
    int run = 0;
    double killAfter = 0;  // seconds after the run screen appeared
    int killAtScan = 0;    // or, when above 0: as soon as this scan number shows
    int shown = 0;         // scan number on the screen at the end
    int lines = 0;         // whole lines in the data file
    std::string problem;   // empty when the file is as it must be
};

std::string Describe(const Outcome& o) {
    const std::string when = o.killAtScan > 0 ? "when scan " + std::to_string(o.killAtScan) + " showed"
                                              : std::to_string(o.killAfter) + " s into the run";
    return "run " + std::to_string(o.run) + " (killed " + when + ", " +
           std::to_string(o.shown) + " scans shown, " + std::to_string(o.lines) + " lines): " + o.problem;
}

// Checks the file against what each scan showed on the grid.
std::string CheckDataFile(const std::string& data, const std::vector<Cell>& cells,
                          const std::map<int, std::vector<std::string>>& shownByScan, int shown, int* lineCount) {
    *lineCount = static_cast<int>(std::count(data.begin(), data.end(), '\n'));
    if (!data.empty() && data.back() != '\n') return "the file ends inside a line";
    std::vector<std::string> lines;
    for (size_t start = 0; start < data.size();) {
        const size_t nl = data.find('\n', start);
        lines.push_back(data.substr(start, nl - start));
        start = nl + 1;
    }
    *lineCount = static_cast<int>(lines.size());
    const size_t width = cells.size() * 11;
    std::vector<std::string> carried(cells.size(), "");
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.size() != width) return "line " + std::to_string(i + 1) + " has " + std::to_string(l.size()) + " characters: \"" + l + "\"";
        // What the grid held when this scan's values had all been drawn; a
        // value equal to the previous scan's is not drawn again.
        if (auto it = shownByScan.find(static_cast<int>(i + 1)); it != shownByScan.end()) carried = it->second;
        for (size_t f = 0; f < cells.size(); ++f) {
            const std::string text = l.substr(f * 11, 11);
            if (!FieldShaped(text)) return "line " + std::to_string(i + 1) + " field " + std::to_string(f + 1) + " is \"" + text + "\"";
            if (text.substr(0, 9) != carried[f])
                return "line " + std::to_string(i + 1) + " field " + std::to_string(f + 1) + " is \"" + text +
                       "\", the screen showed \"" + carried[f] + "\"";
        }
    }
    if (*lineCount > shown) return "more lines than scans shown";
    if (*lineCount < shown - 1) return "scans shown are missing from the file";
    return "";
}

Outcome RunAndKill(int run, uint32_t seed) {
    Outcome o;
    o.run = run;
    std::mt19937 rng(seed * 1000003u + static_cast<uint32_t>(run));
    // Half the kills at a moment of the run, half the instant a new scan
    // number shows: then z90term is drawing that scan's values or writing
    // its line, the narrow window in which a torn line could arise.
    o.killAfter = std::uniform_real_distribution<double>(0.0, kLongestRun)(rng);
    if (rng() % 2 == 0) o.killAtScan = std::uniform_int_distribution<int>(1, 8)(rng);

    TempDir dir("z90-durable");
    if (dir.path().empty()) {
        o.problem = "no scratch folder";
        return o;
    }
    WriteText(dir.File("z90term.cfg"), ScanSettingsText(kInterval, kScanCodes));
    const std::string link = dir.File("com1");
    Simulator sim(kBin + "/z90sim", {"--seed", std::to_string(seed * 1000 + static_cast<uint32_t>(run) + 1)}, link,
                  dir.File("sim.log"));
    if (!sim.ready()) {
        o.problem = "the simulator did not start";
        return o;
    }
    // Declared before the program, which may still replay output when it goes.
    const std::vector<Cell> cells = GridCells(kScanCodes);
    std::map<int, std::vector<std::string>> shownByScan;
    ConsoleProcess term(kBin + "/z90term", dir.path(), link);
    if (!term.started()) {
        o.problem = "z90term did not start";
        return o;
    }
    TerminalScreen& screen = term.screen();
    screen.onPut = [&](int, int row) {
        if (row < 3 || row > 18) return;
        const int n = ScanNumberShown(screen);
        if (n == 0) return;
        auto& values = shownByScan[n];
        values.clear();
        for (const Cell& c : cells) values.push_back(screen.At(c.column, c.row, 9));
    };

    auto fail = [&](const std::string& what) {
        o.problem = what + "; screen:\n" + screen.Text();
        return o;
    };
    if (!term.WaitForText("Main Menu", 10)) return fail("no main menu");
    term.Send("5");
    if (!term.WaitForText("SCANNING  CONFIGURATION", 10)) return fail("no scanning configuration screen");
    term.Send("\r");
    if (!term.WaitForText("or just enter for no file", 30)) return fail("no file name prompt");
    term.Send("run.dat\r");
    if (!term.WaitForTextAt(1, 1, " CC    chan 0", 10)) return fail("no run screen");
    if (o.killAtScan > 0) {
        if (!term.WaitFor([&](const TerminalScreen& s) { return ScanNumberShown(s) >= o.killAtScan; }, 10))
            return fail("scan " + std::to_string(o.killAtScan) + " was not shown");
    } else {
        term.Watch(o.killAfter);
    }
    term.Kill();
    sim.Stop();

    o.shown = ScanNumberShown(screen);
    if (!std::filesystem::exists(dir.File("run.dat"))) return fail("the data file was not created");
    o.problem = CheckDataFile(ReadText(dir.File("run.dat")), cells, shownByScan, o.shown, &o.lines);
    return o;
}

TEST(DataFileDurability, KillDuringARunLeavesWholeLinesOfTheScansShown) {
    for (const char* f : {"z90sim", "z90term", "libadq32.so"}) {
        if (!std::filesystem::exists(kBin + "/" + f)) GTEST_SKIP() << f << " is not built";
    }
    const int runs = std::max(1, EnvInt("DURABILITY_RUNS", 10));
    const uint32_t seed = static_cast<uint32_t>(EnvInt("DURABILITY_SEED", 1));
    const int jobs = std::clamp(EnvInt("DURABILITY_JOBS", 5), 1, runs);

    std::vector<Outcome> outcomes(static_cast<size_t>(runs));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) {
        workers.emplace_back([&] {
            for (int r; (r = next++) < runs;) outcomes[static_cast<size_t>(r)] = RunAndKill(r, seed);
        });
    }
    for (auto& w : workers) w.join();

    int fine = 0, midScan = 0, withScans = 0, mostShown = 0;
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.problem, "") << Describe(o);
        if (!o.problem.empty()) continue;
        ++fine;
        if (o.lines == o.shown - 1) ++midScan;
        if (o.shown > 0) ++withScans;
        mostShown = std::max(mostShown, o.shown);
    }
    std::printf("data file durability: %d of %d kills (seed %u) left whole lines of the scans shown; "
                "%d kills came after scans were shown (up to %d), %d while a scan was being shown\n",
                fine, runs, seed, withScans, mostShown, midScan);
    // The moments must reach into the runs, or nothing was shown.
    if (runs >= 5) {
        EXPECT_GT(withScans, 0);
    }
}

}  // namespace

namespace {

// The check above on files made up to be wrong: each fault must be named.
TEST(DataFileDurability, CheckNamesTornMissingAndUnshownLines) {
    const std::vector<Cell> cells = {{5, 3}, {17, 3}};
    // Scan 3 drew nothing new: it showed what scan 2 left.
    const std::map<int, std::vector<std::string>> shown = {{1, {"    1.000", "    2.000"}},
                                                           {2, {"    3.000", "   -2.500"}}};
    const std::string l1 = "    1.000      2.000  \n", l2 = "    3.000     -2.500  \n";
    struct Case {
        std::string data;
        int shown;
        std::string problem;  // a part of the message, "" for none
    };
    const std::vector<Case> cases = {
        {l1 + l2 + l2, 3, ""},
        {l1 + l2, 3, ""},                       // killed while scan 3 was shown
        {"", 0, ""},
        {l1 + l2.substr(0, 15), 2, "ends inside a line"},
        {l1 + "    3.000  \n", 2, "has 11 characters"},
        {l1 + "    3.0000    -2.500  \n", 2, "field 1 is"},
        {l2 + l2, 2, "the screen showed \"    1.000\""},  // the first scan lost
        {l1 + l2 + l2, 2, "more lines than scans shown"},
        {l1, 3, "missing from the file"},
    };
    for (const Case& c : cases) {
        int lines = 0;
        const std::string problem = CheckDataFile(c.data, cells, shown, c.shown, &lines);
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.data;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.data << " gave \"" << problem << '"';
        }
    }
}

}  // namespace
