// The cost of ADQ32_TRACE: polled readings at the fastest conversion rate
// on a paced z90sim, in client processes that take turns with the trace
// unset and set to a file (the setting is read once per process). Each
// client signs on, takes its readings and reports their rate and its CPU
// time a reading; the figures are printed as ranges over the rounds.
//
//   trace_bench [ROUNDS [READINGS]]     (defaults 5 and 1000)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adq32.h"
#include "child_process.h"
#include "device_blocks.h"
#include "process_usage.h"
#include "sim_process.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using adq::test::CpuSeconds;

// In the client: sign on, take the readings, print "rate cpu_us".
int Client(int readings) {
    DeviceBlock b = adq::test::FastBlock();
    if (SignOn(&b) != 1) return 3;
    GetConversion(&b);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < readings; ++i)
        if (GetConversion(&b) != 1) return 4;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    CloseDevice();
    std::printf("%.3f %.3f\n", readings / wall, cpu / readings * 1e6);
    return 0;
}

struct Figures {
    double rate = 0, cpuUs = 0;
};

// Runs a client with ADQ32_COM1 = link and ADQ32_TRACE = trace (unset when
// empty); false when it failed or took longer than 60 s.
bool RunClient(const std::string& self, const std::string& link, const std::string& trace, int readings,
               const std::string& out, Figures& f) {
    z90test::ChildOptions o;
    o.argv = {self, "--client", std::to_string(readings)};
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ADQ32_", 6) == 0) o.dropEnv.emplace_back(*e, std::strcspn(*e, "="));
    o.setEnv.push_back("ADQ32_COM1=" + link);
    if (!trace.empty()) o.setEnv.push_back("ADQ32_TRACE=" + trace);
    // Standard output is appended to: each client starts it afresh.
    unlink(out.c_str());
    o.out = z90test::Stream::File(out);
    z90test::ChildProcess client(o);
    if (!client.started()) return false;
    const auto status = client.Wait(60);
    if (!status) {
        client.Kill();
        return false;
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return false;
    FILE* in = std::fopen(out.c_str(), "r");
    if (!in) return false;
    const bool ok = std::fscanf(in, "%lf %lf", &f.rate, &f.cpuUs) == 2;
    std::fclose(in);
    return ok;
}

std::string Range(std::vector<double> v, const char* format) {
    std::sort(v.begin(), v.end());
    char a[32], b[32];
    std::snprintf(a, sizeof a, format, v.front());
    std::snprintf(b, sizeof b, format, v.back());
    return std::string(a) + "-" + b;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--client") == 0) return Client(std::atoi(argv[2]));
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int readings = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;

    const z90test::TempDir dir("adq32-trace-bench");
    if (dir.path().empty()) return 2;
    const std::string& d = dir.path();
    const std::string link = d + "/com1", trace = d + "/line.trace";
    const std::string self = "/proc/self/exe";
    char exe[4096] = {};
    const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
    if (len <= 0) return 2;
    adq::test::SimProcess sim(Z90SIM_PATH, {}, link);
    if (!sim.ready()) {
        std::fprintf(stderr, "trace_bench: z90sim did not start\n");
        return 2;
    }
    std::vector<double> rateOff, rateOn, cpuOff, cpuOn, ratio, bytes;
    for (int r = 0; r < rounds; ++r) {
        Figures off, on;
        unlink(trace.c_str());
        if (!RunClient(exe, link, "", readings, d + "/off", off) ||
            !RunClient(exe, link, trace, readings, d + "/on", on)) {
            std::fprintf(stderr, "trace_bench: a client failed in round %d\n", r + 1);
            return 2;
        }
        struct stat st{};
        stat(trace.c_str(), &st);
        rateOff.push_back(off.rate);
        rateOn.push_back(on.rate);
        cpuOff.push_back(off.cpuUs);
        cpuOn.push_back(on.cpuUs);
        ratio.push_back(on.rate / off.rate * 100);
        bytes.push_back(static_cast<double>(st.st_size) / (readings + 1));
    }
    sim.Stop();

    std::sort(ratio.begin(), ratio.end());
    const double median = ratio[ratio.size() / 2];
    const bool met = median >= 95.0;
    std::printf("polled readings, %d rounds of %d, trace unset and set to a file, taking turns:\n", rounds, readings);
    std::printf("  readings/s       unset %s   set %s\n", Range(rateOff, "%.1f").c_str(),
                Range(rateOn, "%.1f").c_str());
    std::printf("  CPU us/reading   unset %s   set %s\n", Range(cpuOff, "%.1f").c_str(),
                Range(cpuOn, "%.1f").c_str());
    std::printf("  trace bytes/reading  %s\n", Range(bytes, "%.0f").c_str());
    std::printf("  rate set/unset   %s %% (median %.1f %%; goal >= 95 %%): %s\n", Range(ratio, "%.1f").c_str(), median,
                met ? "met" : "MISSED");
    return met ? 0 : 1;
}
