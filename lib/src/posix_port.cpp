#include "posix_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace adq {

namespace {

template <typename F>
auto RetryEintr(F f) {
    decltype(f()) r;
    do r = f();
    while (r == -1 && errno == EINTR);
    return r;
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

void SleepFor(int32_t ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Waits for `events` on h; when the descriptor cannot be waited on (closed,
// hung up, in error) the wait still lasts its time, so no caller spins.
void WaitFor(Handle h, short events, int32_t ms) {
    if (ms <= 0) return;
    if (h < 0) return SleepFor(ms);
    pollfd p{h, events, 0};
    const int r = RetryEintr([&] { return poll(&p, 1, ms); });
    if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & events)))
        SleepFor(ms);
}

void SetModemLine(int fd, int bit, bool on) {
    // Devices without modem lines (a pseudo-terminal) refuse; that is fine.
    (void)RetryEintr([&] { return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit); });
}

void AskLowLatency(int fd) {
    serial_struct ss{};
    if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
        ss.flags |= ASYNC_LOW_LATENCY;
        (void)ioctl(fd, TIOCSSERIAL, &ss);
    }
}

}  // namespace

std::string DevicePathFor(int number) {
    const std::string var = "ADQ32_COM" + std::to_string(number);
    if (const char* path = std::getenv(var.c_str()); path && *path) return path;
    return "/dev/ttyS" + std::to_string(number - 1);
}

Handle PosixPort::Open(int number) {
    const std::string path = DevicePathFor(number);
    const int fd = RetryEintr([&] { return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return kNoPort;
    // Exclusive use: another process holding the port makes the open fail.
    if (!isatty(fd) || RetryEintr([&] { return flock(fd, LOCK_EX | LOCK_NB); }) != 0 ||
        ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return kNoPort;
    }
    return fd;
}

bool PosixPort::Setup(Handle h, int32_t baud, uint32_t, uint32_t) {
    // The kernel's tty queues are fixed; the requested sizes are advisory.
    const speed_t speed = SpeedFor(baud);
    termios t{};
    if (h < 0 || speed == B0 || RetryEintr([&] { return tcgetattr(h, &t); }) != 0) return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return false;
    if (RetryEintr([&] { return tcsetattr(h, TCSANOW, &t); }) != 0) return false;
    SetModemLine(h, TIOCM_DTR, true);
    SetModemLine(h, TIOCM_RTS, false);
    AskLowLatency(h);
    return true;
}

void PosixPort::Close(Handle h) {
    if (h < 0) return;
    (void)ioctl(h, TIOCNXCL);
    (void)flock(h, LOCK_UN);
    close(h);  // never retried: the descriptor is gone whatever close says
}

bool PosixPort::Write(Handle h, uint8_t byte) {
    if (h < 0) return false;
    return RetryEintr([&] { return write(h, &byte, 1); }) == 1;
}

bool PosixPort::Read(Handle h, uint8_t* byte) {
    if (h < 0) return false;
    return RetryEintr([&] { return read(h, byte, 1); }) == 1;
}

void PosixPort::Purge(Handle h) {
    if (h >= 0) (void)tcflush(h, TCIOFLUSH);
}

void PosixPort::Drain(Handle h, int32_t ms) {
    if (h < 0) return;
    // Bounded: tcdrain could wait forever on a line that never empties.
    for (int32_t waited = 0; waited < ms; waited += 2) {
        int out = 0;
        if (ioctl(h, TIOCOUTQ, &out) != 0 || out <= 0) return;
        SleepFor(2);
    }
}

bool PosixPort::Status(Handle h, PortStatus* status) {
    int in = 0, out = 0;
    if (h < 0 || ioctl(h, FIONREAD, &in) != 0 || ioctl(h, TIOCOUTQ, &out) != 0) return false;
    status->inQueue = static_cast<uint32_t>(in);
    status->outQueue = static_cast<uint32_t>(out);
    return true;
}

void PosixPort::WaitReadable(Handle h, int32_t ms) { WaitFor(h, POLLIN, ms); }

void PosixPort::WaitWritable(Handle h, int32_t ms) { WaitFor(h, POLLOUT, ms); }

int64_t MonotonicClock::NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void MonotonicClock::SleepMs(int32_t ms) { SleepFor(ms); }

}  // namespace adq
