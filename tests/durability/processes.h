// The programs a durability or unplug test runs: z90sim serving a link path,
// and z90term on a pseudo-terminal that the test owns, so that the test can
// type into it, replay everything it showed and kill it, and only it. Tests
// may run several of them from threads at once (child_process.h).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "process_usage.h"
#include "sim_process.h"
#include "scan_list.h"
#include "settings_file.h"
#include "temp_dir.h"
#include "wall_clock.h"
#include "terminal_screen.h"

namespace z90test {

// A "z90term.cfg" for scanning: normal scans of `scanCodes` every `interval`
// seconds at 1000 conversions a second, 400 Hz filter, 24-bit bipolar.
inline std::string ScanSettingsText(double interval, const std::vector<int>& scanCodes, int scanType = 1) {
    Settings s;
    s.block.ScanInterval = interval;
    s.block.ScanType = static_cast<int16_t>(scanType);
    for (std::size_t c = 0; c < 6 && c < scanCodes.size(); ++c) s.block.ScanCodes[c] = static_cast<int16_t>(scanCodes[c]);
    z90::CountScanPoints(s.block);
    s.block.SampleRate = 1000.0f;
    return SettingsText(s);
}

// z90sim --link PATH with the given options; its messages go to the log
// file that the test names.
using Simulator = adq::test::SimProcess;

// z90term, or the program given, on a pseudo-terminal of 80x25 as a vt100
// whose output is replayed on a TerminalScreen as it comes; the library's
// port 0 is `com1`.
class ConsoleProcess {
public:
    ConsoleProcess(const std::string& program, const std::string& cwd, const std::string& com1,
                   const std::vector<std::string>& args = {},
                   std::optional<ChildOptions::Limit> limit = std::nullopt)
        : child_(Options(program, cwd, com1, args, limit)), screen_(80, 25) {}
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    bool started() const { return child_.started() && child_.terminal() >= 0; }
    pid_t pid() const { return child_.pid(); }
    TerminalScreen& screen() { return screen_; }
    const std::string& output() const { return output_; }

    void Send(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = write(child_.terminal(), keys.data() + done, keys.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Replays output until `done` holds or `seconds` are over.
    bool WaitFor(const std::function<bool(const TerminalScreen&)>& done, double seconds) {
        const double until = Now() + seconds;
        for (;;) {
            if (done(screen_)) return true;
            const double left = until - Now();
            if (left <= 0 || !ReadSome(left)) return done(screen_);
        }
    }
    bool WaitForText(const std::string& text, double seconds) {
        return WaitFor([&](const TerminalScreen& s) { return s.Contains(text); }, seconds);
    }
    bool WaitForTextAt(int column, int row, const std::string& text, double seconds) {
        return WaitFor([&](const TerminalScreen& s) {
            return s.At(column, row, static_cast<int>(text.size())) == text;
        }, seconds);
    }
    // Keeps replaying output for `seconds`.
    void Watch(double seconds) {
        WaitFor([](const TerminalScreen&) { return false; }, seconds);
    }

    // The wait status once the program has ended by itself, replaying its
    // output meanwhile; -1 when it still runs after `seconds`.
    int WaitForExit(double seconds) {
        const double until = Now() + seconds;
        for (;;) {
            if (const auto status = child_.Poll()) {
                ReadToTheEnd();
                return *status;
            }
            const double left = until - Now();
            if (left <= 0) return -1;
            if (!ReadSome(left)) child_.Wait(left);
        }
    }

    // SIGKILL, then everything the program wrote before it died.
    void Kill() {
        if (child_.ended()) return;
        child_.Kill();
        ReadToTheEnd();
    }

    // Processor time the program has used so far, in seconds, and the
    // descriptors it holds.
    double CpuSeconds() const { return adq::test::CpuSeconds(child_.pid()); }
    int OpenDescriptors() const { return adq::test::OpenDescriptors(child_.pid()); }

private:
    static ChildOptions Options(const std::string& program, const std::string& cwd, const std::string& com1,
                                const std::vector<std::string>& args, std::optional<ChildOptions::Limit> limit) {
        ChildOptions o;
        o.argv = {program};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.cwd = cwd;
        o.setEnv = {"TERM=vt100", "ADQ32_COM1=" + com1};
        o.dropEnv = {"LD_LIBRARY_PATH", "LINES", "COLUMNS"};
        o.in = o.out = o.err = Stream::Terminal();
        o.limit = limit;
        return o;
    }
    // Waits at most `seconds` (in steps of 100 ms) for output and replays
    // it; false once the terminal has no writer left.
    bool ReadSome(double seconds) {
        std::string got;
        const int n = child_.ReadTerminal(got, seconds < 0.1 ? seconds : 0.1);
        if (n > 0) {
            output_ += got;
            screen_.Feed(got);
        }
        return n >= 0;
    }
    // What is left once the program has gone.
    void ReadToTheEnd() {
        for (int i = 0; i < 200 && ReadSome(1.0); ++i) {
        }
    }

    ChildProcess child_;
    TerminalScreen screen_;
    std::string output_;
};

}  // namespace z90test
