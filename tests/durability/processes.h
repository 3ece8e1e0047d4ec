// The programs a durability or unplug test runs: z90sim serving a link path,
// and z90term on a pseudo-terminal that the test owns, so that the test can
// type into it, replay everything it showed and kill it, and only it.
//
// Both are started with calls that are safe between fork and exec, so tests
// may run several of them from threads at once.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"
#include "scan_list.h"
#include "settings_file.h"
#include "temp_dir.h"
#include "wall_clock.h"
#include "terminal_screen.h"

extern char** environ;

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

// Argument and environment arrays built before a fork, for exec.
class ExecArgs {
public:
    explicit ExecArgs(std::vector<std::string> items) : items_(std::move(items)) {
        for (auto& s : items_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char* const* get() { return ptrs_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> ptrs_;
};

// This process's environment with `set` ("NAME=value") put in place and
// `drop` names taken out.
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set,
                                                const std::vector<std::string>& drop = {}) {
    std::vector<std::string> env;
    auto named = [](const std::string& entry, const std::string& name) {
        return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const auto& s : set) keep = keep && !named(entry, s.substr(0, s.find('=')));
        for (const auto& d : drop) keep = keep && !named(entry, d);
        if (keep) env.push_back(entry);
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

// z90sim --link PATH with the given options; its messages go to the log
// file that the test names.
using Simulator = adq::test::SimProcess;

// A program on a pseudo-terminal of 80x25 whose output is replayed on a
// TerminalScreen as it comes.
class ConsoleProcess {
public:
    ConsoleProcess(const std::string& program, const std::string& cwd, const std::vector<std::string>& env,
                   const std::vector<std::string>& args = {})
        : screen_(80, 25) {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        ExecArgs argv(words);
        ExecArgs envp(env);
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork in a threaded process.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, STDIN_FILENO);
            dup2(slave, STDOUT_FILENO);
            dup2(slave, STDERR_FILENO);
            if (slave > STDERR_FILENO) close(slave);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execve(program.c_str(), argv.get(), envp.get());
            _exit(127);
        }
        // Only the program holds the terminal: once it is gone, the last of
        // its output can be read and then the master reports the end.
        close(slave);
    }
    ~ConsoleProcess() {
        Kill();
        if (master_ >= 0) close(master_);
    }
    ConsoleProcess(const ConsoleProcess&) = delete;
    ConsoleProcess& operator=(const ConsoleProcess&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    TerminalScreen& screen() { return screen_; }
    const std::string& output() const { return output_; }

    void Send(const std::string& keys) {
        size_t done = 0;
        while (done < keys.size()) {
            const ssize_t n = write(master_, keys.data() + done, keys.size() - done);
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
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                for (int i = 0; i < 200 && ReadSome(1.0); ++i) {
                }
                return status;
            }
            const double left = until - Now();
            if (left <= 0) return -1;
            if (!ReadSome(left)) Sleep(std::min(left, 0.02));
        }
        return -1;
    }

    // SIGKILL, then everything the program wrote before it died.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        for (int i = 0; i < 200 && ReadSome(1.0); ++i) {
        }
    }

    // Processor time the program has used so far, in seconds.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        if (close == std::string::npos) return -1;
        std::istringstream fields(all.substr(close + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) {
                stime = std::stoull(f);
                break;
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    int OpenDescriptors() const {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

private:
    // Waits at most `seconds` for output and replays it; false once the
    // terminal has no writer left.
    bool ReadSome(double seconds) {
        pollfd p{master_, POLLIN, 0};
        const int ms = static_cast<int>(seconds * 1000.0) + 1;
        const int r = poll(&p, 1, ms > 100 ? 100 : ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        char buf[4096];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
            // EIO: nobody holds the terminal any more. Sleep out the wait
            // asked for rather than come back at once.
            return false;
        }
        output_.append(buf, static_cast<size_t>(n));
        screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    TerminalScreen screen_;
    std::string output_;
};

}  // namespace z90test
