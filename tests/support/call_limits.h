// How long the library's calls may take when the line or the network goes,
// as its waits add up, and the check that a call keeps its limit and sleeps
// while it waits: for the tests that take a unit away under a caller of the
// exports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "adq32.h"
#include "process_usage.h"
#include "wall_clock.h"

namespace adq::test {

constexpr double kTick = 1.0 / 18.2;
constexpr double kDeadByte = 3.0;  // a byte that the line does not take is retried this long
constexpr double kQuick = 0.5;     // a call that finds no port to open or use
constexpr double kMargin = 0.5;    // scheduling, process start-up
constexpr double kRecoveryPause = 0.2;

// The reply time-out the sign-on sets: averaging / rate + 2 s.
inline double ReplyTimeout(const DeviceBlock& b) {
    return b.RemoteAveraging / static_cast<double>(b.SampleRate) + 2.0;
}

// A call's result, and the wall and processor time it took.
struct Timed {
    int16_t result;
    double wall, cpu;
};

template <typename Call>
Timed Measure(Call call) {
    const double wall0 = z90test::Now(), cpu0 = CpuSeconds();
    const int16_t r = call();
    return {r, z90test::Now() - wall0, CpuSeconds() - cpu0};
}

// The call returned `expected` within `limit`, asleep nearly all the time;
// its figures are printed.
inline void ExpectWithin(const char* call, const Timed& t, int16_t expected, double limit) {
    EXPECT_EQ(t.result, expected) << call;
    EXPECT_LE(t.wall, limit) << call << " took " << t.wall << " s";
    EXPECT_LT(t.cpu, 0.05 * t.wall + 0.02) << call << " used " << t.cpu << " s of processor in " << t.wall << " s";
    std::printf("  %-40s %6.2f s (limit %6.2f s), processor %.3f s\n", call, t.wall, limit, t.cpu);
}

}  // namespace adq::test
