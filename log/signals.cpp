#include "signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <initializer_list>

namespace z90log {

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reopen = 0;
int g_wake[2] = {-1, -1};

void OnSignal(int sig) {
    // The write below may change errno under the code that the signal interrupted.
    const int saved = errno;
    if (sig == SIGHUP)
        g_reopen = 1;
    else
        g_stop = 1;
    const char byte = 1;
    if (g_wake[1] >= 0) {
        [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
    }
    errno = saved;
}

void DrainWakePipe() {
    char drain[64];
    while (read(g_wake[0], drain, sizeof drain) > 0) {
    }
}

}  // namespace

double MonotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool InstallSignalHandlers() {
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A broker or a reader of standard output that goes away, or a file that
    // reaches the file-size limit, is an error to report, not a reason to die.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

bool StopRequested() { return g_stop != 0; }

void RequestStop() { OnSignal(SIGTERM); }

bool TakeReopenRequest() {
    if (!g_reopen) return false;
    g_reopen = 0;
    return true;
}

bool PauseUnlessSignalled(double seconds) {
    const double until = MonotonicSeconds() + seconds;
    for (;;) {
        if (g_stop || g_reopen) return false;
        const double left = until - MonotonicSeconds();
        if (left <= 0) return true;
        pollfd p{g_wake[0], POLLIN, 0};
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (poll(&p, 1, ms) > 0) DrainWakePipe();
    }
}

bool WaitWritableUnlessStopped(int fd) {
    for (;;) {
        // The flag first: a signal after this check leaves a byte in the pipe,
        // which ends the poll below at once.
        if (g_stop) {
            errno = ECANCELED;
            return false;
        }
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_wake[0], POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        if (p[1].revents) DrainWakePipe();
        // Room, or an error or hang-up that the next write will report.
        if (p[0].revents && !g_stop) return true;
    }
}

}  // namespace z90log
