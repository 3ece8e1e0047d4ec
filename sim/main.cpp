// z90sim: serves the simulated unit on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link_path.h"
#include "options.h"
#include "unit.h"

using namespace z90sim;

namespace {

int g_signalPipe[2] = {-1, -1};
volatile sig_atomic_t g_stopSignal = 0;

void OnSignal(int sig) {
    if (sig != SIGCHLD) g_stopSignal = sig;
    const char c = static_cast<char>(sig);
    const int saved = errno;
    (void)!write(g_signalPipe[1], &c, 1);
    errno = saved;
}

double Now() {
    static timespec start = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) + (t.tv_nsec - start.tv_nsec) * 1e-9;
}

int BaudOf(speed_t s) {
    switch (s) {
        case B50: return 50;
        case B75: return 75;
        case B110: return 110;
        case B134: return 134;
        case B150: return 150;
        case B200: return 200;
        case B300: return 300;
        case B600: return 600;
        case B1200: return 1200;
        case B1800: return 1800;
        case B2400: return 2400;
        case B4800: return 4800;
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        default: return -1;
    }
}

// Removes the link only while it still names our pseudo-terminal: another
// simulator may have taken the same link path since.
void RemoveLinkIfOurs(const std::string& link, const std::string& slave) {
    char target[512] = {0};
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && slave == std::string(target, static_cast<size_t>(n))) unlink(link.c_str());
}

// The line as the unit sees it, with trace and faults.
class Server {
public:
    Server(const Options& o, int master) : opt_(o), unit_(o.unit), master_(master) {
        faultRng_.Seed(o.unit.seed * 7919 + 17);
        if (o.faults.wrongEchoOpcode >= 0)
            unit_.SetWrongEcho(o.faults.wrongEchoOpcode, static_cast<uint8_t>(o.faults.wrongEchoValue));
        if (!o.trace.empty()) {
            if (o.trace == "-") {
                trace_ = stderr;
            } else {
                trace_ = std::fopen(o.trace.c_str(), "w");
                if (!trace_) std::fprintf(stderr, "z90sim: cannot write trace file '%s': %s\n", o.trace.c_str(), std::strerror(errno));
            }
        }
        if (trace_) {
            unit_.SetNoteSink([this](double t, const std::string& s) { Trace(t, "      ", -1, s); });
            std::setvbuf(trace_, nullptr, _IOLBF, 0);
        }
    }
    ~Server() {
        if (trace_ && trace_ != stderr) std::fclose(trace_);
        if (opens_ >= 0) close(opens_);
    }

    void Announce(const char* slave) {
        slaveName_ = slave;
        // A host's open of the pseudo-terminal shows on this descriptor at
        // once; without it (no inotify) the master is looked at every 10 ms.
        opens_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opens_ >= 0 && inotify_add_watch(opens_, slave, IN_OPEN) < 0) {
            close(opens_);
            opens_ = -1;
        }
        if (!trace_) return;
        std::fprintf(trace_, "# z90sim on %s: version %d, digital inputs 0x%02X, %s, seed %llu\n", slave,
                     opt_.unit.version, opt_.unit.digitalInputs, opt_.unit.pacing ? "paced" : "not paced",
                     static_cast<unsigned long long>(opt_.unit.seed));
        for (int c = 0; c < 8; ++c)
            std::fprintf(trace_, "# channel %d code 0: %s\n", c, opt_.unit.inputs[c][0].Describe().c_str());
        std::fprintf(trace_, "#     time  direction byte  meaning\n");
    }

    bool TraceOpenFailed() const { return !opt_.trace.empty() && !trace_; }

    // One pass: wait for input or the next event (at most maxWait seconds), then serve.
    void Serve(double maxWait) {
        double now = Now();
        double wait = maxWait;
        const double next = unit_.NextEventTime();
        if (next >= 0) wait = std::min(wait, std::max(0.0, next - now));
        for (double d : {opt_.faults.silentAfterSeconds, opt_.faults.disconnectAfterSeconds, closeAt_})
            if (d >= 0 && d > now) wait = std::min(wait, d - now);

        pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {master_, POLLIN, 0}};
        const bool watchMaster = master_ >= 0 && !hungUp_;
        if (watchMaster && !pendingWrite_.empty()) fds[1].events |= POLLOUT;
        // While no host has the slave open the master reports POLLHUP at
        // once, so it cannot be waited on: wait for the host's open instead
        // (or, without inotify, look again after a short sleep).
        const bool watchOpens = !watchMaster && master_ >= 0 && opens_ >= 0;
        if (watchOpens) fds[1] = {opens_, POLLIN, 0};
        const int n = watchMaster || watchOpens ? 2 : 1;
        if (!watchMaster && !watchOpens && master_ >= 0) wait = std::min(wait, 0.01);
        // To the nanosecond: a time-out rounded to whole milliseconds would
        // send every byte late and pace the line slower than its rate.
        const double w = std::max(0.0, wait);
        const timespec timeout{static_cast<time_t>(w), static_cast<long>((w - std::floor(w)) * 1e9)};
        const int r = ppoll(fds, n, &timeout, nullptr);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            char buf[64];
            (void)!read(g_signalPipe[0], buf, sizeof buf);
        }
        if (watchOpens && r > 0 && (fds[1].revents & POLLIN)) {
            alignas(inotify_event) char events[4096];
            while (read(opens_, events, sizeof events) > 0) {
            }
        }
        now = Now();
        if (master_ >= 0) {
            if (watchMaster && r > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadHost(now);
            else if (!watchMaster) ReadHost(now);  // also notices the host coming back
        }
        CheckDeadlines(now);
        unit_.Advance(now);
        Deliver(now);
        Flush();
    }

    void Report() const {
        if (overrun_ > 0) std::fprintf(stderr, "z90sim: %ld bytes lost because the host did not read them\n", overrun_);
        if (!opt_.faults.Any()) return;
        if (opt_.faults.drop > 0 || opt_.faults.corrupt > 0 || opt_.faults.insert > 0 || silenced_ || disconnected_)
            std::fprintf(stderr,
                         "z90sim: faults: %ld dropped, %ld corrupted (%ld of them inside readings), %ld inserted%s%s\n",
                         dropped_, corrupted_, corruptedReadings_, inserted_, silenced_ ? ", went silent" : "",
                         disconnected_ ? ", disconnected" : "");
    }

private:
    int HostBaud() const {
        termios t{};
        if (master_ < 0 || tcgetattr(master_, &t) != 0) return 0;
        return BaudOf(cfgetospeed(&t));
    }

    void Trace(double t, const char* dir, int byte, const std::string& note) {
        if (!trace_) return;
        if (byte >= 0)
            std::fprintf(trace_, "%12.6f  %s %02X  %s\n", t, dir, byte, note.c_str());
        else
            std::fprintf(trace_, "%12.6f  %s     %s\n", t, dir, note.c_str());
    }

    bool Hits(double p) { return p > 0 && faultRng_.Uniform() < p; }
    bool FaultsIn() const { return opt_.faults.direction != Faults::Direction::Out; }
    bool FaultsOut() const { return opt_.faults.direction != Faults::Direction::In; }

    void ReadHost(double now) {
        uint8_t buf[256];
        const ssize_t got = read(master_, buf, sizeof buf);
        if (got < 0) {
            if (errno == EAGAIN && hungUp_) {
                Trace(now, "      ", -1, "host opened the port");
                hungUp_ = false;
            }
            if (errno == EIO) {
                if (!hungUp_) Trace(now, "      ", -1, "host closed the port");
                lastHostBaud_ = 0;
                hungUp_ = true;
            }
            return;
        }
        if (got == 0) return;
        if (hungUp_) Trace(now, "      ", -1, "host opened the port");
        hungUp_ = false;
        const int baud = HostBaud();
        for (ssize_t i = 0; i < got; ++i) {
            uint8_t b = buf[i];
            std::string extra;
            if (FaultsIn()) {
                if (Hits(opt_.faults.drop)) {
                    ++dropped_;
                    Trace(now, "host>unit", b, "[fault: dropped]");
                    continue;
                }
                if (Hits(opt_.faults.corrupt)) {
                    const uint8_t c = static_cast<uint8_t>(b ^ (1u << (faultRng_.Next() % 8)));
                    ++corrupted_;
                    char s[48];
                    std::snprintf(s, sizeof s, "[fault: %02X corrupted to %02X] ", b, c);
                    extra = s;
                    b = c;
                }
            }
            if (baud != lastHostBaud_) extra += "(host line at " + std::to_string(baud) + " baud)";
            lastHostBaud_ = baud;
            Trace(now, "host>unit", b, extra);
            unit_.Receive(now, baud, b);
            if (FaultsIn() && Hits(opt_.faults.insert)) {
                const uint8_t x = static_cast<uint8_t>(faultRng_.Next());
                ++inserted_;
                Trace(now, "host>unit", x, "[fault: inserted]");
                unit_.Receive(now, baud, x);
            }
        }
    }

    void CheckDeadlines(double now) {
        const Faults& f = opt_.faults;
        if (!silenced_ && f.silentAfterSeconds >= 0 && now >= f.silentAfterSeconds) GoSilent(now);
        if (!disconnected_ && f.disconnectAfterSeconds >= 0 && now >= f.disconnectAfterSeconds) Disconnect(now);
        if (closeAt_ >= 0 && now >= closeAt_) Disconnect(now);
    }

    void GoSilent(double now) {
        silenced_ = true;
        Trace(now, "      ", -1, "[fault: the unit goes silent]");
    }

    void Disconnect(double now) {
        disconnected_ = true;
        closeAt_ = -1;
        Trace(now, "      ", -1, "[fault: disconnected, master closed]");
        if (master_ >= 0) close(master_);
        master_ = -1;
        pendingWrite_.clear();
        // An unplugged adapter's device node goes away; so does the link,
        // before the freed pseudo-terminal can be handed to someone else.
        if (!opt_.link.empty()) RemoveLinkIfOurs(opt_.link, slaveName_);
    }

    void Deliver(double now) {
        const int baud = hungUp_ || master_ < 0 ? 0 : HostBaud();
        for (auto& d : unit_.TakeOutput(now, baud)) {
            uint8_t b = d.byte.value;
            const std::string& note = d.byte.note;
            if (silenced_ || disconnected_) {
                Trace(d.byte.time, "unit>host", b, note + " [not sent: " + (silenced_ ? "silent" : "disconnected") + "]");
                continue;
            }
            if (d.lost) {
                Trace(d.byte.time, "unit>host", b,
                      note + (baud == 0 ? " [lost: port closed]"
                                        : " [lost: host at " + std::to_string(baud) + " baud, unit at " +
                                              std::to_string(d.byte.baud) + "]"));
                continue;
            }
            std::string extra;
            bool send = true;
            if (FaultsOut() && Hits(opt_.faults.drop)) {
                ++dropped_;
                extra = " [fault: dropped]";
                send = false;
            } else if (FaultsOut() && Hits(opt_.faults.corrupt)) {
                const uint8_t c = static_cast<uint8_t>(b ^ (1u << (faultRng_.Next() % 8)));
                ++corrupted_;
                if (d.byte.kind == ByteKind::Reading) ++corruptedReadings_;
                char s[48];
                std::snprintf(s, sizeof s, " [fault: corrupted to %02X]", c);
                extra = s;
                b = c;
            }
            Trace(d.byte.time, "unit>host", d.byte.value, note + extra);
            if (send) Send(now, b);
            if (FaultsOut() && Hits(opt_.faults.insert)) {
                const uint8_t x = static_cast<uint8_t>(faultRng_.Next());
                ++inserted_;
                Trace(d.byte.time, "unit>host", x, "[fault: inserted]");
                Send(now, x);
            }
            if (disconnected_) break;
        }
    }

    void Send(double now, uint8_t b) {
        // A host that stops reading overruns its receive queue, as on a real line.
        if (pendingWrite_.size() >= kMaxPending) {
            if (overrun_++ == 0) Trace(now, "      ", -1, "host is not reading: bytes lost");
            return;
        }
        pendingWrite_.push_back(b);
        ++sent_;
        const Faults& f = opt_.faults;
        if (!silenced_ && f.silentAfterBytes >= 0 && sent_ >= f.silentAfterBytes) {
            Flush();
            GoSilent(now);
        }
        if (!disconnected_ && f.disconnectAfterBytes >= 0 && sent_ >= f.disconnectAfterBytes) {
            // The line drops once the host had a moment to take the bytes that
            // went out; closing the master at once would discard them.
            Flush();
            disconnected_ = true;
            closeAt_ = now + 0.1;
            Trace(now, "      ", -1, "[fault: disconnecting]");
        }
    }

    void Flush() {
        while (!pendingWrite_.empty() && master_ >= 0) {
            uint8_t buf[256];
            size_t n = 0;
            for (; n < sizeof buf && n < pendingWrite_.size(); ++n) buf[n] = pendingWrite_[n];
            const ssize_t w = write(master_, buf, n);
            if (w <= 0) {
                if (w < 0 && errno == EIO) pendingWrite_.clear();  // nobody listening: lost
                return;
            }
            pendingWrite_.erase(pendingWrite_.begin(), pendingWrite_.begin() + w);
        }
    }

    const Options& opt_;
    Unit unit_;
    int master_;
    FILE* trace_ = nullptr;
    Rng faultRng_;
    bool hungUp_ = true;
    int lastHostBaud_ = 0;
    double closeAt_ = -1;
    long overrun_ = 0;
    static constexpr size_t kMaxPending = 1 << 16;
    bool silenced_ = false;
    bool disconnected_ = false;
    std::string slaveName_;
    long sent_ = 0;
    long dropped_ = 0, corrupted_ = 0, corruptedReadings_ = 0, inserted_ = 0;
    std::deque<uint8_t> pendingWrite_;
    int opens_ = -1;  // inotify: opens of the pseudo-terminal
};

void Install(int sig) {
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!ParseOptions(argc, argv, opt, error)) {
        std::fprintf(stderr, "z90sim: %s\nTry 'z90sim --help' for more information.\n", error.c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(HelpText(), stdout);
        return 0;
    }
    if (opt.programVersion) {
        std::printf("z90sim %s\n", ADQ32_VERSION_TEXT);
        return 0;
    }

    int master = -1, slave = -1;
    char slaveName[256] = {0};
    termios raw{};
    cfmakeraw(&raw);
    raw.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&raw, B300);
    cfsetospeed(&raw, B300);
    if (openpty(&master, &slave, slaveName, &raw, nullptr) != 0) {
        std::fprintf(stderr, "z90sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    // The library wants the port to itself (flock, TIOCEXCL): keep no slave open.
    close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);

    if (pipe(g_signalPipe) != 0) {
        std::fprintf(stderr, "z90sim: pipe: %s\n", std::strerror(errno));
        return 1;
    }
    for (int fd : g_signalPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    Install(SIGINT);
    Install(SIGTERM);
    // Closing the terminal (SIGHUP) stops it as SIGINT and SIGTERM do,
    // unless it was started to outlive its terminal (nohup).
    struct sigaction hangup{};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) Install(SIGHUP);
    Install(SIGCHLD);
    signal(SIGPIPE, SIG_IGN);

    // The unit's bytes go out on their times to the microsecond, not up to
    // the 50 us that the kernel may add to a wait for its own convenience.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

    Server server(opt, master);
    if (server.TraceOpenFailed()) return 1;
    server.Announce(slaveName);

    if (!opt.link.empty()) {
        if (!MakeLink(opt.link, slaveName, error)) {
            std::fprintf(stderr, "z90sim: %s\n", error.c_str());
            return 1;
        }
        while (!g_stopSignal) server.Serve(0.5);
        RemoveLinkIfOurs(opt.link, slaveName);
        server.Report();
        return 0;
    }

    const std::string var = "ADQ32_COM" + std::to_string(opt.port);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "z90sim: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        setenv(var.c_str(), slaveName, 1);
        std::vector<char*> args;
        for (auto& a : opt.command) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::fprintf(stderr, "z90sim: cannot run '%s': %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    bool forwarded = false;
    for (;;) {
        const pid_t w = waitpid(child, &status, WNOHANG);
        if (w == child) break;
        if ((g_stopSignal == SIGTERM || g_stopSignal == SIGHUP) && !forwarded) {
            kill(child, g_stopSignal);
            forwarded = true;
        }
        server.Serve(0.1);
    }
    server.Report();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}
