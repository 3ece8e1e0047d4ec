// Polled conversions and sustained scans through the library's exports
// against z90sim with pacing on at 9600 baud, each figure printed beside its
// goal with a verdict. The simulator runs as a child; CPU figures are the
// measuring thread's alone.
//
// Polled readings are measured in interleaved rounds, side by side with two
// other clients in the same run:
//   - a bare-syscall client (write, then ppoll and read until the reply is
//     whole) against an exact pacer on a pseudo-terminal of its own: a thread
//     that answers each request with the unit's four bytes on their exact
//     line times, as z90sim times them. It shows what a pseudo-terminal
//     allows at the bound the simulator paces to;
//   - a pyserial client on the same z90sim (needs Debian's python3-serial).
// System calls are counted in a separate traced run (ptrace), wake-ups
// (voluntary context switches) in the timed one.
//
//   scan_bench                 everything (about 6 minutes)
//   scan_bench --rounds R      R polled rounds instead of 3
//   scan_bench --readings M    M readings a polled round instead of 2000
//   scan_bench --scans N       N scans in each sustained run instead of
//                              10,000 single-channel and 500 six-point scans
//   scan_bench --only polled|single|normal|slow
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

// The unit's end of a pseudo-terminal as z90sim times it, with nothing else
// to do: each request frame is answered with the echo and a 3-byte word, the
// i-th byte i line times after the request was read, each written on its
// instant by a thread that sleeps with no timer slack.
class ExactPacer {
public:
    ExactPacer() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) return;
        fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
    }
    ~ExactPacer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    int client() const { return slave_; }

private:
    static void SleepTo(int64_t ns) {
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    static int64_t NowNs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void Run() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        const int64_t byteNs = static_cast<int64_t>(kByteSeconds * 1e9);
        const uint8_t reply[4] = {0x81, 0x56, 0x34, 0x12};
        int pending = 0;  // request bytes of the frame so far
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            const timespec wait{0, 50000000};
            if (ppoll(&p, 1, &wait, nullptr) <= 0) continue;
            uint8_t in[64];
            const ssize_t r = read(master_, in, sizeof in);
            if (r <= 0) continue;
            const int64_t t = NowNs();
            pending += static_cast<int>(r);
            for (; pending >= 3; pending -= 3) {
                for (int i = 0; i < 4; ++i) {
                    SleepTo(t + (i + 1) * byteNs);
                    if (write(master_, &reply[i], 1) != 1) return;
                }
            }
        }
    }
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `readings` requests by bare system calls against the pacer: readings/s.
double BareRound(int fd, int readings) {
    const uint8_t frame[3] = {0x81, 0x00, 0x81};
    uint8_t reply[8];
    const Meter m;
    for (int i = 0; i < readings; ++i) {
        if (write(fd, frame, 3) != 3) return 0;
        int got = 0;
        while (got < 4) {
            pollfd p{fd, POLLIN, 0};
            const timespec limit{1, 0};
            if (ppoll(&p, 1, &limit, nullptr) <= 0) return 0;
            const ssize_t r = read(fd, reply + got, static_cast<size_t>(4 - got));
            if (r > 0) got += static_cast<int>(r);
        }
    }
    return readings / m.Wall();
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

bool SignOnPolled(DeviceBlock* b) {
    *b = FastBlock();
    b->Channel = 1;
    if (!SignOn(b) || !SetChanCode(b)) return false;
    for (int i = 0; i < 20; ++i) GetConversion(b);  // the filter settles on the input
    return true;
}

void Polled(const std::string& port, int rounds, int readings) {
    constexpr int kBlock = 250;
    const double simBound = 1 / (4 * kByteSeconds + kConversionSeconds);
    const double lineBound = 1 / (7 * kByteSeconds + kConversionSeconds);
    std::printf("Polled conversions: remote averaging 1, 19531.25 conversions/s, 24-bit words, 9600 baud\n");
    std::printf("    bound the simulator paces to: %.1f readings/s (the unit's 4 bytes %.3f ms and the conversion\n"
                "    %.3f ms; z90sim takes the host's 3 bytes at once). A real line adds them: %.1f/s\n",
                simBound, 4000 * kByteSeconds, 1000 * kConversionSeconds, lineBound);
    std::printf("    %d rounds of %d readings, in blocks of %d that take turns with the bare client's;\n"
                "    figures as the range over the blocks (pyserial: over the rounds), compared by medians\n",
                rounds, readings, kBlock);

    std::vector<double> libRate, libCpu, libWake, bareRate, pyRate, pyCpu;
    int failed = 0;
    bool pyserial = true;
    {
        ExactPacer pacer;  // gone before the traced run forks
        for (int r = 0; r < rounds; ++r) {
            DeviceBlock b{};
            if (!SignOnPolled(&b)) {
                std::printf("    sign-on failed\n");
                ++failures;
                return;
            }
            // Blocks of the library's readings and the bare client's take
            // turns, so that a change of load on the machine meets both.
            for (int done = 0; done < readings; done += kBlock) {
                const int n = std::min(kBlock, readings - done);
                const Meter m;
                for (int i = 0; i < n; ++i)
                    if (!GetConversion(&b)) ++failed;
                libRate.push_back(n / m.Wall());
                libCpu.push_back(1e6 * m.Cpu() / n);
                libWake.push_back(static_cast<double>(m.WakeUps()) / n);
                bareRate.push_back(pacer.client() >= 0 ? BareRound(pacer.client(), n) : 0);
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
    }

    // System calls, in a traced run of their own.
    const int counted = std::max(200, readings / 4);
    const adq::bench::SyscallCount calls = adq::bench::CountSyscalls([&] {
        DeviceBlock b{};
        if (!SignOnPolled(&b)) return false;
        int bad = 0;
        adq::bench::MarkCounted();
        for (int i = 0; i < counted; ++i)
            if (!GetConversion(&b)) ++bad;
        adq::bench::MarkCounted();
        CloseDevice();
        return bad == 0;
    });
    const double perReading = calls.ok ? static_cast<double>(calls.total) / counted : 1e9;

    const double lib = Median(libRate), bare = Median(bareRate);
    // Each block beside the bare client's that followed it.
    std::vector<double> pairs;
    for (size_t i = 0; i < libRate.size() && i < bareRate.size(); ++i)
        if (bareRate[i] > 0) pairs.push_back(libRate[i] / bareRate[i]);
    const double ratio = Median(pairs);
    std::printf("    library on z90sim:          readings/s %s   (%.1f%% of the bound)   failed %d of %d\n",
                Range(libRate, "%.1f").c_str(), 100 * lib / simBound, failed, rounds * readings);
    std::printf("    bare syscalls, exact pacer: readings/s %s   (%.1f%% of the bound)\n",
                Range(bareRate, "%.1f").c_str(), 100 * bare / simBound);
    std::printf("    library / bare:             %.1f%% (median over the pairs of blocks; range %s%%)\n", 100 * ratio,
                Range([&] {
                    std::vector<double> v;
                    for (double p : pairs) v.push_back(100 * p);
                    return v;
                }(), "%.1f").c_str());
    std::printf("    library CPU per reading     %s us, wake-ups per reading %s\n", Range(libCpu, "%.1f").c_str(),
                Range(libWake, "%.2f").c_str());
    if (calls.ok) {
        std::printf("    system calls per reading    %.2f (counted over %d traced readings:", perReading, counted);
        for (const auto& [name, n] : calls.byName) std::printf(" %s %.2f", name.c_str(), static_cast<double>(n) / counted);
        std::printf(")\n");
    } else {
        std::printf("    system calls per reading    not counted (tracing failed or not on x86-64)\n");
    }
    Goal(failed == 0 && calls.workOk, "no reading failed");
    Goal(lib >= 0.95 * simBound, "at least 95% of the bound the simulator paces to");
    Goal(bare > 0 && ratio >= 0.99, "at least 99% of the bare client's rate on the exact pacer");
    Goal(perReading <= 6, "at most 6 system calls per reading");
    if (!pyserial || pyCpu.empty()) {
        std::printf("    pyserial comparison not run (needs Debian's python3-serial)\n");
        Goal(false, "CPU per reading at most 1/3 of pyserial's");
        return;
    }
    const double cpuRatio = Median(pyCpu) / Median(libCpu);
    std::printf("    pyserial on z90sim:         readings/s %s, CPU per reading %s us\n", Range(pyRate, "%.1f").c_str(),
                Range(pyCpu, "%.1f").c_str());
    std::printf("    library / pyserial:         %.2f x the readings/s, 1/%.2f of the CPU per reading (medians)\n",
                lib / Median(pyRate), cpuRatio);
    Goal(cpuRatio >= 3, "CPU per reading at most 1/3 of pyserial's (aim: 1/4)");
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
                         "[--only polled|single|normal|slow]\n");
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
    if (only.empty() || only == "polled") Polled(sim.link(), rounds, readings);
    if (only.empty() || only == "single")
        Sustained("Single-channel scans at the shortest interval, 3-byte readings", ADQ32_SCAN_SINGLE, 1,
                  scans ? scans : 10000, 0, 0.01, "CPU at most 1% of a core", 0, "");
    if (only.empty() || only == "normal")
        Sustained("Six-point normal scans at the shortest interval", ADQ32_SCAN_NORMAL, 6, scans ? scans : 500, 0,
                  0.03, "CPU at most 3% of a core", 10, "at most 10 system calls a scan");
    if (only.empty() || only == "slow")
        Sustained("Six-point normal scans at 1 s", ADQ32_SCAN_NORMAL, 6, scans ? std::max(5, scans / 100) : 10, 1.0,
                  0.01, "CPU (waiting) at most 1% of a core", 10, "at most 10 system calls a scan");
    std::printf("%s\n", failures ? "Some goals not met." : "All goals met.");
    return failures ? 1 : 0;
}
