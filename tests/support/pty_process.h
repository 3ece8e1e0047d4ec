// A program run on a pseudo-terminal whose output is collected, for tests
// of how z90term treats its terminal.
#pragma once

#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace z90test {

// Forks the program onto the slave side of a new pseudo-terminal and keeps both sides open in the
// parent. Output is gathered only while one of the Wait methods runs, so output() does not grow
// between them. The destructor kills and reaps a program whose end has not been seen.
class PtyProcess {
public:
    PtyProcess(const std::vector<std::string>& argv, const std::string& cwd, int columns = 80, int rows = 25,
               const char* term = "xterm") {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = static_cast<unsigned short>(rows);
        int slave = -1;
        // On failure `pid_` stays -1, and started() reports false.
        if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
        ::tcgetattr(slave, &initial_);  // the line mode a shell would leave
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(master_);
            // Gives the child its own session with the slave as controlling terminal and standard
            // streams. The exit codes tell which step failed: 125 the terminal, 126 the directory,
            // 127 the exec. _exit skips the exit handlers and stream buffers copied from the
            // parent.
            if (::login_tty(slave) != 0) ::_exit(125);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::setenv("TERM", term, 1);
            ::unsetenv("LD_LIBRARY_PATH");
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            // execv needs the closing null, and takes the first argument as a path without
            // searching PATH.
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        slave_ = slave;  // kept open, so the terminal outlives the program and can be looked at
    }
    ~PtyProcess() {
        // A set status means that the child has been reaped, and its number may by now belong to
        // another process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }
    const termios& initialMode() const { return initial_; }
    termios Mode() const {
        termios t{};
        ::tcgetattr(slave_ >= 0 ? slave_ : master_, &t);
        return t;
    }

    // Reads output until it holds `text` after position `from`, or the time runs out.
    bool WaitForOutput(const std::string& text, double seconds = 10.0, size_t from = 0) {
        // Passing output().size() as `from` waits for new text only.
        return WaitUntil([&] { return output_.find(text, from) != std::string::npos; }, seconds);
    }
    // Until the program has taken the terminal out of line mode.
    bool WaitForScreenMode(double seconds = 10.0) {
        return WaitUntil([&] { return (Mode().c_lflag & ICANON) == 0; }, seconds);
    }
    void Send(const std::string& keys) {
        if (::write(master_, keys.data(), keys.size()) < 0) {
        }
    }
    // Setting a new size on the master makes the kernel send SIGWINCH to the terminal's foreground
    // process group.
    void Resize(int columns, int rows) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // The wait status once the program has ended, reading its output meanwhile.
    std::optional<int> WaitForExit(double seconds = 10.0) {
        WaitUntil([&] {
            int st;
            // Reaps at most once; the stored status answers later calls.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
            return status_.has_value();
        }, seconds);
        // The program's last output may still sit in the terminal when its status arrives.
        Drain();
        return status_;
    }

private:
    template <typename Done>
    bool WaitUntil(Done done, double seconds) {
        timespec start;
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            // Tested before the time, so a limit of zero still checks once.
            if (done()) return true;
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative and the sum still holds: from 1.9 s to 3.1 s
            // gives 2 - 0.8 = 1.2.
            const double spent = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) * 1e-9;
            if (spent > seconds) return false;
            // Serves as the loop's pause, and keeps the program from blocking on a full terminal
            // buffer.
            ReadSome(20);
        }
    }
    void ReadSome(int ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) output_.append(buf, static_cast<size_t>(n));
        } else if (p.revents & (POLLHUP | POLLERR)) {
            // Poll returns at once after a hang-up, so without this pause WaitUntil would spin.
            timespec pause{0, ms * 1000000L};  // the other side is gone: nothing to read
            ::nanosleep(&pause, nullptr);
        }
    }
    void Drain() {
        // Bounded at 50 reads, so a descendant that keeps writing cannot hold the test here.
        for (int i = 0; i < 50; ++i) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            output_.append(buf, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    termios initial_{};
    std::string output_;
    std::optional<int> status_;
};

}  // namespace z90test
