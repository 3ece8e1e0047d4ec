// SignOn against z90sim with line pacing on, at 9600 and at 300 baud. Each
// sample starts a fresh simulated unit (idle at 300 baud, as after power-up),
// signs on once and measures wall and CPU time beside the least time the
// sequence allows:
//
//   - its tick waits (5, 2, 5, 4 ticks) as they fell on the tick clock, each
//     from the moment it began (a wait begun just before a tick boundary is
//     one tick shorter than one begun just after it),
//   - the two quiet checks of 0.1 s,
//   - the line time of every byte that the sequence has to wait for: the
//     wake-up byte and its 3, the baud code and its echo at 300 baud; the
//     settings and their read-back, the version request and its reply at the
//     working rate.
//
// "least (line)" counts the host's bytes as a real line would; "least (sim)"
// leaves them out, since the simulated unit paces only what it sends. The
// goal is judged against the latter: at most 30 ms above it, CPU under 2 % of
// the wall time. Exit status 0 when every sample meets it.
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

constexpr double kGoalOverMs = 30.0;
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

// The first millisecond at which the tick clock shows `tick`.
int64_t FirstMsOfTick(int64_t tick) {
    int64_t ms = tick * 10000 / 182;
    while (adq::TicksAt(ms) < tick) ++ms;
    while (ms > 0 && adq::TicksAt(ms - 1) >= tick) --ms;
    return ms;
}

// How long WaitTicks(n) begun at library millisecond `t` lasts.
double TickWaitMs(double t, int32_t n) {
    return static_cast<double>(FirstMsOfTick(adq::TicksAt(static_cast<int64_t>(t)) + n)) - t;
}

// The POSIX port, noting when each byte went out or came in and when the
// line was set up, on the library's millisecond clock (with fractions).
class RecordingPort final : public adq::Port {
public:
    struct Event {
        char what;  // '>' written, '<' read, 's' set up
        uint8_t byte;
        double ms;
    };
    explicit RecordingPort(adq::Port& real) : real_(real) {}
    double zeroMs = 0;  // the monotonic millisecond the library counts from
    std::vector<Event> events;

    adq::Handle Open(int n) override { return real_.Open(n); }
    bool Setup(adq::Handle h, int32_t b, uint32_t i, uint32_t o) override {
        const bool ok = real_.Setup(h, b, i, o);
        Note('s', 0);
        return ok;
    }
    void Close(adq::Handle h) override { real_.Close(h); }
    bool Write(adq::Handle h, uint8_t b) override {
        const bool ok = real_.Write(h, b);
        if (ok) Note('>', b);
        return ok;
    }
    bool Read(adq::Handle h, uint8_t* b) override {
        const bool ok = real_.Read(h, b);
        if (ok) Note('<', *b);
        return ok;
    }
    void Purge(adq::Handle h) override { real_.Purge(h); }
    void PurgeInput(adq::Handle h) override { real_.PurgeInput(h); }
    void Drain(adq::Handle h, int32_t ms) override { real_.Drain(h, ms); }
    bool Status(adq::Handle h, adq::PortStatus* st) override { return real_.Status(h, st); }
    void WaitReadable(adq::Handle h, int32_t ms) override { real_.WaitReadable(h, ms); }
    void WaitWritable(adq::Handle h, int32_t ms) override { real_.WaitWritable(h, ms); }

private:
    void Note(char what, uint8_t byte) { events.push_back({what, byte, NowMs(CLOCK_MONOTONIC) - zeroMs}); }
    adq::Port& real_;
};

struct Least {
    double sim;   // tick waits as they fell, quiet checks, the unit's bytes
    double line;  // and the host's bytes that a real line makes the unit wait for
};

// The least time of the sign-on that `events` recorded, at `baud`.
Least LeastFor(const std::vector<RecordingPort::Event>& events, int32_t baud) {
    const double slow = 10000.0 / 300, fast = 10000.0 / baud;
    double three = -1, baudSwitch = -1, reopen = -1, scanListEnd = -1;
    int setups = 0, writesAfterReopen = 0;
    for (const auto& e : events) {
        if (e.what == 's' && ++setups == 2) reopen = e.ms;
        if (e.what == '<' && e.byte == 3 && three < 0) three = e.ms;
        if (e.what == '>' && e.byte == 0x88 && baudSwitch < 0) baudSwitch = e.ms;
        if (e.what == '>' && setups == 2 && ++writesAfterReopen == 28) scanListEnd = e.ms;
    }
    if (three < 0 || baudSwitch < 0 || reopen < 0 || scanListEnd < 0) return {0, 0};
    // The second quiet check ends on its whole-millisecond deadline.
    const double quietEnd = std::floor(baudSwitch) + 100;
    double ticks = TickWaitMs(three, 5) + TickWaitMs(quietEnd, 2) + TickWaitMs(reopen, 5) + TickWaitMs(scanListEnd, 4);
    const double unitBytes = 2 * slow + 5 * fast;       // 3, echo; read-back, version reply
    const double hostBytes = 2 * slow + 16 * fast;      // 0x00, baud code; settings, version request
    const double sim = ticks + 200 + unitBytes;
    return {sim, sim + hostBytes};
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int samples = quick ? 2 : 5;
    adq::PosixPort posix;
    adq::MonotonicClock clock;
    RecordingPort port(posix);
    adq::Link link(port, clock);
    port.zeroMs = static_cast<double>(clock.NowMs() - link.Ms());
    bool met = true;
    std::printf("%5s %3s %9s %12s %13s %8s %8s %6s\n", "baud", "run", "wall ms", "least (sim)", "least (line)",
                "over ms", "cpu ms", "cpu %");
    for (const int16_t code : {int16_t{0}, int16_t{5}}) {
        const int32_t baud = adq::kBaudTable[code];
        double worstOver = -1e9, worstShare = 0;
        for (int run = 1; run <= samples; ++run) {
            // A fresh z90sim (paced) behind a symbolic link that ADQ32_COM1 names.
            adq::test::Com1Simulator sim(Z90SIM_PATH, {}, "adq32-signon-bench");
            if (!sim.ready()) {
                std::fprintf(stderr, "signon_bench: z90sim did not start\n");
                return 2;
            }
            DeviceBlock block = adq::test::ConsoleBlock();
            block.BaudCode = code;
            port.events.clear();
            const double wall0 = NowMs(CLOCK_MONOTONIC), cpu0 = CpuMs();
            const int16_t result = adq::SignOn(link, &block);
            const double wall = NowMs(CLOCK_MONOTONIC) - wall0, cpu = CpuMs() - cpu0;
            adq::CloseDevice(link);
            if (result != 1) {
                std::fprintf(stderr, "signon_bench: sign-on at %d baud failed\n", baud);
                return 2;
            }
            const Least least = LeastFor(port.events, baud);
            const double over = wall - least.sim;
            const double share = cpu / wall;
            worstOver = std::max(worstOver, over);
            worstShare = std::max(worstShare, share);
            std::printf("%5d %3d %9.1f %12.1f %13.1f %8.1f %8.2f %6.3f\n", baud, run, wall, least.sim, least.line, over,
                        cpu, 100 * share);
        }
        const bool ok = worstOver <= kGoalOverMs && worstShare < kGoalCpuShare;
        std::printf("%5d worst: %.1f ms over the least time (goal <= %.0f), CPU %.3f %% of wall (goal < %.0f %%): %s\n",
                    baud, worstOver, kGoalOverMs, 100 * worstShare, 100 * kGoalCpuShare, ok ? "met" : "NOT MET");
        met = met && ok;
    }
    return met ? 0 : 1;
}
