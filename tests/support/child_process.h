// A program that a test or a benchmark runs as a child process: its
// arguments, environment, folder, standard streams (a file, a descriptor,
// /dev/null or a pseudo-terminal), a resource limit and the user it runs as,
// waited for with a time limit, signalled, and killed when it goes, so that
// no test leaves a process behind.
//
// Everything the child needs is built before the fork, and the child makes
// only calls that are safe between fork and exec, so tests may start several
// programs from threads at once. It needs neither GoogleTest nor the library.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <vector>

namespace z90test {

// An account a child may run as (test_user.h finds or makes them).
struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Turns this process, a forked child, into `user`, with no supplementary
// groups; false when any step fails or root could be had back.
bool BecomeUser(const TestUser& user);

// Where one of the child's standard streams goes.
struct Stream {
    enum Kind { kInherit, kNull, kFile, kDescriptor, kTerminal, kStdout };
    Kind kind = kInherit;
    std::string path;  // kFile: read, or appended to and made when missing
    int fd = -1;       // kDescriptor

    static Stream Inherit() { return {}; }
    static Stream Null() { return {kNull, "", -1}; }
    static Stream File(const std::string& path) { return {kFile, path, -1}; }
    static Stream Descriptor(int fd) { return {kDescriptor, "", fd}; }
    // The child's pseudo-terminal, which also becomes its controlling one.
    static Stream Terminal() { return {kTerminal, "", -1}; }
    // Standard error only: wherever standard output goes.
    static Stream AsStdout() { return {kStdout, "", -1}; }
};

struct ChildOptions {
    // argv[0] is the program: a path, or a name looked up on PATH.
    std::vector<std::string> argv;
    // This process's environment with these "NAME=value" put in place and
    // these names taken out.
    std::vector<std::string> setEnv;
    std::vector<std::string> dropEnv;
    std::string cwd;  // empty: this process's
    Stream in, out, err;
    // The pseudo-terminal's size, for a Stream::Terminal(). With
    // keepTerminal, this process holds the program's side open too, so that
    // the terminal outlives the program and can be looked at afterwards;
    // without, reading reports the end once the program is gone.
    int columns = 80, rows = 25;
    bool keepTerminal = false;
    struct Limit {
        int resource;  // RLIMIT_FSIZE, say
        rlim_t value;
    };
    std::optional<Limit> limit;
    std::optional<TestUser> user;
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildOptions& options);
    // SIGKILL, unless it has ended, and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Started and exec'd: false when the program could not be run at all.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool ended() const { return status_.has_value(); }

    // This process's side of the pseudo-terminal, -1 without one; the
    // program's side while it is kept; the line mode it had before the start.
    int terminal() const { return master_; }
    int programTerminal() const { return slave_; }
    const termios& initialMode() const { return initialMode_; }

    // Nothing once it has ended: its number may be another process's.
    void Signal(int sig) const;
    // The wait status once it has ended, without waiting.
    std::optional<int> Poll();
    // The wait status once it has ended, waiting up to `seconds`.
    std::optional<int> Wait(double seconds);
    // SIGKILL, and the wait status.
    int Kill();
    // `sig`, up to `seconds` for the end, then SIGKILL; the wait status.
    int Stop(int sig, double seconds);

    // Up to `seconds` for output on the terminal, appended to `into`: the
    // bytes read, 0 when none came, -1 once nobody holds the program's side.
    int ReadTerminal(std::string& into, double seconds);

    // The exit code of a wait status, or 128 + the signal that ended it.
    static int ExitCode(int status);

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int master_ = -1;
    int slave_ = -1;
    termios initialMode_{};
    std::optional<int> status_;
};

}  // namespace z90test
