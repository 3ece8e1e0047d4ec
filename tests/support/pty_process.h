// A program run on a pseudo-terminal whose output is collected, for tests
// of how z90term treats its terminal. The terminal is kept open after the
// program ends, so that the line mode it left can be looked at.
#pragma once

#include <sys/ioctl.h>
#include <unistd.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "wall_clock.h"

namespace z90test {

class PtyProcess {
public:
    PtyProcess(const std::vector<std::string>& argv, const std::string& cwd, int columns = 80, int rows = 25,
               const char* term = "xterm")
        : child_(Options(argv, cwd, columns, rows, term)) {}
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    bool started() const { return child_.started() && child_.terminal() >= 0; }
    pid_t pid() const { return child_.pid(); }
    const std::string& output() const { return output_; }
    const termios& initialMode() const { return child_.initialMode(); }
    termios Mode() const {
        termios t{};
        ::tcgetattr(child_.programTerminal() >= 0 ? child_.programTerminal() : child_.terminal(), &t);
        return t;
    }

    // Reads output until it holds `text` after position `from`, or the time runs out.
    bool WaitForOutput(const std::string& text, double seconds = 10.0, size_t from = 0) {
        return ReadUntil([&] { return output_.find(text, from) != std::string::npos; }, seconds);
    }
    // Until the program has taken the terminal out of line mode.
    bool WaitForScreenMode(double seconds = 10.0) {
        return ReadUntil([&] { return (Mode().c_lflag & ICANON) == 0; }, seconds);
    }
    void Send(const std::string& keys) {
        if (::write(child_.terminal(), keys.data(), keys.size()) < 0) {
        }
    }
    void Resize(int columns, int rows) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(child_.terminal(), TIOCSWINSZ, &ws);
    }
    // The wait status once the program has ended, reading its output meanwhile.
    std::optional<int> WaitForExit(double seconds = 10.0) {
        ReadUntil([&] { return child_.Poll().has_value(); }, seconds);
        while (child_.ReadTerminal(output_, 0) > 0) {
        }
        return child_.Poll();
    }

private:
    static ChildOptions Options(const std::vector<std::string>& argv, const std::string& cwd, int columns, int rows,
                                const char* term) {
        ChildOptions o;
        o.argv = argv;
        o.cwd = cwd;
        o.setEnv = {std::string("TERM=") + term};
        o.dropEnv = {"LD_LIBRARY_PATH"};
        o.in = o.out = o.err = Stream::Terminal();
        o.columns = columns;
        o.rows = rows;
        o.keepTerminal = true;
        return o;
    }
    // Reads output in steps of at most 20 ms until `done` holds or `seconds` are over.
    template <typename Done>
    bool ReadUntil(Done done, double seconds) {
        const double until = Now() + seconds;
        for (;;) {
            if (done()) return true;
            const double left = until - Now();
            if (left <= 0) return false;
            child_.ReadTerminal(output_, left < 0.02 ? left : 0.02);
        }
    }

    ChildProcess child_;
    std::string output_;
};

}  // namespace z90test
