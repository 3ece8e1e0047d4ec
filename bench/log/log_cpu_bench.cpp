// Processor time that z90log takes while it logs six-point scans at a 1 s
// interval from z90sim (paced at the line's rate, its clock not sped up),
// to a file and, when mosquitto is installed, to a broker as well.
//
//   bin/log_cpu_bench [SECONDS]     (default 30 per case)
//
// Verdict: each case must stay at or below 1% of one core over the
// measured window, and must have logged a scan for every second of it;
// the exit status is 1 otherwise.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log_process.h"
#include "sim_process.h"
#include "temp_dir.h"

namespace {

using z90log::test::FreeLocalPort;
using z90log::test::Now;
using z90log::test::Process;
using z90log::test::Sleep;

// SIGTERM, then the exit status (-1 when it does not end within 30 s).
int Stop(Process& p) {
    p.Signal(SIGTERM);
    return p.Wait(30);
}

// User and system time of a process so far, in seconds.
double ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t LinesIn(const std::string& path) {
    std::ifstream in(path);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

struct Result {
    bool ok;
    double cpu, wall;
    size_t scans;
};

Result RunCase(const std::string& dir, const std::string& name, double seconds, const std::string& mqttUrl) {
    const std::string link = dir + "/com1-" + name, out = dir + "/" + name + ".csv";
    adq::test::SimProcess sim(Z90SIM_PATH, {}, link, dir + "/sim-" + name + ".log");
    if (!sim.ready()) {
        std::printf("  %s: z90sim did not start\n", name.c_str());
        return {false, 0, 0, 0};
    }
    setenv("ADQ32_COM1", link.c_str(), 1);
    std::vector<std::string> args = {"--interval", "1", "--sample-rate", "100", "--output", out};
    if (!mqttUrl.empty()) {
        args.push_back("--mqtt");
        args.push_back(mqttUrl);
        args.push_back("--mqtt-id");
        args.push_back("z90log-bench");
    }
    const std::string err = dir + "/" + name + ".err";
    Process log(Z90LOG_PATH, args, err, err);
    // The window opens at the first scan: sign-on and start are not logging.
    const double until = Now() + 30;
    while (LinesIn(out) < 2 && Now() < until) Sleep(0.05);
    if (LinesIn(out) < 2) {
        std::printf("  %s: no scan within 30 s\n", name.c_str());
        Stop(log);
        return {false, 0, 0, 0};
    }
    const double cpu0 = ProcessCpu(log.pid()), wall0 = Now();
    const size_t lines0 = LinesIn(out);
    Sleep(seconds);
    const double cpu = ProcessCpu(log.pid()) - cpu0, wall = Now() - wall0;
    const size_t scans = LinesIn(out) - lines0;
    const int status = Stop(log);
    const double share = cpu / wall;
    // A scan a second, give or take the one at each end of the window.
    const bool ok = status == 0 && share <= 0.01 && scans + 1 >= static_cast<size_t>(wall);
    std::printf("  %-14s %5.1f s, %3zu scans, processor %.3f s = %.3f%% of a core (limit 1%%), exit %d: %s\n",
                name.c_str(), wall, scans, cpu, 100.0 * share, status, ok ? "PASS" : "FAIL");
    return {ok, cpu, wall, scans};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    if (seconds < 5) {
        std::fprintf(stderr, "usage: log_cpu_bench [SECONDS >= 5]\n");
        return 2;
    }
    const z90test::TempDir scratch("z90log-bench");
    if (scratch.path().empty()) return 1;
    const std::string dir = scratch.path();
    std::printf("z90log, six-point scans at a 1 s interval, %.0f s a case:\n", seconds);
    bool ok = RunCase(dir, "file", seconds, "").ok;

    const char* broker = "/usr/sbin/mosquitto";
    if (access(broker, X_OK) == 0) {
        const int port = FreeLocalPort();
        const std::string conf = dir + "/mosquitto.conf";
        if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
            const passwd* me = getpwuid(getuid());
            std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\nuser %s\n", port, me ? me->pw_name : "root");
            std::fclose(f);
        }
        const std::string brokerLog = dir + "/broker.log";
        Process b(broker, {"-c", conf}, brokerLog, brokerLog);
        Sleep(0.5);
        ok = RunCase(dir, "file+mqtt", seconds, "mqtt://127.0.0.1:" + std::to_string(port) + "/bench/z90").ok && ok;
        Stop(b);
    } else {
        std::printf("  file+mqtt: skipped, %s is not installed\n", broker);
    }
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
