#include "posix_port.h"

#include "device_path.h"
#include "posix_time.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace adq {

namespace {

using namespace posix_time;

template <typename F>
auto RetryEintr(F f) {
    decltype(f()) r;
    do r = f();
    while (r == -1 && errno == EINTR);
    return r;
}

// Whether a descriptor that poll() reported is really ready. A hung-up or
// failed terminal reports itself readable and writable for ever while every
// read and write fails; taking that for readiness would make each retry loop
// above spin until its deadline.
bool ReallyReady(Handle h, short events, short revents) {
    if ((revents & POLLNVAL) || !(revents & events)) return false;
    // Only a port in error or hung up needs a second look.
    if (!(revents & (POLLERR | POLLHUP))) return true;
    if (events & POLLIN) {
        int waiting = 0;
        if (RetryEintr([&] { return ioctl(h, FIONREAD, &waiting); }) == 0) return waiting > 0;
    }
    return !(revents & (POLLERR | POLLHUP));
}

// Waits until `events` is really ready on h or `ms` are over; whatever cannot
// get ready sleeps the whole time. A failed poll answers POLLERR alone,
// which is no readiness.
void WaitFor(Handle h, short events, int32_t ms) {
    if (ms <= 0) return;
    const int64_t until = MsBoundaryAfter(ms);
    if (h >= 0) {
        const short revents = PollUntil(h, events, until);
        if (revents == 0 || ReallyReady(h, events, revents)) return;
    }
    SleepUntilNs(until);
}

speed_t SpeedFor(int32_t baud) {
    switch (baud) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        default: return B0;
    }
}

// The rate of a speed SpeedFor gives; 0 for any other.
int32_t BaudOf(speed_t speed) {
    for (int32_t baud : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400})
        if (SpeedFor(baud) == speed) return baud;
    return 0;
}

void SetModemLine(int fd, int bit, bool on) {
    // Devices without modem lines (a pseudo-terminal) refuse; that is fine.
    (void)RetryEintr([&] { return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit); });
}

// USB-serial adapters hold received bytes back (an FTDI chip up to 16 ms)
// unless asked for low latency. Devices without the setting refuse; fine.
void AskLowLatency(int fd) {
    serial_struct ss{};
    if (RetryEintr([&] { return ioctl(fd, TIOCGSERIAL, &ss); }) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)RetryEintr([&] { return ioctl(fd, TIOCSSERIAL, &ss); });
    }
}

// The line settings a terminal had when the port opened it, put back when the
// port closes it: a terminal lent to the library (a user's own, a
// pseudo-terminal that another program serves) is left as it was found.
// Descriptors are process-wide, and so is this table: one entry for each of
// COM1 to COM16 that may be open at once.
struct SavedLine {
    Handle fd = kNoPort;
    dev_t device = 0;
    termios settings{};
};
SavedLine savedLines[ADQ32_PORT_COUNT];

dev_t DeviceOf(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_rdev : 0;
}

void SaveLine(int fd) {
    SavedLine* slot = nullptr;
    for (SavedLine& s : savedLines) {
        // An entry for this descriptor, or for one that is closed, is stale:
        // its descriptor was closed behind the port's back.
        if (s.fd != kNoPort && s.fd != fd && fcntl(s.fd, F_GETFD) == -1) s.fd = kNoPort;
        if (s.fd == fd) slot = &s;
        else if (!slot && s.fd == kNoPort) slot = &s;
    }
    termios t{};
    if (!slot || RetryEintr([&] { return tcgetattr(fd, &t); }) != 0) {
        if (slot && slot->fd == fd) slot->fd = kNoPort;
        return;
    }
    *slot = {fd, DeviceOf(fd), t};
}

// The last write that went out, for the close that follows it.
Handle lastWriteFd = kNoPort;
int64_t lastWriteNs = 0;

void NoteWrite(Handle h) {
    lastWriteFd = h;
    lastWriteNs = NowNs();
}

// Bits a byte takes on the line, and how many bytes may still be on their
// way when the output queue reads empty: a UART's shift register and the
// last bytes of the close sequence; on a pseudo-terminal, the peer has yet to
// read them and takes them at the rate the line has then.
constexpr int32_t kBitsPerByte = 10;
constexpr int32_t kBytesInFlight = 4;
constexpr int64_t kLeastGraceMs = 5;

void RestoreLine(int fd) {
    for (SavedLine& s : savedLines) {
        if (s.fd != fd) continue;
        s.fd = kNoPort;
        if (s.device != DeviceOf(fd)) return;
        // A change of rate under bytes still on their way would garble them:
        // the last bytes written get their time at the rate they went at.
        // The wait is bounded, where a drain could wait for ever on a stuck
        // line.
        termios now{};
        if (fd == lastWriteFd && RetryEintr([&] { return tcgetattr(fd, &now); }) == 0 &&
            cfgetospeed(&now) != cfgetospeed(&s.settings)) {
            const int32_t baud = BaudOf(cfgetospeed(&now));
            const int64_t ms = baud > 0 ? kBytesInFlight * kBitsPerByte * 1000 / baud : 0;
            const int64_t until = lastWriteNs + (ms > kLeastGraceMs ? ms : kLeastGraceMs) * kNsPerMs;
            if (until > NowNs()) SleepUntilNs(until);
        }
        (void)RetryEintr([&] { return tcsetattr(fd, TCSANOW, &s.settings); });
        return;
    }
}

}  // namespace

std::string DevicePathFor(int number) {
    char path[DEVICE_PATH_MAX];
    return ::DevicePathFor(number, path, sizeof path);
}

Handle PosixPort::Open(int number) {
    if (number < 1 || number > ADQ32_PORT_COUNT) return kNoPort;
    const std::string path = DevicePathFor(number);
    const int fd = RetryEintr([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return kNoPort;
    // No sharing: a second open, in this process or another, fails while we
    // hold the port (TIOCEXCL alone does not stop a privileged process).
    if (!isatty(fd) || RetryEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0 ||
        RetryEintr([&] { return ioctl(fd, TIOCEXCL); }) != 0) {
        close(fd);  // also drops the lock
        return kNoPort;
    }
    SaveLine(fd);
    return fd;
}

bool PosixPort::Setup(Handle h, int32_t baud, uint32_t, uint32_t) {
    const speed_t speed = SpeedFor(baud);
    termios t{};
    if (h < 0 || speed == B0 || RetryEintr([&] { return tcgetattr(h, &t); }) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    // Reads return at once with what is waiting.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    if (RetryEintr([&] { return tcsetattr(h, TCSANOW, &t); }) != 0) return false;
    // tcsetattr succeeds when any part of the change was taken: make sure
    // the line really is what was asked.
    termios now{};
    if (RetryEintr([&] { return tcgetattr(h, &now); }) != 0 || (now.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8 ||
        cfgetispeed(&now) != speed || cfgetospeed(&now) != speed)
        return false;
    SetModemLine(h, TIOCM_DTR, true);
    SetModemLine(h, TIOCM_RTS, false);
    AskLowLatency(h);
    NoteRate(h, baud);
    // A timed sleep may end up to the thread's timer slack late (50 us
    // unless the caller changed it); WaitLineTime allows for it.
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    slackNs_ = slack > 0 && slack < 1000000 ? slack : 0;
    return true;
}

void PosixPort::Close(Handle h) {
    if (h < 0) return;
    if (brokenWrite_ == h) brokenWrite_ = kNoPort;
    RestoreLine(h);
    (void)RetryEintr([&] { return ioctl(h, TIOCNXCL); });
    (void)RetryEintr([&] { return flock(h, LOCK_UN); });
    close(h);  // never retried: the descriptor is gone whatever close says
}

bool PosixPort::Write(Handle h, uint8_t byte) {
    if (h < 0) return false;
    const ssize_t r = RetryEintr([&] { return write(h, &byte, 1); });
    if (r == 1) {
        NoteWrite(h);
        if (brokenWrite_ == h) brokenWrite_ = kNoPort;
        return true;
    }
    const bool queueFull = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (!queueFull) brokenWrite_ = h;
    else if (brokenWrite_ == h) brokenWrite_ = kNoPort;
    return false;
}

int32_t PosixPort::WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
    if (h < 0 || n <= 0) return 0;
    const ssize_t r = RetryEintr([&] { return write(h, bytes, static_cast<size_t>(n)); });
    if (r > 0) {
        NoteWrite(h);
        if (brokenWrite_ == h) brokenWrite_ = kNoPort;
        return static_cast<int32_t>(r);
    }
    // What did not go out is written byte by byte, which tells a full queue
    // from a broken port.
    return 0;
}

bool PosixPort::Read(Handle h, uint8_t* byte) {
    if (h < 0) return false;
    return RetryEintr([&] { return read(h, byte, 1); }) == 1;
}

int32_t PosixPort::ReadSome(Handle h, uint8_t* bytes, int32_t n) {
    if (h < 0 || n <= 0) return 0;
    // Reads on the port return at once (VMIN and VTIME 0, O_NONBLOCK) with
    // what is waiting, so one call takes the whole queue.
    const ssize_t r = RetryEintr([&] { return read(h, bytes, static_cast<size_t>(n)); });
    return r > 0 ? static_cast<int32_t>(r) : 0;
}

void PosixPort::NoteRate(Handle h, int32_t baud) {
    HandleRate* slot = nullptr;
    for (auto& r : rates_) {
        if (r.h == h) {
            slot = &r;
            break;
        }
        if (!slot && r.h == kNoPort) slot = &r;
    }
    if (!slot) slot = &rates_[static_cast<unsigned>(h) % ADQ32_PORT_COUNT];
    *slot = {h, baud};
}

int32_t PosixPort::RateOf(Handle h) const {
    for (const auto& r : rates_)
        if (r.h == h) return r.baud;
    return 0;
}

void PosixPort::WaitLineTime(Handle h, int32_t count, int32_t ms) { WaitReplyTime(h, count, 0, ms); }

void PosixPort::WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) {
    const int32_t baud = h < 0 ? 0 : RateOf(h);
    if (baud <= 0 || count < 0 || ms <= 0) return;
    if (extraUs < 0) extraUs = 0;
    // Ten bit times a byte, to the nanosecond, never past the millisecond
    // boundary that `ms` names.
    const int64_t lineNs = static_cast<int64_t>(count) * 10 * kNsPerS / baud + std::min<int64_t>(extraUs, INT32_MAX) * 1000;
    if (lineNs <= 0) return;
    // The kernel ends the sleep anywhere up to the timer slack after the
    // instant asked, most often at its end: aimed half the slack early, the
    // sleep seldom ends before the last byte (which would cost a wake-up for
    // it) and seldom long after it. A whole reply's sleep, which follows the
    // peer's own work, is aimed at its instant: the peer starts a little
    // after the request has gone, and a sleep that ends early costs a second
    // wake-up and two calls.
    const int64_t early = extraUs > 0 ? 0 : slackNs_ / 2;
    const int64_t until = NowNs() + (lineNs > early ? lineNs - early : lineNs);
    const int64_t limit = MsBoundaryAfter(ms);
    SleepUntilNs(until < limit ? until : limit);
}

void PosixPort::Purge(Handle h) {
    if (h >= 0) (void)RetryEintr([&] { return tcflush(h, TCIOFLUSH); });
}

void PosixPort::PurgeInput(Handle h) {
    // On a pseudo-terminal an output flush would also throw away what the
    // other side has not read yet.
    if (h >= 0) (void)RetryEintr([&] { return tcflush(h, TCIFLUSH); });
}

void PosixPort::Drain(Handle h, int32_t ms) {
    if (h < 0 || ms <= 0) return;
    // Bounded, where tcdrain could wait for ever on a line that never empties;
    // the kernel has no wait for "output queue empty", so look each ms.
    const int64_t until = MsBoundaryAfter(ms);
    for (;;) {
        int out = 0;
        if (RetryEintr([&] { return ioctl(h, TIOCOUTQ, &out); }) != 0 || out <= 0) return;
        const int64_t now = NowNs();
        if (now >= until) return;
        SleepUntilNs(now + kNsPerMs < until ? now + kNsPerMs : until);
    }
}

bool PosixPort::Status(Handle h, PortStatus* status) {
    int in = 0, out = 0;
    if (h < 0 || RetryEintr([&] { return ioctl(h, FIONREAD, &in); }) != 0 ||
        RetryEintr([&] { return ioctl(h, TIOCOUTQ, &out); }) != 0)
        return false;
    status->inQueue = static_cast<uint32_t>(in);
    status->outQueue = static_cast<uint32_t>(out);
    return true;
}

bool PosixPort::InputWaiting(Handle h, uint32_t* count) {
    int in = 0;
    if (h < 0 || RetryEintr([&] { return ioctl(h, FIONREAD, &in); }) != 0) return false;
    *count = static_cast<uint32_t>(in);
    return true;
}

void PosixPort::WaitReadable(Handle h, int32_t ms) { WaitFor(h, POLLIN, ms); }

void PosixPort::WaitWritable(Handle h, int32_t ms) { WaitFor(h == brokenWrite_ ? kNoPort : h, POLLOUT, ms); }

int64_t MonotonicClock::NowMs() { return NowNs() / kNsPerMs; }

void MonotonicClock::SleepMs(int32_t ms) {
    if (ms > 0) SleepUntilNs(MsBoundaryAfter(ms));
}

void MonotonicClock::SleepUntilMs(int64_t ms) {
    // Far beyond any wait the link asks for; keeps the product in range.
    constexpr int64_t kFar = INT64_MAX / kNsPerMs;
    SleepUntilNs((ms < kFar ? ms : kFar) * kNsPerMs);
}

}  // namespace adq
