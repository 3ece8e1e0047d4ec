// A program run in a private tmux server at a given size: its screen is read
// back as text, keys are typed into it.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace z90test {

inline std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

inline std::string RunCommand(const std::string& command, int* status = nullptr) {
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int st = ::pclose(p);
        if (status) *status = st;
    }
    return out;
}

inline bool HaveTmux() {
    int status = -1;
    RunCommand("command -v tmux >/dev/null 2>&1", &status);
    return status == 0;
}

// `length` characters of a captured screen from `column` of `row`, both
// counted from 1.
inline std::string ScreenAt(const std::vector<std::string>& rows, int column, int row, size_t length) {
    return rows[static_cast<size_t>(row - 1)].substr(static_cast<size_t>(column - 1), length);
}
// Whether a captured screen shows `text` at `column` of `row`.
inline bool ScreenShows(const std::vector<std::string>& rows, int column, int row, const std::string& text) {
    return ScreenAt(rows, column, row, text.size()) == text;
}

class TmuxSession {
public:
    // Runs `command` in `cwd` on a terminal of columns x rows (no status line).
    TmuxSession(const std::string& command, const std::string& cwd, int columns, int rows, const std::string& confDir) {
        static int counter = 0;
        socket_ = "z90term-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        const std::string conf = confDir + "/tmux-" + std::to_string(counter) + ".conf";
        if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
            std::fputs("set -g status off\nset -g remain-on-exit on\nset -g default-terminal screen\n", f);
            std::fclose(f);
        }
        // The exit status goes to a file: tmux may report a pane dead before
        // it has collected the status.
        statusFile_ = confDir + "/exit-status-" + std::to_string(counter);
        const std::string wrapped = command + "; echo $? > " + Quote(statusFile_);
        int status = -1;
        RunCommand(Tmux("-f " + Quote(conf) + " new-session -d -x " + std::to_string(columns) + " -y " +
                        std::to_string(rows) + " -c " + Quote(cwd) + " " + Quote(wrapped)),
                   &status);
        started_ = status == 0;
    }
    ~TmuxSession() { RunCommand(Tmux("kill-server") + " 2>/dev/null"); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }

    // The screen, one string per row, trailing blanks cut.
    std::vector<std::string> Screen() const {
        std::vector<std::string> rows;
        std::string text = RunCommand(Tmux("capture-pane -p -t 0"));
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
            rows.push_back(text.substr(start, nl - start));
        }
        return rows;
    }
    std::string ScreenText() const {
        std::string all;
        for (const auto& r : Screen()) all += r + "\n";
        return all;
    }
    // Row `row` (from 1) of the screen, "" beyond its end.
    std::string Row(int row) const {
        const auto rows = Screen();
        return row >= 1 && row <= static_cast<int>(rows.size()) ? rows[static_cast<size_t>(row - 1)] : "";
    }
    // Waits until `done` holds for the screen, looking every `pollSeconds`;
    // false when the time runs out.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, double seconds = 10.0,
                 double pollSeconds = 0.05) const {
        timespec start;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (done(Screen())) return true;
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9 > seconds) {
                return false;
            }
            const auto whole = static_cast<time_t>(pollSeconds);
            timespec pause{whole, static_cast<long>((pollSeconds - static_cast<double>(whole)) * 1e9)};
            ::nanosleep(&pause, nullptr);
        }
    }
    // Waits until `text` stands at (column, row).
    bool WaitForTextAt(int column, int row, const std::string& text, double seconds = 10.0) const {
        return WaitFor([&](const std::vector<std::string>& rows) {
            if (row < 1 || row > static_cast<int>(rows.size())) return false;
            const std::string& r = rows[static_cast<size_t>(row - 1)];
            return r.size() >= static_cast<size_t>(column - 1) + text.size() &&
                   r.compare(static_cast<size_t>(column - 1), text.size(), text) == 0;
        }, seconds);
    }
    bool WaitForText(const std::string& text, double seconds = 10.0) const {
        return WaitFor([&](const std::vector<std::string>& rows) {
            for (const auto& r : rows) {
                if (r.find(text) != std::string::npos) return true;
            }
            return false;
        }, seconds);
    }
    // Keys by tmux name ("Enter", "Escape", "BSpace", "Up") or literal text.
    void SendKey(const std::string& name) const { RunCommand(Tmux("send-keys -t 0 " + Quote(name))); }
    void SendText(const std::string& text) const { RunCommand(Tmux("send-keys -t 0 -l " + Quote(text))); }
    void Resize(int columns, int rows) const {
        RunCommand(Tmux("resize-window -t 0 -x " + std::to_string(columns) + " -y " + std::to_string(rows)));
    }
    // Waits for the program to end; `status` is its exit status ("0"...).
    bool WaitForExit(std::string* status, double seconds = 20.0) const {
        const bool ended = WaitFor([&](const std::vector<std::string>&) { return !ExitStatus().empty(); }, seconds);
        *status = ExitStatus();
        return ended;
    }

private:
    std::string Tmux(const std::string& args) const { return "env -u TMUX tmux -L " + Quote(socket_) + " " + args; }

    std::string ExitStatus() const {
        std::FILE* f = std::fopen(statusFile_.c_str(), "r");
        if (!f) return "";
        char line[32] = {};
        const bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        std::string s = got ? line : "";
        if (s.empty() || s.back() != '\n') return "";  // not written out yet
        s.pop_back();
        return s;
    }

    std::string socket_;
    std::string statusFile_;
    bool started_ = false;
};

}  // namespace z90test
