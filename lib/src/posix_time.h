// The monotonic clock in nanoseconds, and sleeps and polls to an instant on
// it, for the Linux ports (the termios port and the network port): their
// waits end on the millisecond boundary that MonotonicClock counts in.
#pragma once

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

namespace adq::posix_time {

inline constexpr int64_t kNsPerMs = 1000000;
inline constexpr int64_t kNsPerS = 1000000000;

inline int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

inline timespec Timespec(int64_t ns) {
    return {static_cast<time_t>(ns / kNsPerS), static_cast<long>(ns % kNsPerS)};
}

// The instant at which the monotonic millisecond count has advanced by `ms`.
inline int64_t MsBoundaryAfter(int32_t ms) { return (NowNs() / kNsPerMs + ms) * kNsPerMs; }

inline void SleepUntilNs(int64_t at) {
    const timespec ts = Timespec(at);
    // Absolute, so an interrupted sleep goes on to the same instant.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Polls one descriptor until `until`; the revents, 0 at the deadline,
// POLLERR when poll itself fails.
inline short PollUntil(int fd, short events, int64_t until) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int64_t left = until - NowNs();
        if (left <= 0) return 0;
        const timespec ts = Timespec(left);
        const int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) return p.revents;
        if (r == 0) return 0;
        if (errno != EINTR) return POLLERR;
    }
}

}  // namespace adq::posix_time
