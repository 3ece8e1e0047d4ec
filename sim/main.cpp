// z90sim: serves the simulated unit on a pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

#include "child.h"
#include "link_path.h"
#include "options.h"
#include "trace.h"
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

// The line as the unit sees it: the pseudo-terminal's master side, the
// deadlines of the faults and the bytes waiting to go out, with the unit, the
// fault injector and the trace each in their own object.
class Server {
public:
    Server(const Options& o, int master)
        : opt_(o), unit_(o.unit), faults_(o.faults, o.unit.seed), trace_(o.trace), master_(master) {
        faults_.Configure(unit_);
        if (trace_.on()) unit_.SetNoteSink([this](double t, const std::string& s) { trace_.Note(t, s); });
    }
    ~Server() {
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
        trace_.Announce(slave, opt_);
    }

    bool TraceOpenFailed() const { return trace_.failed(); }

    // One pass: wait for input or the next event (at most maxWait seconds), then serve.
    void Serve(double maxWait) {
        double now = Now();
        double wait = maxWait;
        const double next = unit_.NextEventTime();
        if (next >= 0) wait = std::min(wait, std::max(0.0, next - now));
        for (double d : {faults_.NextDeadline(now), closeAt_})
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
        const std::string faults = faults_.Summary();
        if (!faults.empty()) std::fprintf(stderr, "z90sim: %s\n", faults.c_str());
    }

private:
    int HostBaud() const {
        termios t{};
        if (master_ < 0 || tcgetattr(master_, &t) != 0) return 0;
        return BaudOf(cfgetospeed(&t));
    }

    void ReadHost(double now) {
        uint8_t buf[256];
        const ssize_t got = read(master_, buf, sizeof buf);
        if (got < 0) {
            if (errno == EAGAIN && hungUp_) {
                trace_.Note(now, "host opened the port");
                hungUp_ = false;
            }
            if (errno == EIO) {
                if (!hungUp_) trace_.Note(now, "host closed the port");
                lastHostBaud_ = 0;
                hungUp_ = true;
            }
            return;
        }
        if (got == 0) return;
        if (hungUp_) trace_.Note(now, "host opened the port");
        hungUp_ = false;
        const int baud = HostBaud();
        for (ssize_t i = 0; i < got; ++i) {
            const auto passages = faults_.ToUnit(buf[i]);
            for (size_t k = 0; k < passages.size(); ++k) {
                const auto& p = passages[k];
                std::string note = p.note;
                if (k == 0 && p.sent) {
                    if (baud != lastHostBaud_) note += "(host line at " + std::to_string(baud) + " baud)";
                    lastHostBaud_ = baud;
                }
                trace_.Line(now, "host>unit", p.value, note);
                if (p.sent) unit_.Receive(now, baud, p.value);
            }
        }
    }

    void CheckDeadlines(double now) {
        if (faults_.SilenceDue(now)) GoSilent(now);
        if (faults_.DisconnectDue(now)) Disconnect(now);
        if (closeAt_ >= 0 && now >= closeAt_) Disconnect(now);
    }

    void GoSilent(double now) {
        faults_.GoSilent();
        trace_.Note(now, "[fault: the unit goes silent]");
    }

    void Disconnect(double now) {
        faults_.Disconnect();
        closeAt_ = -1;
        trace_.Note(now, "[fault: disconnected, master closed]");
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
            const uint8_t b = d.byte.value;
            const std::string& note = d.byte.note;
            if (faults_.silenced() || faults_.disconnected()) {
                trace_.Line(d.byte.time, "unit>host", b,
                            note + " [not sent: " + (faults_.silenced() ? "silent" : "disconnected") + "]");
                continue;
            }
            if (d.lost) {
                trace_.Line(d.byte.time, "unit>host", b,
                            note + (baud == 0 ? " [lost: port closed]"
                                              : " [lost: host at " + std::to_string(baud) + " baud, unit at " +
                                                    std::to_string(d.byte.baud) + "]"));
                continue;
            }
            const auto passages = faults_.ToHost(b, d.byte.kind);
            for (size_t k = 0; k < passages.size(); ++k) {
                const auto& p = passages[k];
                // The byte itself is traced as the unit sent it.
                if (k == 0) trace_.Line(d.byte.time, "unit>host", b, note + p.note);
                else trace_.Line(d.byte.time, "unit>host", p.value, p.note);
                if (p.sent) Send(now, p.value);
            }
            if (faults_.disconnected()) break;
        }
    }

    void Send(double now, uint8_t b) {
        // A host that stops reading overruns its receive queue, as on a real line.
        if (pendingWrite_.size() >= kMaxPending) {
            if (overrun_++ == 0) trace_.Note(now, "host is not reading: bytes lost");
            return;
        }
        pendingWrite_.push_back(b);
        const FaultInjector::Onset onset = faults_.CountSent();
        if (onset.silent) {
            Flush();
            GoSilent(now);
        }
        if (onset.disconnect) {
            // The line drops once the host had a moment to take the bytes that
            // went out; closing the master at once would discard them.
            Flush();
            faults_.Disconnect();
            closeAt_ = now + 0.1;
            trace_.Note(now, "[fault: disconnecting]");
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
    FaultInjector faults_;
    TraceWriter trace_;
    int master_;
    bool hungUp_ = true;
    int lastHostBaud_ = 0;
    double closeAt_ = -1;
    long overrun_ = 0;
    static constexpr size_t kMaxPending = 1 << 16;
    std::string slaveName_;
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

    const pid_t child = StartChild(opt.command, "ADQ32_COM" + std::to_string(opt.port), slaveName);
    if (child < 0) return 1;
    const int status = ServeUntilChildEnds(child, g_stopSignal, [&] { server.Serve(0.1); });
    server.Report();
    return status;
}
