// The wall clock for the tests that run real programs: seconds on the
// monotonic clock, a sleep that a signal does not cut short, and a poll with
// a time limit. Protocol tests use no wall clock: they run on a fake line's.
#pragma once

#include <time.h>

#include <cerrno>
#include <functional>

namespace z90test {

inline double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void Sleep(double seconds) {
    if (seconds <= 0) return;
    timespec ts{static_cast<time_t>(seconds),
                static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Polls `done` every 20 ms for up to `seconds`.
inline bool WaitUntil(const std::function<bool()>& done, double seconds) {
    const double until = Now() + seconds;
    while (!done()) {
        if (Now() > until) return false;
        Sleep(0.02);
    }
    return true;
}

}  // namespace z90test
