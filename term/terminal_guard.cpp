/*
 * Saves a terminal's mode and restores it when the process exits or a guarded signal arrives.
 * GuardTerminal fills the shared state and hooks both paths; whichever runs first clears g_active,
 * so the other does not repeat the restore. The signal path writes the prepared bytes and resets
 * the mode, while the exit path prefers the orderly callback if one is set.
 */
#include "terminal_guard.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace z90 {

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};

int g_fd = -1;
termios g_saved{};
bool g_haveSaved = false;
volatile sig_atomic_t g_active = 0;
char g_restoreBytes[256];
size_t g_restoreLength = 0;
void (*g_orderly)() = nullptr;
bool g_installed = false;

void RawRestore() {
    if (g_restoreLength > 0) {
        size_t done = 0;
        while (done < g_restoreLength) {
            const ssize_t n = ::write(g_fd, g_restoreBytes + done, g_restoreLength - done);
            // A failed write ends the loop instead of being retried forever; the mode is still
            // reset afterwards.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    if (g_haveSaved) ::tcsetattr(g_fd, TCSANOW, &g_saved);
}

void OnSignal(int sig) {
    if (g_active) {
        g_active = 0;
        RawRestore();
    }
    // SA_RESETHAND has put the default action back; it runs once this returns.
    ::raise(sig);
}

void OnExit() {
    if (!g_active) return;
    g_active = 0;
    // The callback is used only here, since a signal handler may not make arbitrary library calls.
    if (g_orderly) {
        g_orderly();
    } else {
        RawRestore();
    }
}

}  // namespace

void GuardTerminal(int fd) {
    g_fd = fd;
    g_haveSaved = ::tcgetattr(fd, &g_saved) == 0;
    g_active = 1;
    // A repeated call refreshes the descriptor and saved mode, but registers no second exit
    // handler.
    if (g_installed) return;
    g_installed = true;
    std::atexit(OnExit);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kGuardedSignals) {
        struct sigaction old;
        // A signal that is ignored (nohup) or already handled (a sanitizer's
        // fault report) keeps its handler.
        if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) {
            continue;
        }
        ::sigaction(sig, &sa, nullptr);
    }
}

void SetTerminalRestoreBytes(const std::string& bytes) {
    const size_t n = bytes.size() < sizeof g_restoreBytes ? bytes.size() : sizeof g_restoreBytes;
    g_restoreLength = 0;
    std::memcpy(g_restoreBytes, bytes.data(), n);
    g_restoreLength = n;
}

void SetOrderlyRestore(void (*restore)()) { g_orderly = restore; }

// The saved mode and bytes are kept, so RestoreTerminalNow still works after this.
void ReleaseTerminalGuard() {
    g_active = 0;
    g_orderly = nullptr;
}

void RestoreTerminalNow() { RawRestore(); }

}  // namespace z90
