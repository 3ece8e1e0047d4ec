// Polled conversions and sustained scans through the library's exports
// against z90sim with pacing on at 9600 baud, each figure printed beside its
// limit or goal. The simulator runs as a child; the CPU figures are this
// process's alone.
//
//   scan_bench                 everything (about 4 minutes: the six-point
//                              scans run at the unit's own 0.185 s interval)
//   scan_bench --scans N       N scans in each sustained run instead of 1000
//   scan_bench --only polled|single|normal|slow
//
// Exit status 0 when every goal is met.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"
#include "process_usage.h"
#include "sim_process.h"

namespace {

using adq::test::CpuSeconds;
using adq::test::FastBlock;

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and CPU time of a stretch of the run.
struct Meter {
    double wall0 = Now(), cpu0 = CpuSeconds();
    double Wall() const { return Now() - wall0; }
    double Cpu() const { return CpuSeconds() - cpu0; }
};

int failures = 0;

void Goal(bool met, const char* what) {
    std::printf("    goal %-44s %s\n", what, met ? "met" : "NOT MET");
    if (!met) ++failures;
}

// Line time of a polled reading: the 3-byte request and the 4-byte reply,
// 10 bit times a byte at 9600 baud, plus the unit's conversion.
// The same exchange by a pyserial client: readings/s and CPU s per reading.
bool PyserialPolled(const std::string& port, int readings, double* rate, double* cpuPerReading) {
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

void Polled(const std::string& port, int readings) {
    std::printf("Polled conversions, remote averaging 1, %.2f conversions/s, 24-bit words\n", 19531.25);
    DeviceBlock b = FastBlock();
    b.Channel = 1;
    if (!SignOn(&b) || !SetChanCode(&b)) {
        std::printf("    sign-on failed\n");
        ++failures;
        return;
    }
    for (int i = 0; i < 20; ++i) GetConversion(&b);  // the filter settles on the input
    int failed = 0;
    const Meter m;
    for (int i = 0; i < readings; ++i)
        if (!GetConversion(&b)) ++failed;
    const double wall = m.Wall(), cpu = m.Cpu();
    const double lineSeconds = 7 * 10 / 9600.0 + static_cast<double>(b.RemoteAveraging) / b.SampleRate;
    const double rate = readings / wall, limit = 1.0 / lineSeconds;
    std::printf("    readings/s %10.1f   limit %6.1f (7 bytes %.2f ms + conversion %.3f ms)   %5.1f%%\n", rate,
                limit, 7 * 10 / 9.6, 1000.0 / b.SampleRate, 100.0 * rate / limit);
    // The simulator paces only its own bytes; the host's three arrive at once.
    const double outputLimit = 1.0 / (4 * 10 / 9600.0 + static_cast<double>(b.RemoteAveraging) / b.SampleRate);
    std::printf("    (the simulator paces only the unit's 4 bytes: bound %.1f/s, %.1f%% of it)\n", outputLimit,
                100.0 * rate / outputLimit);
    std::printf("    CPU per reading %7.1f us   (%.2f%% of the wall time)   failed %d of %d\n",
                1e6 * cpu / readings, 100.0 * cpu / wall, failed, readings);
    Goal(rate >= 0.95 * limit && failed == 0, "at least 95% of the line's rate");
    CloseDevice();

    double pyRate = 0, pyCpu = 0;
    if (!PyserialPolled(port, readings, &pyRate, &pyCpu)) {
        std::printf("    pyserial comparison skipped (needs Debian's python3-serial)\n");
        return;
    }
    const double cpuPerReading = cpu / readings;
    std::printf("    pyserial client: readings/s %.1f, CPU per reading %.1f us\n", pyRate, 1e6 * pyCpu);
    std::printf("    library / pyserial: %.2f x the readings/s, %.2f x less CPU per reading\n", rate / pyRate,
                pyCpu / cpuPerReading);
    Goal(rate >= pyRate, "at least as fast as pyserial");
    Goal(pyCpu >= 3 * cpuPerReading, "at least 3 x less CPU than pyserial");
}

// Sustained scans at the shortest interval that CheckScanTime accepts.
// Channel 0 carries a ramp: a lost scan shows as a double step.
void Sustained(const char* title, int16_t scanType, int points, int scans, double interval, double cpuGoal,
               const char* cpuGoalText) {
    DeviceBlock b = FastBlock();
    b.ScanType = scanType;
    if (scanType == ADQ32_SCAN_SINGLE) {
        b.Channel = 0;
        b.PointsPerScan = 1;
    } else {
        for (int c = 0; c < points; ++c) b.ScanCodes[c] = 0;
        b.PointsPerScan = static_cast<int16_t>(points);
    }
    if (!SignOn(&b)) {
        std::printf("%s: sign-on failed\n", title);
        ++failures;
        return;
    }
    double longest = 0, shortest = 0;
    CheckScanTime(&b, &longest, &shortest);
    b.ScanInterval = interval > 0 ? interval : shortest;
    const int16_t accepted = CheckScanTime(&b, &longest, &shortest);
    std::printf("%s: %d scans every %.6f s (shortest %.6f s), %.1f scans/s\n", title, scans, b.ScanInterval,
                shortest, 1.0 / b.ScanInterval);
    if (accepted != 1 || !SignOn(&b) || (scanType == ADQ32_SCAN_SINGLE && !SetChanCode(&b)) ||
        !StartScanning(&b)) {
        std::printf("    cannot start\n");
        ++failures;
        return;
    }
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
    StopScanning(&b);
    CloseDevice();
    std::printf("    took %.2f s (%.2f s by the interval)   failed %d   lost (ramp gaps) %d\n", wall,
                scans * b.ScanInterval, failed, gaps);
    std::printf("    CPU %.3f s = %.2f%% of the wall time, %.1f us a scan\n", cpu, 100.0 * cpu / wall,
                1e6 * cpu / scans);
    Goal(failed == 0 && gaps == 0, "no scan lost");
    Goal(cpu / wall <= cpuGoal, cpuGoalText);
}

}  // namespace

int main(int argc, char** argv) {
    int scans = 1000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scans") && i + 1 < argc) {
            scans = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: scan_bench [--scans N] [--only polled|single|normal|slow]\n");
            return 2;
        }
    }
    // Paced at 9600 baud; channel 0 ramps 5000 mV in 40 s, the others are DC.
    adq::test::Com1Simulator sim(Z90SIM_PATH,
                                 {"--input", "0=ramp,low=0,high=5000,period=40", "--input", "1=1000", "--input",
                                  "2=1500", "--input", "3=2000", "--input", "4=2500", "--input", "5=3000"},
                                 "adq32-bench");
    if (only.empty() || only == "polled") Polled(sim.link(), scans);
    if (only.empty() || only == "single")
        Sustained("Single-channel scans, 3-byte readings", ADQ32_SCAN_SINGLE, 1, scans, 0, 0.03,
                  "CPU at most 3%");
    if (only.empty() || only == "normal")
        Sustained("Six-point normal scans", ADQ32_SCAN_NORMAL, 6, scans, 0, 0.03, "CPU at most 3%");
    if (only.empty() || only == "slow")
        Sustained("Six-point normal scans at 1 s", ADQ32_SCAN_NORMAL, 6, std::max(5, scans / 100), 1.0, 0.01,
                  "CPU under 1%");
    std::printf("%s\n", failures ? "Some goals not met." : "All goals met.");
    return failures ? 1 : 0;
}
