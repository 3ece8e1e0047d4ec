// How the link's waits behave on a real pseudo-terminal, beside the same link
// polling busily (its waits made to return at once, as a polling loop does)
// and beside the same waits made with bare system calls, all measured in the
// same run, sample by sample in turn. Prints one table; exit status 0 when
// every goal is met.
//
//   link_bench            full run (about 45 s)
//   link_bench --quick    fewer samples, for a smoke run
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "link.h"
#include "posix_port.h"

namespace {

using adq::Handle;
using adq::Link;

int64_t NowNs(clockid_t id = CLOCK_MONOTONIC) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepToNs(int64_t at) {
    const timespec ts{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Sleeps to 100 us past the next millisecond boundary, so that a millisecond
// read here and one read inside the call that follows are the same.
void AlignToMs() { SleepToNs((NowNs() / 1000000 + 1) * 1000000 + 100000); }

// The POSIX port with its waits returning at once: every wait of the link
// becomes a pass of a polling loop.
class BusyPort final : public adq::Port {
public:
    explicit BusyPort(adq::Port& real) : real_(real) {}
    Handle Open(int n) override { return real_.Open(n); }
    bool Setup(Handle h, int32_t b, uint32_t i, uint32_t o) override { return real_.Setup(h, b, i, o); }
    void Close(Handle h) override { real_.Close(h); }
    bool Write(Handle h, uint8_t b) override { return real_.Write(h, b); }
    bool Read(Handle h, uint8_t* b) override { return real_.Read(h, b); }
    void Purge(Handle h) override { real_.Purge(h); }
    void Drain(Handle h, int32_t ms) override { real_.Drain(h, ms); }
    bool Status(Handle h, adq::PortStatus* s) override { return real_.Status(h, s); }
    void WaitReadable(Handle, int32_t) override {}
    void WaitWritable(Handle, int32_t) override {}

private:
    adq::Port& real_;
};

class BusyClock final : public adq::Clock {
public:
    int64_t NowMs() override { return real_.NowMs(); }
    void SleepMs(int32_t) override {}
    void SleepUntilMs(int64_t) override {}

private:
    adq::MonotonicClock real_;
};

// The unit's end of the line: answers each request byte, after a turnaround
// of 0.1 to 0.6 ms, with a three-byte reply whose bytes follow one another
// at the line's rate (10 bit times at 9600 baud), as a unit's do, and notes
// when it sent the last byte. It sleeps with no timer slack, so the bytes go
// out on their instants.
class Peer {
public:
    explicit Peer(int master) : master_(master), thread_([this] { Run(); }) {}
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    // Time at which the last byte of reply `seq` went into the line.
    int64_t LastByteAt(int seq) {
        while (done_.load(std::memory_order_acquire) < seq) std::this_thread::yield();
        return lastAt_.load(std::memory_order_relaxed);
    }

private:
    void Run() {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        constexpr int64_t kByteNs = 10 * 1000000000LL / 9600;
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> pause(100, 600);
        uint8_t buf[64];
        int seq = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t r = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < r; ++i) {
                const int64_t first = NowNs() + pause(rng) * 1000;
                const uint8_t reply[3] = {buf[i], 0x34, 0x12};
                int64_t at = 0;
                for (int k = 0; k < 3; ++k) {
                    SleepToNs(first + k * kByteNs);
                    at = NowNs();
                    if (write(master_, &reply[k], 1) != 1) return;
                }
                lastAt_.store(at, std::memory_order_relaxed);
                done_.store(++seq, std::memory_order_release);
            }
        }
    }
    int master_;
    std::atomic<bool> stop_{false};
    std::atomic<int> done_{0};
    std::atomic<int64_t> lastAt_{0};
    std::thread thread_;
};

struct Stats {
    std::vector<double> v;  // milliseconds
    double At(double q) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    }
    double Min() { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double Max() { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// What is measured: the link's own operations, or the same waits made by
// hand with bare system calls, which shows what the platform itself allows.
class Subject {
public:
    virtual ~Subject() = default;
    virtual int64_t Ms() = 0;  // ms since this subject's load
    virtual int64_t LoadMs() = 0;  // the platform clock's ms at that load
    virtual void WriteByte(uint8_t b) = 0;
    virtual int16_t ReadReply(int32_t n, float s, uint8_t* buf) = 0;
    virtual void PauseSeconds(float s) = 0;
    virtual void WaitTicks(int32_t n) = 0;
};

class LinkSubject final : public Subject {
public:
    LinkSubject(adq::Port& port, adq::Clock& clock, Handle h) : clock_(clock), link_(port, clock) {
        link_.CurrentPort = 0;
        link_.PortHandles[0] = h;
        for (;;) {
            AlignToMs();
            const int64_t a = clock_.NowMs();
            const int64_t ms = link_.Ms();
            if (clock_.NowMs() == a) {
                load_ = a - ms;
                break;
            }
        }
    }
    int64_t Ms() override { return link_.Ms(); }
    int64_t LoadMs() override { return load_; }
    void WriteByte(uint8_t b) override { link_.WriteByte(b); }
    int16_t ReadReply(int32_t n, float s, uint8_t* buf) override { return link_.ReadReply(n, s, buf); }
    void PauseSeconds(float s) override { link_.PauseSeconds(s); }
    void WaitTicks(int32_t n) override { link_.WaitTicks(n); }

private:
    adq::Clock& clock_;
    Link link_;
    int64_t load_ = 0;
};

class BareSubject final : public Subject {
public:
    explicit BareSubject(int fd) : fd_(fd), load_(NowNs() / 1000000) {}
    int64_t Ms() override { return NowNs() / 1000000 - load_; }
    int64_t LoadMs() override { return load_; }
    void WriteByte(uint8_t b) override {
        if (write(fd_, &b, 1) != 1) std::perror("write");
    }
    int16_t ReadReply(int32_t n, float s, uint8_t* buf) override {
        const int64_t until = (NowNs() / 1000000 + static_cast<int64_t>(s * 1000.0f)) * 1000000;
        int32_t got = 0;
        for (;;) {
            while (got < n && read(fd_, buf + got, 1) == 1) ++got;
            if (got >= n) return 1;
            const int64_t left = until - NowNs();
            if (left <= 0) return 0;
            pollfd p{fd_, POLLIN, 0};
            const timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            if (ppoll(&p, 1, &ts, nullptr) == 0) return 0;
        }
    }
    void PauseSeconds(float s) override { SleepToNs((NowNs() / 1000000 + static_cast<int64_t>(s * 1000.0f)) * 1000000); }
    void WaitTicks(int32_t n) override {
        SleepToNs((load_ + adq::MsForTick(adq::TicksAt(Ms()) + n)) * 1000000);
    }

private:
    int fd_;
    int64_t load_;
};

struct Figures {
    double cpuPercent = 0;
    Stats replyLate, timeoutLate, pauseLate, ticksLate;
};

// Every subject takes its turn on each sample, so that a change of load on
// the machine meets all of them alike.
void Measure(std::vector<Subject*> subjects, std::vector<Figures>& f, Peer& peer, int replies, int timeouts,
             int pauses, int tickWaits) {
    uint8_t buf[8];
    const size_t n = subjects.size();

    // CPU while a reply that never comes is awaited for 1 s.
    for (size_t m = 0; m < n; ++m) {
        const int64_t wall0 = NowNs(), cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
        subjects[m]->ReadReply(1, 1.0f, buf);
        const int64_t wall1 = NowNs(), cpu1 = NowNs(CLOCK_THREAD_CPUTIME_ID);
        f[m].cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / static_cast<double>(wall1 - wall0);
    }

    // How soon a reply is taken after its last byte arrived.
    int seq = 0;
    for (int i = 0; i < replies; ++i) {
        for (size_t m = 0; m < n; ++m) {
            subjects[m]->WriteByte(0x81);
            const int16_t ok = subjects[m]->ReadReply(3, 2.0f, buf);
            const int64_t back = NowNs();
            const int64_t last = peer.LastByteAt(++seq);
            if (ok) f[m].replyLate.v.push_back(static_cast<double>(back - last) / 1e6);
        }
    }

    // How late a time-out fires after its deadline.
    for (int i = 0; i < timeouts; ++i) {
        for (size_t m = 0; m < n; ++m) {
            AlignToMs();
            const int64_t deadline = subjects[m]->LoadMs() + subjects[m]->Ms() + 10;
            subjects[m]->ReadReply(1, 0.01f, buf);
            f[m].timeoutLate.v.push_back(static_cast<double>(NowNs() - deadline * 1000000) / 1e6);
        }
    }

    // How closely PauseSeconds and WaitTicks end at their deadlines.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> ms(5, 25), ticks(1, 2);
    for (int i = 0; i < pauses; ++i) {
        const int wait = ms(rng);
        for (size_t m = 0; m < n; ++m) {
            AlignToMs();
            const int64_t deadline = subjects[m]->LoadMs() + subjects[m]->Ms() + wait;
            subjects[m]->PauseSeconds(static_cast<float>(wait) / 1000.0f);
            f[m].pauseLate.v.push_back(static_cast<double>(NowNs() - deadline * 1000000) / 1e6);
        }
    }
    for (int i = 0; i < tickWaits; ++i) {
        const int wait = ticks(rng);
        for (size_t m = 0; m < n; ++m) {
            AlignToMs();
            const int64_t deadline = subjects[m]->LoadMs() + adq::MsForTick(adq::TicksAt(subjects[m]->Ms()) + wait);
            subjects[m]->WaitTicks(wait);
            f[m].ticksLate.v.push_back(static_cast<double>(NowNs() - deadline * 1000000) / 1e6);
        }
    }
}

bool failed = false;

// The verdict is on the link's own figure, the first; the others are shown
// beside it for comparison.
void Row(const char* what, double kernel, double busy, double bare, const char* goal, bool pass) {
    std::printf("%-44s %11.3f %11.3f %11.3f   %-18s %s\n", what, kernel, busy, bare, goal, pass ? "PASS" : "FAIL");
    failed |= !pass;
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int replies = quick ? 100 : 1000, timeouts = quick ? 50 : 300, pauses = quick ? 30 : 200,
              tickWaits = quick ? 20 : 100;

    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("openpty");
        return 2;
    }
    setenv("ADQ32_COM1", name, 1);
    adq::PosixPort port;
    adq::MonotonicClock clock;
    const Handle h = port.Open(1);
    if (h == adq::kNoPort || !port.Setup(h, 9600, 4096, 4096)) {
        std::fprintf(stderr, "cannot open %s as COM1\n", name);
        return 2;
    }
    close(slave);

    BusyPort busyPort(port);
    BusyClock busyClock;
    LinkSubject kernel(port, clock, h), busy(busyPort, busyClock, h);
    BareSubject bare(h);
    std::vector<Figures> f(3);
    {
        Peer peer(master);
        Measure({&kernel, &busy, &bare}, f, peer, replies, timeouts, pauses, tickWaits);
    }
    Figures& k = f[0];
    Figures& b = f[1];
    Figures& r = f[2];

    std::printf("link waits on %s: %d replies, %d time-outs, %d pauses and %d tick waits each\n", name, replies,
                timeouts, pauses, tickWaits);
    std::printf("kernel wait: the link as built; busy poll: the same link with waits that return at once;\n"
                "bare syscalls: the same waits made directly with poll()/clock_nanosleep(), the platform's floor\n\n");
    std::printf("%-44s %11s %11s %11s   %-18s %s\n", "figure (ms unless said)", "kernel wait", "busy poll",
                "bare sysc.", "goal", "result");
    Row("CPU while ReadReply waits 1 s (% of wall)", k.cpuPercent, b.cpuPercent, r.cpuPercent, "<= 1 %",
        k.cpuPercent <= 1.0);
    Row("reply taken after its last byte, median", k.replyLate.At(0.5), b.replyLate.At(0.5), r.replyLate.At(0.5),
        "<= 0.2", k.replyLate.At(0.5) <= 0.2);
    Row("reply taken after its last byte, p99", k.replyLate.At(0.99), b.replyLate.At(0.99), r.replyLate.At(0.99),
        "<= 1", k.replyLate.At(0.99) <= 1.0);
    Row("replies taken", static_cast<double>(k.replyLate.v.size()), static_cast<double>(b.replyLate.v.size()),
        static_cast<double>(r.replyLate.v.size()), "all", k.replyLate.v.size() == static_cast<size_t>(replies));
    Row("time-out after its deadline, earliest", k.timeoutLate.Min(), b.timeoutLate.Min(), r.timeoutLate.Min(),
        ">= 0 (never early)", k.timeoutLate.Min() >= 0);
    Row("time-out after its deadline, p99", k.timeoutLate.At(0.99), b.timeoutLate.At(0.99), r.timeoutLate.At(0.99),
        "<= 2", k.timeoutLate.At(0.99) <= 2.0);
    Row("PauseSeconds end after deadline, earliest", k.pauseLate.Min(), b.pauseLate.Min(), r.pauseLate.Min(), ">= 0",
        k.pauseLate.Min() >= 0);
    Row("PauseSeconds end after deadline, p99", k.pauseLate.At(0.99), b.pauseLate.At(0.99), r.pauseLate.At(0.99),
        "<= 1", k.pauseLate.At(0.99) <= 1.0);
    Row("PauseSeconds end after deadline, latest", k.pauseLate.Max(), b.pauseLate.Max(), r.pauseLate.Max(), "<= 1",
        k.pauseLate.Max() <= 1.0);
    Row("WaitTicks end after deadline, earliest", k.ticksLate.Min(), b.ticksLate.Min(), r.ticksLate.Min(), ">= 0",
        k.ticksLate.Min() >= 0);
    Row("WaitTicks end after deadline, p99", k.ticksLate.At(0.99), b.ticksLate.At(0.99), r.ticksLate.At(0.99), "<= 1",
        k.ticksLate.At(0.99) <= 1.0);
    Row("WaitTicks end after deadline, latest", k.ticksLate.Max(), b.ticksLate.Max(), r.ticksLate.Max(), "<= 1",
        k.ticksLate.Max() <= 1.0);
    // Other work on the machine delays every wake-up alike; show how busy it was.
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char load[64] = {};
        if (std::fgets(load, sizeof load, f)) std::printf("\nload average while measuring: %s", load);
        std::fclose(f);
    }
    std::printf("\n%s\n", failed ? "some goals missed" : "all goals met");

    port.Close(h);
    close(master);
    return failed ? 1 : 0;
}
