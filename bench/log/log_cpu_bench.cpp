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

#include "sim_process.h"

extern char** environ;

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Sleep(double s) {
    timespec ts{static_cast<time_t>(s), static_cast<long>((s - static_cast<time_t>(s)) * 1e9)};
    nanosleep(&ts, nullptr);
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

pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int Stop(pid_t pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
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
    std::vector<std::string> args = {Z90LOG_PATH, "--interval", "1", "--sample-rate", "100", "--output", out};
    if (!mqttUrl.empty()) {
        args.push_back("--mqtt");
        args.push_back(mqttUrl);
        args.push_back("--mqtt-id");
        args.push_back("z90log-bench");
    }
    const pid_t log = Spawn(args, dir + "/" + name + ".err");
    // The window opens at the first scan: sign-on and start are not logging.
    const double until = Now() + 30;
    while (LinesIn(out) < 2 && Now() < until) Sleep(0.05);
    if (LinesIn(out) < 2) {
        std::printf("  %s: no scan within 30 s\n", name.c_str());
        Stop(log);
        return {false, 0, 0, 0};
    }
    const double cpu0 = ProcessCpu(log), wall0 = Now();
    const size_t lines0 = LinesIn(out);
    Sleep(seconds);
    const double cpu = ProcessCpu(log) - cpu0, wall = Now() - wall0;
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
    char dir[] = "/tmp/z90log-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::printf("z90log, six-point scans at a 1 s interval, %.0f s a case:\n", seconds);
    bool ok = RunCase(dir, "file", seconds, "").ok;

    const char* broker = "/usr/sbin/mosquitto";
    if (access(broker, X_OK) == 0) {
        const int port = FreePort();
        const std::string conf = std::string(dir) + "/mosquitto.conf";
        if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
            const passwd* me = getpwuid(getuid());
            std::fprintf(f, "listener %d 127.0.0.1\nallow_anonymous true\nuser %s\n", port, me ? me->pw_name : "root");
            std::fclose(f);
        }
        const pid_t b = Spawn({broker, "-c", conf}, std::string(dir) + "/broker.log");
        Sleep(0.5);
        ok = RunCase(dir, "file+mqtt", seconds, "mqtt://127.0.0.1:" + std::to_string(port) + "/bench/z90").ok && ok;
        Stop(b);
    } else {
        std::printf("  file+mqtt: skipped, %s is not installed\n", broker);
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
