// Polled conversions and sustained scans through the library's exports
// against z90sim with pacing on at 9600 baud, each figure printed beside its
// goal with a verdict. The simulator runs as a child; CPU figures are the
// measuring thread's alone.
//
// Polled readings are measured in interleaved blocks, side by side with
// three other clients in the same run, at fast conversions and at 10 a
// second (polled-slow):
//   - a bare VMIN client (write, one blocking read of the 4-byte reply) and
//   - a sleep-once client (write, one sleep for the whole reply, read), both
//     on the library's own descriptor to the same z90sim, taking turns with
//     it block by block;
//   - a pyserial client on the same z90sim (needs Debian's python3-serial).
// System calls are counted in a separate traced run (ptrace), wake-ups
// (voluntary context switches) in the timed one.
//
//   scan_bench                 everything (about 6 minutes)
//   scan_bench --rounds R      R polled rounds instead of 3
//   scan_bench --readings M    M readings a polled round instead of 2000
//   scan_bench --scans N       N scans in each sustained run instead of
//                              10,000 single-channel and 500 six-point scans
//   scan_bench --only polled|polled-slow|single|normal|slow
//
// Exit status 0 when every goal is met.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "sim_process.h"
#include "syscall_count.h"

namespace {

using adq::test::FastBlock;

constexpr double kBaud = 9600;
constexpr double kByteSeconds = 10 / kBaud;
constexpr double kConversionSeconds = 1 / 19531.25;

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// This thread's processor time and voluntary context switches (wake-ups).
struct ThreadUsage {
    double cpu;
    long wakeUps;
};
ThreadUsage Usage() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6,
            ru.ru_nvcsw};
}

// Wall time, CPU and wake-ups of a stretch of the run.
struct Meter {
    double wall0 = Now();
    ThreadUsage use0 = Usage();
    double Wall() const { return Now() - wall0; }
    double Cpu() const { return Usage().cpu - use0.cpu; }
    long WakeUps() const { return Usage().wakeUps - use0.wakeUps; }
};

int failures = 0;

// One figure, its goal and the verdict.
void Goal(bool met, const char* what) {
    std::printf("    goal %-58s %s\n", what, met ? "met" : "NOT MET");
    if (!met) ++failures;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Range(std::vector<double> v, const char* format) {
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char out[96];
    char both[32];
    std::snprintf(both, sizeof both, "%s-%s", format, format);
    std::snprintf(out, sizeof out, both, *lo, *hi);
    return out;
}

// The two bare clients take turns with the library on its own descriptor
// (GetComHandle), talking to the same z90sim, each block starting with the
// queue empty.
//   - VMIN: write the request, then one blocking read that the kernel ends
//     when the reply's 4 bytes are there (VMIN 4);
//   - sleep-once: write, sleep once for the whole reply (its line time and
//     the conversion), read; what is not there yet is waited for by poll.
enum class Bare { kVmin, kSleepOnce };

struct BareFigures {
    double rate = 0, cpuUs = 0, wakeUps = 0;
};

BareFigures BareRound(int fd, Bare kind, int readings, double conversionSeconds) {
    const uint8_t frame[3] = {0x81, 0x00, 0x81};
    uint8_t reply[8];
    termios saved{};
    tcgetattr(fd, &saved);
    const int flags = fcntl(fd, F_GETFL);
    if (kind == Bare::kVmin) {
        termios t = saved;
        t.c_cc[VMIN] = 4;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const int64_t replyNs = static_cast<int64_t>((4 * kByteSeconds + conversionSeconds) * 1e9);
    BareFigures f;
    const Meter m;
    for (int i = 0; i < readings; ++i) {
        if (write(fd, frame, 3) != 3) break;
        int got = 0;
        if (kind == Bare::kSleepOnce) {
            const timespec ts{static_cast<time_t>(replyNs / 1000000000), static_cast<long>(replyNs % 1000000000)};
            nanosleep(&ts, nullptr);
        }
        while (got < 4) {
            if (kind == Bare::kSleepOnce) {
                const ssize_t r = read(fd, reply + got, static_cast<size_t>(4 - got));
                if (r > 0) got += static_cast<int>(r);
                if (got >= 4) break;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 3000) <= 0) break;
            } else {
                const ssize_t r = read(fd, reply + got, static_cast<size_t>(4 - got));
                if (r <= 0) break;
                got += static_cast<int>(r);
            }
        }
        if (got < 4) break;
        ++f.rate;  // readings done, made a rate below
    }
    const double n = f.rate;
    f.rate = n / m.Wall();
    f.cpuUs = n > 0 ? 1e6 * m.Cpu() / n : 0;
    f.wakeUps = n > 0 ? static_cast<double>(m.WakeUps()) / n : 0;
    if (kind == Bare::kVmin) {
        fcntl(fd, F_SETFL, flags);
        tcsetattr(fd, TCSANOW, &saved);
    }
    return f;
}

// The same exchange by the pyserial client: readings/s and CPU s a reading.
bool PyserialRound(const std::string& port, int readings, double* rate, double* cpuPerReading) {
    const std::string command = std::string("/usr/bin/python3 ") + PYSERIAL_CLIENT + " " + port + " " +
                                std::to_string(readings) + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    if (!child) return false;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, child) != nullptr;
    const int status = pclose(child);
    int failed = -1;
    if (!got || status != 0 || std::sscanf(line, "%lf %lf %d", rate, cpuPerReading, &failed) != 3 || failed) {
        std::printf("    pyserial client: %s", got ? line : "no output\n");
        return false;
    }
    return true;
}

bool SignOnPolled(DeviceBlock* b, float sampleRate) {
    *b = FastBlock();
    b->Channel = 1;
    b->SampleRate = sampleRate;
    if (!SignOn(b) || !SetChanCode(b)) return false;
    for (int i = 0; i < 20 && sampleRate > 100; ++i) GetConversion(b);  // the filter settles on the input
    if (sampleRate <= 100) FilterDelay(b->Filter);
    return GetConversion(b) == 1;
}

std::vector<double> Percent(const std::vector<double>& v) {
    std::vector<double> out;
    for (double x : v) out.push_back(100 * x);
    return out;
}

// Library blocks over bare-client blocks, pairwise.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (b[i] > 0) out.push_back(a[i] / b[i]);
    return out;
}

// Polled readings at `sampleRate` conversions a second: the library beside
// the two bare clients on the same z90sim, block by block, and pyserial
// (fast conversions only).
void Polled(const std::string& port, int rounds, int readings, float sampleRate, bool goals) {
    const int block = std::min(250, readings);
    const double conversion = 1.0 / sampleRate;
    const double simBound = 1 / (4 * kByteSeconds + conversion);
    std::printf("Polled conversions: remote averaging 1, %.2f conversions/s, 24-bit words, 9600 baud\n", sampleRate);
    std::printf("    bound the simulator paces to: %.1f readings/s (the unit's 4 bytes %.3f ms and the conversion\n"
                "    %.3f ms; z90sim takes the host's 3 bytes at once)\n",
                simBound, 4000 * kByteSeconds, 1000 * conversion);
    std::printf("    %d rounds of %d readings, in blocks of %d: library, bare VMIN client, sleep-once client in\n"
                "    turn on the same z90sim; figures as the range over the blocks, ratios over each block's trio\n",
                rounds, readings, block);

    std::vector<double> libRate, libCpu, libWake, vminRate, vminCpu, vminWake, onceRate, onceCpu, onceWake, pyRate,
        pyCpu;
    int failed = 0;
    bool pyserial = goals;
    for (int r = 0; r < rounds; ++r) {
        DeviceBlock b{};
        if (!SignOnPolled(&b, sampleRate)) {
            std::printf("    sign-on failed\n");
            ++failures;
            return;
        }
        int32_t fd = -1;
        GetComHandle(&fd);
        for (int done = 0; done < readings; done += block) {
            const int n = std::min(block, readings - done);
            const Meter m;
            for (int i = 0; i < n; ++i)
                if (!GetConversion(&b)) ++failed;
            libRate.push_back(n / m.Wall());
            libCpu.push_back(1e6 * m.Cpu() / n);
            libWake.push_back(static_cast<double>(m.WakeUps()) / n);
            const BareFigures v = BareRound(fd, Bare::kVmin, n, conversion);
            vminRate.push_back(v.rate);
            vminCpu.push_back(v.cpuUs);
            vminWake.push_back(v.wakeUps);
            const BareFigures o = BareRound(fd, Bare::kSleepOnce, n, conversion);
            onceRate.push_back(o.rate);
            onceCpu.push_back(o.cpuUs);
            onceWake.push_back(o.wakeUps);
        }
        CloseDevice();

        double rate = 0, cpu = 0;
        if (pyserial && PyserialRound(port, readings, &rate, &cpu)) {
            pyRate.push_back(rate);
            pyCpu.push_back(1e6 * cpu);
        } else {
            pyserial = false;
        }
    }

    // System calls, in a traced run of their own.
    const int counted = std::max(50, readings / 4);
    const adq::bench::SyscallCount calls = adq::bench::CountSyscalls([&] {
        DeviceBlock b{};
        if (!SignOnPolled(&b, sampleRate)) return false;
        int bad = 0;
        adq::bench::MarkCounted();
        for (int i = 0; i < counted; ++i)
            if (!GetConversion(&b)) ++bad;
        adq::bench::MarkCounted();
        CloseDevice();
        return bad == 0;
    });
    const double perReading = calls.ok ? static_cast<double>(calls.total) / counted : 1e9;

    const std::vector<double> rateVsVmin = Ratios(libRate, vminRate), cpuVsVmin = Ratios(libCpu, vminCpu),
                              cpuVsOnce = Ratios(libCpu, onceCpu);
    std::printf("    library:           readings/s %s (%.1f%% of the bound), CPU %s us, wake-ups %s a reading;"
                " failed %d of %d\n",
                Range(libRate, "%.1f").c_str(), 100 * Median(libRate) / simBound, Range(libCpu, "%.1f").c_str(),
                Range(libWake, "%.2f").c_str(), failed, rounds * readings);
    std::printf("    bare VMIN client:  readings/s %s, CPU %s us, wake-ups %s a reading\n", Range(vminRate, "%.1f").c_str(),
                Range(vminCpu, "%.1f").c_str(), Range(vminWake, "%.2f").c_str());
    std::printf("    sleep-once client: readings/s %s, CPU %s us, wake-ups %s a reading\n", Range(onceRate, "%.1f").c_str(),
                Range(onceCpu, "%.1f").c_str(), Range(onceWake, "%.2f").c_str());
    std::printf("    library / VMIN client:       rate %s%% (median %.1f%%), CPU %s (median %.2f)\n",
                Range(Percent(rateVsVmin), "%.1f").c_str(), 100 * Median(rateVsVmin), Range(cpuVsVmin, "%.2f").c_str(),
                Median(cpuVsVmin));
    std::printf("    library / sleep-once client: CPU %s (median %.2f)\n", Range(cpuVsOnce, "%.2f").c_str(),
                Median(cpuVsOnce));
    if (calls.ok) {
        std::printf("    system calls per reading    %.2f (counted over %d traced readings:", perReading, counted);
        for (const auto& [name, k] : calls.byName) std::printf(" %s %.2f", name.c_str(), static_cast<double>(k) / counted);
        std::printf(")\n");
    } else {
        std::printf("    system calls per reading    not counted (tracing failed or not on x86-64)\n");
    }
    Goal(failed == 0 && calls.workOk, "no reading failed");
    if (goals) {
        Goal(Median(rateVsVmin) >= 0.995, "rate at least 99.5% of the VMIN client's (median)");
        Goal(Median(cpuVsVmin) <= 0.8, "CPU per reading at most 0.8 x the VMIN client's (median)");
        Goal(perReading <= 3.5, "at most 3.5 system calls per reading");
        Goal(Median(libWake) <= 1.2, "at most 1.2 wake-ups per reading (median)");
    } else {
        Goal(Median(libWake) <= 1.5, "at most 1.5 wake-ups per reading (median)");
    }
    if (!goals) return;
    if (!pyserial || pyCpu.empty()) {
        std::printf("    pyserial comparison not run (needs Debian's python3-serial)\n");
        Goal(false, "CPU per reading at most 1/3 of pyserial's");
        return;
    }
    const double cpuRatio = Median(pyCpu) / Median(libCpu);
    std::printf("    pyserial on z90sim:         readings/s %s, CPU per reading %s us\n", Range(pyRate, "%.1f").c_str(),
                Range(pyCpu, "%.1f").c_str());
    std::printf("    library / pyserial:         %.2f x the readings/s, 1/%.2f of the CPU per reading (medians)\n",
                Median(libRate) / Median(pyRate), cpuRatio);
    Goal(cpuRatio >= 3, "CPU per reading at most 1/3 of pyserial's (medians)");
}

// Signs on for a sustained scan at `interval` (0: the shortest that
// CheckScanTime accepts) and starts it; false when anything fails.
bool StartSustained(DeviceBlock* b, int16_t scanType, int points, double interval) {
    *b = FastBlock();
    b->ScanType = scanType;
    if (scanType == ADQ32_SCAN_SINGLE) {
        b->Channel = 0;
        b->PointsPerScan = 1;
    } else {
        for (int c = 0; c < points; ++c) b->ScanCodes[c] = 0;
        b->PointsPerScan = static_cast<int16_t>(points);
    }
    if (!SignOn(b)) return false;
    double longest = 0, shortest = 0;
    CheckScanTime(b, &longest, &shortest);
    b->ScanInterval = interval > 0 ? interval : shortest;
    return CheckScanTime(b, &longest, &shortest) == 1 && SignOn(b) &&
           (scanType != ADQ32_SCAN_SINGLE || SetChanCode(b)) && StartScanning(b);
}

int ScanBytes(const DeviceBlock& b) {
    const int w = b.WordLength;
    switch (b.ScanType) {
        case ADQ32_SCAN_SINGLE: return w;
        case ADQ32_SCAN_SELFCAL: return (b.PointsPerScan + 2) * w + 2;
        default: return b.PointsPerScan * w + 2;
    }
}

// Sustained scans. Channel 0 carries a ramp: a lost scan shows as a double
// step.
void Sustained(const char* title, int16_t scanType, int points, int scans, double interval, double cpuGoal,
               const char* cpuGoalText, double callsGoal, const char* callsGoalText) {
    DeviceBlock b{};
    if (!StartSustained(&b, scanType, points, interval)) {
        std::printf("%s: cannot start\n", title);
        ++failures;
        return;
    }
    const int bytes = ScanBytes(b);
    std::printf("%s: %d scans every %.6f s, %.1f scans/s, %d bytes a scan\n", title, scans, b.ScanInterval,
                1.0 / b.ScanInterval, bytes);
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    const int readings = scanType == ADQ32_SCAN_SINGLE ? 1 : points;
    int failed = 0, gaps = 0;
    double previous = -1, firstStep = 0;
    const Meter m;
    for (int s = 0; s < scans; ++s) {
        if (!GetOneScan(&b, buffer.data())) {
            ++failed;
            std::printf("    scan %d failed, error code %d\n", s, b.ErrorCode);
            if (!StartScanning(&b)) break;
            previous = -1;
            continue;
        }
        Gconv(&b, buffer.data());
        const double ramp = b.Millivolts;
        for (int i = 1; i < readings; ++i) Gconv(&b, buffer.data());
        if (scanType != ADQ32_SCAN_SINGLE) RemoveFromBuffer(1, buffer.data());
        if (previous >= 0) {
            const double step = ramp - previous;
            if (firstStep == 0) firstStep = step;
            else if (step > 1.5 * firstStep && step > 0) ++gaps;
        }
        previous = ramp;
    }
    const double wall = m.Wall(), cpu = m.Cpu();
    const long wakeUps = m.WakeUps();
    StopScanning(&b);
    CloseDevice();

    const int counted = std::max(20, std::min(scans / 10, static_cast<int>(10 / b.ScanInterval)));
    const adq::bench::SyscallCount calls = adq::bench::CountSyscalls([&] {
        DeviceBlock c{};
        if (!StartSustained(&c, scanType, points, interval)) return false;
        std::vector<int32_t> buf(ADQ32_SCAN_BUFFER_CAPACITY);
        for (int s = 0; s < 5; ++s) {
            GetOneScan(&c, buf.data());
            RemoveFromBuffer(ADQ32_SCAN_BUFFER_CAPACITY, buf.data());
        }
        int bad = 0;
        adq::bench::MarkCounted();
        for (int s = 0; s < counted; ++s) {
            if (!GetOneScan(&c, buf.data())) ++bad;
            RemoveFromBuffer(ADQ32_SCAN_BUFFER_CAPACITY, buf.data());
        }
        adq::bench::MarkCounted();
        StopScanning(&c);
        CloseDevice();
        return bad == 0;
    });
    const double perScan = calls.ok && calls.workOk ? static_cast<double>(calls.total) / counted : 1e9;

    std::printf("    took %.2f s (%.2f s by the interval)   failed %d   lost (ramp gaps) %d\n", wall,
                scans * b.ScanInterval, failed, gaps);
    std::printf("    CPU %.3f s = %.2f%% of a core, %.1f us a scan, %.2f wake-ups a scan\n", cpu, 100.0 * cpu / wall,
                1e6 * cpu / scans, static_cast<double>(wakeUps) / scans);
    if (calls.ok) {
        std::printf("    system calls per scan %.2f, per scan byte %.2f (counted over %d traced scans:", perScan,
                    perScan / bytes, counted);
        for (const auto& [name, n] : calls.byName) std::printf(" %s %.2f", name.c_str(), static_cast<double>(n) / counted);
        std::printf(")\n");
    } else {
        std::printf("    system calls not counted (tracing failed or not on x86-64)\n");
    }
    Goal(failed == 0 && gaps == 0, "no scan lost");
    Goal(cpu / wall <= cpuGoal, cpuGoalText);
    if (callsGoal > 0) Goal(perScan <= callsGoal, callsGoalText);
}

}  // namespace

int main(int argc, char** argv) {
    int scans = 0, rounds = 3, readings = 2000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scans") && i + 1 < argc) {
            scans = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--readings") && i + 1 < argc) {
            readings = std::max(100, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: scan_bench [--rounds R] [--readings M] [--scans N] "
                         "[--only polled|polled-slow|single|normal|slow]\n");
            return 2;
        }
    }
    // Paced at 9600 baud; channel 0 ramps 5000 mV in 40 s, the others are DC.
    adq::test::Com1Simulator sim(Z90SIM_PATH,
                                 {"--input", "0=ramp,low=0,high=5000,period=40", "--input", "1=1000", "--input",
                                  "2=1500", "--input", "3=2000", "--input", "4=2500", "--input", "5=3000"},
                                 "adq32-bench");
    if (!sim.ready()) {
        std::fprintf(stderr, "scan_bench: z90sim did not start\n");
        return 2;
    }
    if (only.empty() || only == "polled") Polled(sim.link(), rounds, readings, 19531.25f, true);
    if (only.empty() || only == "polled-slow") Polled(sim.link(), rounds, std::max(20, readings / 40), 10.0f, false);
    if (only.empty() || only == "single")
        Sustained("Single-channel scans at the shortest interval, 3-byte readings", ADQ32_SCAN_SINGLE, 1,
                  scans ? scans : 10000, 0, 0.0085, "CPU at most 0.85% of a core", 0, "");
    if (only.empty() || only == "normal")
        Sustained("Six-point normal scans at the shortest interval", ADQ32_SCAN_NORMAL, 6, scans ? scans : 500, 0,
                  0.03, "CPU at most 3% of a core", 5, "at most 5 system calls a scan");
    if (only.empty() || only == "slow")
        Sustained("Six-point normal scans at 1 s", ADQ32_SCAN_NORMAL, 6, scans ? std::max(5, scans / 100) : 10, 1.0,
                  0.01, "CPU (waiting) at most 1% of a core", 10, "at most 10 system calls a scan");
    std::printf("%s\n", failures ? "Some goals not met." : "All goals met.");
    return failures ? 1 : 0;
}
