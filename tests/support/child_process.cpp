/*
 * Starts a program in a child process, optionally on a pseudo-terminal, then watches, stops and
 * reaps it. The constructor prepares arguments, environment and terminal, forks, and waits on a
 * pipe until the exec has succeeded or the child has sent its errno. After that, Signal, Poll,
 * Wait, Kill and Stop share the pid and the cached wait status: once the status is set the child
 * is reaped, so nothing may signal or wait for that pid again. ReadTerminal works on the master
 * side of the terminal, independently of the status.
 */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "wall_clock.h"

extern char** environ;

namespace z90test {

namespace {

// Rounds up so that a short remainder doesn't become a zero time-out and a busy loop: 0.0004 s
// gives 1 ms, 0.25 s gives 251 ms.
int Milliseconds(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0) + 1; }

// The '=' must follow the name directly, so "PATH" matches "PATH=/bin" but not "PATHS=x".
bool Named(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

std::vector<std::string> Environment(const ChildOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool keep = true;
        // An inherited entry that setEnv replaces is left out here, so the child doesn't get the
        // same name twice.
        for (const auto& s : o.setEnv) keep = keep && !Named(entry, s.substr(0, s.find('=')));
        for (const auto& d : o.dropEnv) keep = keep && !Named(entry, d);
        if (keep) env.push_back(entry);
    }
    env.insert(env.end(), o.setEnv.begin(), o.setEnv.end());
    return env;
}

// The program's path: as given when it names a folder, else the first
// executable of that name on PATH.
std::string ProgramPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The bound is inclusive so that an empty last entry counts: in "/bin:" the second round
    // starts at 5, the size, and tries the current folder.
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return name;
}

// The pointers lead into the strings themselves, so `items` must outlive the result and stay
// unchanged. The closing null is the end mark execve needs.
std::vector<char*> Pointers(std::vector<std::string>& items) {
    std::vector<char*> p;
    for (auto& s : items) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// A pseudo-terminal pair of that size, both ends closed on exec.
bool OpenTerminal(int columns, int rows, int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0 ||
        (slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        close(master);
        master = -1;
        return false;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &ws);
    return true;
}

// In the child: puts `s` on descriptor `target`.
bool Attach(const Stream& s, int target, const char* path, int slave) {
    int from = -1;
    switch (s.kind) {
    case Stream::kInherit:
        return true;
    case Stream::kNull:
        from = open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        break;
    case Stream::kFile:
        from = target == STDIN_FILENO ? open(path, O_RDONLY) : open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
    case Stream::kDescriptor:
        from = s.fd;
        break;
    case Stream::kTerminal:
        from = slave;
        break;
    case Stream::kStdout:
        from = STDOUT_FILENO;
        break;
    }
    if (from < 0) return false;
    // dup2 onto the same number does nothing and would leave a close-on-exec flag set, so the flag
    // is cleared by hand.
    if (from == target) return fcntl(target, F_SETFD, 0) == 0;  // keep it across exec
    if (dup2(from, target) < 0) return false;
    // Closes only what was opened here; numbers 0 to 2 stay, as they may be standard streams
    // themselves.
    if ((s.kind == Stream::kNull || s.kind == Stream::kFile) && from > STDERR_FILENO) close(from);
    return true;
}

[[noreturn]] void Fail(int report) {
    // Saved first, because write may change errno. _exit then skips the exit handlers and stdio
    // buffers copied from the parent.
    const int e = errno;
    if (write(report, &e, sizeof e) < 0) {
    }
    _exit(127);
}

}  // namespace

// Groups and gid go first, since after setuid the process no longer has the right to change them.
// The setuid(0) call must fail, which proves that root can't be regained; a user with uid 0 is
// therefore refused.
bool BecomeUser(const TestUser& user) {
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0 && setuid(0) != 0 &&
           geteuid() == user.uid;
}

ChildProcess::ChildProcess(const ChildOptions& o) {
    if (o.argv.empty()) return;
    const bool onTerminal =
        o.in.kind == Stream::kTerminal || o.out.kind == Stream::kTerminal || o.err.kind == Stream::kTerminal;
    if (onTerminal) {
        if (!OpenTerminal(o.columns, o.rows, master_, slave_)) return;
        tcgetattr(slave_, &initialMode_);
    }
    // Built before the fork: the child only execs.
    const std::string program = ProgramPath(o.argv[0]);
    std::vector<std::string> args = o.argv, env = Environment(o);
    std::vector<char*> argv = Pointers(args), envp = Pointers(env);
    const std::string inPath = o.in.path, outPath = o.out.path, errPath = o.err.path;
    // The child reports a failed start here; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return;

    pid_ = fork();
    if (pid_ == 0) {
        // Only a session leader can take a controlling terminal, hence setsid before TIOCSCTTY.
        if (onTerminal && (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0)) Fail(report[1]);
        // Output is attached before error, so kStdout for error means the child's new output, not
        // the parent's.
        if (!Attach(o.in, STDIN_FILENO, inPath.c_str(), slave_) ||
            !Attach(o.out, STDOUT_FILENO, outPath.c_str(), slave_) ||
            !Attach(o.err, STDERR_FILENO, errPath.c_str(), slave_))
            Fail(report[1]);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) Fail(report[1]);
        // Set before the change of user, while the process may still have the right to raise a
        // hard limit.
        if (o.limit) {
            const rlimit r{o.limit->value, o.limit->value};
            if (setrlimit(o.limit->resource, &r) != 0) Fail(report[1]);
        }
        if (o.user && !BecomeUser(*o.user)) Fail(report[1]);
        execve(program.c_str(), argv.data(), envp.data());
        Fail(report[1]);
    }
    // With its own write end open, the parent would never see the end of the pipe in the read
    // below.
    close(report[1]);
    if (pid_ < 0) {
        close(report[0]);
        return;
    }
    int childErrno = 0;
    ssize_t n;
    while ((n = read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // Bytes mean the start failed: the child is reaped, pid_ becomes -1 and the caller finds the
    // child's error in errno. Zero bytes mean exec closed the pipe.
    if (n > 0) {
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        errno = childErrno;
        return;
    }
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (!o.keepTerminal && slave_ >= 0) {
        // Only the program holds its side: once it is gone, the last of its
        // output can be read and then reading reports the end.
        close(slave_);
        slave_ = -1;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) Kill();
    if (pidfd_ >= 0) close(pidfd_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

void ChildProcess::Signal(int sig) const {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> ChildProcess::Poll() {
    // A reaped pid may be reused by the system, so a known status is returned without another
    // waitpid.
    if (pid_ <= 0 || status_) return status_;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_;
}

std::optional<int> ChildProcess::Wait(double seconds) {
    const double until = Now() + seconds;
    // Polls before looking at the clock, so even a wait of 0 seconds notices a child that has
    // ended.
    while (pid_ > 0 && !Poll()) {
        const double left = until - Now();
        if (left <= 0) break;
        if (pidfd_ >= 0) {
            // The pidfd becomes readable when the child ends. Without one, the loop sleeps in
            // steps of at most 10 ms.
            pollfd p{pidfd_, POLLIN, 0};
            poll(&p, 1, Milliseconds(left));
        } else {
            const double step = left < 0.01 ? left : 0.01;
            timespec ts{0, static_cast<long>(step * 1e9)};
            nanosleep(&ts, nullptr);
        }
    }
    return status_;
}

int ChildProcess::Kill() {
    if (pid_ <= 0) return -1;
    if (!status_) {
        // A child that has already ended but isn't reaped is unaffected, and waitpid still yields
        // its own status.
        kill(pid_, SIGKILL);
        int st = 0;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        status_ = st;
    }
    return *status_;
}

int ChildProcess::Stop(int sig, double seconds) {
    Signal(sig);
    if (const auto st = Wait(seconds)) return *st;
    return Kill();
}

// Returns the number of bytes appended, at most 4096 a call, 0 when nothing came in time, and -1
// at the end or without a terminal.
int ChildProcess::ReadTerminal(std::string& into, double seconds) {
    if (master_ < 0) return -1;
    pollfd p{master_, POLLIN, 0};
    const int r = poll(&p, 1, Milliseconds(seconds));
    if (r <= 0) return 0;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
    return -1;  // EIO: nobody holds the program's side any more
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int ChildProcess::ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace z90test
