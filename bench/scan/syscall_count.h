// Counts the system calls that a stretch of work makes, by running the work
// in a child process traced with ptrace (no seccomp filter, no strace). The
// work marks the stretch to count by calling MarkCounted() before and after
// it; calls outside the marks, such as a sign-on, are not counted.
//
// Tracing stops the child at every system call, which slows it by some
// microseconds a call: run the timed figures without it.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace adq::bench {

// The marker: a call that the library never makes.
inline void MarkCounted() { (void)syscall(SYS_getppid); }

struct SyscallCount {
    bool ok = false;     // traced to the end, with both marks seen
    bool workOk = false;  // the work's own verdict (its exit status)
    long total = 0;
    std::map<std::string, long> byName;
};

inline const char* SyscallName(long nr) {
    switch (nr) {
        case SYS_read: return "read";
        case SYS_write: return "write";
        case SYS_ioctl: return "ioctl";
        case SYS_ppoll: return "ppoll";
        case SYS_poll: return "poll";
        case SYS_clock_nanosleep: return "clock_nanosleep";
        case SYS_nanosleep: return "nanosleep";
        case SYS_clock_gettime: return "clock_gettime";
        default: return "other";
    }
}

// Runs `work` (true when it succeeded) in a traced child and counts its
// system calls between the two marks.
inline SyscallCount CountSyscalls(const std::function<bool()>& work) {
    SyscallCount count;
#if defined(__x86_64__)
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return count;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        raise(SIGSTOP);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return count;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int marks = 0;
    bool entering = true;
    long deliver = 0;  // a signal for the child, handed on at the next resume
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(deliver)) != 0) break;
        deliver = 0;
        if (waitpid(child, &status, 0) != child) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            count.workOk = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            break;
        }
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        if (entering) {
            user_regs_struct regs{};
            ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            const long nr = static_cast<long>(regs.orig_rax);
            if (nr == SYS_getppid) {
                ++marks;
            } else if (marks == 1) {
                ++count.total;
                ++count.byName[SyscallName(nr)];
            }
        }
        entering = !entering;
    }
    count.ok = marks == 2;
#else
    (void)work;
#endif
    return count;
}

}  // namespace adq::bench
