// The cost of ADQ32_TRACE: polled readings at the fastest conversion rate
// on a paced z90sim, in client processes that take turns with the trace
// unset and set to a file (the setting is read once per process). Each
// client signs on, takes its readings and reports their rate and its CPU
// time a reading; the figures are printed as ranges over the rounds.
//
//   trace_bench [ROUNDS [READINGS]]     (defaults 5 and 1000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "device_blocks.h"
#include "sim_process.h"

extern char** environ;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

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
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ADQ32_", 6) != 0) env.emplace_back(*e);
    env.push_back("ADQ32_COM1=" + link);
    if (!trace.empty()) env.push_back("ADQ32_TRACE=" + trace);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string n = std::to_string(readings);
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--client"), n.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        usleep(20000);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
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

    char dir[] = "/tmp/adq32-trace-bench-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const std::string d = dir, link = d + "/com1", trace = d + "/line.trace";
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
    std::string cmd = "rm -rf " + d;
    (void)!std::system(cmd.c_str());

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
