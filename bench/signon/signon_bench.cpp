// SignOn against z90sim with line pacing on, at 9600 and at 300 baud. Each
// sample starts a fresh simulated unit (idle at 300 baud, as after power-up),
// signs on once and measures wall and CPU time beside two schedules worked
// out from the instant the sign-on began:
//
//   - "ideal (sim)": every step on its instant, with the tick waits (5, 2, 5,
//     4 ticks) ending where the tick clock puts them from there, the quiet
//     checks of 0.1 s, and the line time of every byte that z90sim paces:
//     the unit's (the wake-up answer, the baud echo, the read-back and the
//     version reply). z90sim takes the host's bytes as they are written.
//   - "least (line)": the same on a real line, where the host's bytes take
//     their line time too: the wake-up byte, 0x88 and the baud code at 300
//     baud, then the sync byte, the 12 settings bytes, the 15 interval and
//     scan-list bytes and the version request at the working rate, each
//     behind the one before.
//
// "late" is the wall time beyond the ideal schedule: a step that ends late
// and so misses a tick shows as a whole tick (55 ms) late. The goal: at most
// 30 ms late (no tick missed), CPU under 2 % of the wall time, in every
// sample. Exit status 0 when it is met.
//
//   signon_bench           5 samples at each rate
//   signon_bench --quick   2 samples at each rate
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "link.h"
#include "posix_port.h"
#include "signon.h"
#include "sim_process.h"

namespace {

constexpr double kGoalLateMs = 30.0;
constexpr double kGoalCpuShare = 0.02;

double NowMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double CpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The end of an ideal sign-on begun at library millisecond `t0` (with its
// fraction) at `baud`: every step on its instant, the unit answering at
// once. With `hostLine`, the host's bytes take their line time, each behind
// the one before, as on a real line; without, they reach the unit as they
// are written, as z90sim takes them.
double IdealEnd(double t0, int32_t baud, bool hostLine) {
    const double slow = 10000.0 / 300, fast = 10000.0 / baud;
    double t = t0, hostFree = t0;
    // The host writes `bytes` at t (the write returns at once); the instant
    // the last of them reaches the unit.
    auto send = [&](int bytes, double byteMs) {
        hostFree = std::max(t, hostFree) + (hostLine ? bytes * byteMs : 0);
        return hostFree;
    };
    // The library's waits start on the whole millisecond it reads.
    auto ticks = [&](int32_t n) { t = static_cast<double>(adq::MsForTick(adq::TicksAt(static_cast<int64_t>(t)) + n)); };
    auto quiet = [&] { t = std::floor(t) + 100; };
    t = send(1, slow) + slow;  // wake-up byte and the unit's 3
    ticks(5);
    quiet();
    send(1, slow);  // 0x88
    quiet();
    ticks(2);
    t = send(1, slow) + slow;  // baud code and its echo
    ticks(5);                  // after the reopen at the working rate
    send(1, fast);             // sync byte
    t = send(12, fast) + 3 * fast;  // settings and their read-back
    send(15, fast);                 // interval and scan list
    ticks(4);
    t = send(3, fast) + 2 * fast;  // version request and its reply
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int samples = quick ? 2 : 5;
    adq::PosixPort port;
    adq::MonotonicClock clock;
    adq::Link link(port, clock);
    // The library's millisecond clock with its fraction.
    const double zeroMs = static_cast<double>(clock.NowMs() - link.Ms());
    auto libraryMs = [&] { return NowMs(CLOCK_MONOTONIC) - zeroMs; };
    bool met = true;
    std::printf("%5s %3s %9s %12s %13s %8s %8s %6s\n", "baud", "run", "wall ms", "ideal (sim)", "least (line)",
                "late ms", "cpu ms", "cpu %");
    for (const int16_t code : {int16_t{0}, int16_t{5}}) {
        const int32_t baud = adq::kBaudTable[code];
        double worstLate = -1e9, worstShare = 0;
        for (int run = 1; run <= samples; ++run) {
            // A fresh z90sim (paced) behind a symbolic link that ADQ32_COM1 names.
            adq::test::Com1Simulator sim(Z90SIM_PATH, {}, "adq32-signon-bench");
            if (!sim.ready()) {
                std::fprintf(stderr, "signon_bench: z90sim did not start\n");
                return 2;
            }
            DeviceBlock block = adq::test::ConsoleBlock();
            block.BaudCode = code;
            const double t0 = libraryMs(), cpu0 = CpuMs();
            const int16_t result = adq::SignOn(link, &block);
            const double wall = libraryMs() - t0, cpu = CpuMs() - cpu0;
            adq::CloseDevice(link);
            if (result != 1) {
                std::fprintf(stderr, "signon_bench: sign-on at %d baud failed\n", baud);
                return 2;
            }
            const double ideal = IdealEnd(t0, baud, false) - t0, least = IdealEnd(t0, baud, true) - t0;
            const double late = wall - ideal;
            const double share = cpu / wall;
            worstLate = std::max(worstLate, late);
            worstShare = std::max(worstShare, share);
            std::printf("%5d %3d %9.1f %12.1f %13.1f %8.1f %8.2f %6.3f\n", baud, run, wall, ideal, least, late, cpu,
                        100 * share);
        }
        const bool ok = worstLate <= kGoalLateMs && worstShare < kGoalCpuShare;
        std::printf("%5d worst: %.1f ms late on the ideal schedule (goal <= %.0f), CPU %.3f %% of wall (goal < %.0f %%): %s\n",
                    baud, worstLate, kGoalLateMs, 100 * worstShare, 100 * kGoalCpuShare, ok ? "met" : "NOT MET");
        met = met && ok;
    }
    return met ? 0 : 1;
}
