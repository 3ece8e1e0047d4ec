#include "win32_port.h"

#include "device_path.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace adq {

static_assert(Win32Port::kOpenFlags == FILE_FLAG_OVERLAPPED);

namespace {

// How long one write may take. The line has no flow control, so a real port
// sends a byte in a few milliseconds; the bound keeps a stuck driver from
// holding a call past the 3 s that WriteByte allows.
constexpr DWORD kWriteTimeoutMs = 3000;
// A read asks only for bytes already waiting; the bound is for a driver that
// counted bytes it then does not deliver.
constexpr int32_t kReadMs = 1000;
// A port that takes no byte is tried again after this long.
constexpr int32_t kWriteRetryMs = 100;
// A handle that the port did not open may lack overlapped I/O: a wait on it
// looks at its input queue this often.
constexpr int32_t kForeignSliceMs = 20;
// How long a message sent to the thread may wait for the next look at its
// queue. A wait that ends within this of the last look sleeps without one:
// under Wine each look is a round trip to its server, dearer than the few
// milliseconds of a reply's sleep itself.
constexpr int64_t kLookEveryMs = 50;
// Wakes for a message sent to the thread and for new input of any kind. A
// look at the queue that removes nothing marks what is queued as seen, so
// input that stays queued for the caller does not wake the next wait again.
constexpr DWORD kWakeMask = QS_ALLINPUT;

HANDLE ToHandle(Handle h) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h)); }
Handle FromHandle(HANDLE h) { return static_cast<Handle>(reinterpret_cast<intptr_t>(h)); }

bool IsRate(int32_t baud) {
    switch (baud) {
        case 300: case 600: case 1200: case 2400: case 4800: case 9600: case 19200: case 38400:
            return true;
        default:
            return false;
    }
}

int64_t Frequency() {
    static const int64_t f = [] {
        LARGE_INTEGER v;
        QueryPerformanceFrequency(&v);
        return static_cast<int64_t>(v.QuadPart);
    }();
    return f;
}

int64_t FromCounter(int64_t perSecond) {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    const int64_t f = Frequency();
    const int64_t c = static_cast<int64_t>(v.QuadPart);
    return c / f * perSecond + c % f * perSecond / f;
}

int64_t NowMsFromCounter() { return FromCounter(1000); }
int64_t NowUsFromCounter() { return FromCounter(1000000); }

// An overlapped operation's event with its low bit set: the system still
// sets it when the operation ends, but queues no completion packet for it.
// Under Wine that packet is a server request of its own on every transfer.
HANDLE WithoutPacket(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1u);
}

// Until when this thread's message queue has been watched.
thread_local int64_t watchedUntilMs = INT64_MIN / 2;

// Sleeps in the kernel until `event` (if any) is signalled or the counter
// reaches `until`. Messages sent to the thread meanwhile are delivered by a
// look at its queue that removes nothing, as often as they come; the
// caller's posted messages and input stay queued. A wait for no event that
// ends within kLookEveryMs of the last look is a plain sleep, so a sent
// message waits at most that long. true when the event came.
bool WaitUntil(HANDLE event, int64_t until) {
    const DWORD count = event ? 1 : 0;
    for (;;) {
        const int64_t now = NowMsFromCounter();
        // At the deadline the event is not looked at again: that look is a
        // server request under Wine, and each caller sees the operation's
        // end in its OVERLAPPED anyway.
        if (now >= until) return false;
        const DWORD left = static_cast<DWORD>(std::min<int64_t>(until - now, INFINITE - 1));
        if (!event && until <= watchedUntilMs + kLookEveryMs) {
            Sleep(left);
            continue;
        }
        const DWORD r = MsgWaitForMultipleObjectsEx(count, event ? &event : nullptr, left, kWakeMask, 0);
        watchedUntilMs = NowMsFromCounter();
        if (event && r == WAIT_OBJECT_0) return true;
        if (r == WAIT_OBJECT_0 + count) {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        } else if (r == WAIT_FAILED) {
            // No message queue to be had: wait without it.
            if (event) return WaitForSingleObject(event, left) == WAIT_OBJECT_0;
            Sleep(left);
        }
        // A time-out: the counter decides, so the wait ends on its millisecond.
    }
}

// The read time-outs a port is set to. Reads ask only for what ClearCommError
// says is waiting, and "return at once with what is there" lets Wine read it
// without queueing the read in its server. The wait's one-byte read needs
// the other kind, a read that waits for its byte. A port is switched only
// when the next operation needs the other kind.
enum class ReadTimeouts { kUnknown, kAtOnce, kWaitForAll };

COMMTIMEOUTS TimeoutsFor(ReadTimeouts kind) {
    COMMTIMEOUTS t{};
    if (kind == ReadTimeouts::kAtOnce) t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    return t;
}

}  // namespace

struct Win32Port::Line {
    Handle h = kNoPort;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    ReadTimeouts timeouts = ReadTimeouts::kUnknown;
    // A wait for input since the last read: the read that follows keeps
    // the time-outs of the wait, since the next wait will want them again
    // (a read under them costs Wine no more than a switch would).
    bool waited = false;
    int32_t baud = 0;
    bool held = false;
    uint8_t byte = 0;
    // The wait's one-byte read: pending, or ended and not yet collected.
    bool reading = false;
    OVERLAPPED readOv{};
    uint8_t readByte = 0;

    ~Line() {
        Abandon(*this);
        if (readEvent) CloseHandle(readEvent);
        if (writeEvent) CloseHandle(writeEvent);
    }

    // Sets the read time-outs to `kind` unless they are already; false when
    // the port refuses. Never while the wait's read is pending.
    bool Use(ReadTimeouts kind) {
        if (timeouts == kind) return true;
        COMMTIMEOUTS t = TimeoutsFor(kind);
        timeouts = SetCommTimeouts(ToHandle(h), &t) ? kind : ReadTimeouts::kUnknown;
        return timeouts == kind;
    }
};

void Win32Port::Collect(Line& line) {
    // Looks at the result in memory; no call while the read is pending.
    if (!line.reading || !HasOverlappedIoCompleted(&line.readOv)) return;
    line.reading = false;
    DWORD got = 0;
    if (GetOverlappedResult(ToHandle(line.h), &line.readOv, &got, FALSE) && got == 1) {
        line.held = true;
        line.byte = line.readByte;
    }
}

void Win32Port::Abandon(Line& line) {
    if (line.reading) {
        DWORD got = 0;
        CancelIoEx(ToHandle(line.h), &line.readOv);
        GetOverlappedResult(ToHandle(line.h), &line.readOv, &got, TRUE);
        line.reading = false;
    }
    line.held = false;
}

Win32Port::Win32Port() = default;
Win32Port::~Win32Port() = default;

Win32Port::Line* Win32Port::Find(Handle h) {
    if (h == kNoPort) return nullptr;
    for (const auto& line : lines_)
        if (line->h == h) return line.get();
    return nullptr;
}

Win32Port::Line& Win32Port::LineFor(Handle h) {
    if (Line* line = Find(h)) return *line;
    if (!scratch_) {
        scratch_ = std::make_unique<Line>();
        scratch_->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        scratch_->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    scratch_->h = h;
    scratch_->held = false;
    return *scratch_;
}

int32_t Win32Port::Transfer(Line& line, bool write, void* bytes, int32_t n, int32_t ms) {
    const HANDLE port = ToHandle(line.h);
    const HANDLE event = write ? line.writeEvent : line.readEvent;
    if (!event) return 0;
    OVERLAPPED ov{};
    ov.hEvent = WithoutPacket(event);
    DWORD done = 0;
    const BOOL ok = write ? WriteFile(port, bytes, static_cast<DWORD>(n), &done, &ov)
                          : ReadFile(port, bytes, static_cast<DWORD>(n), &done, &ov);
    if (ok) return static_cast<int32_t>(done);
    if (GetLastError() != ERROR_IO_PENDING) return 0;
    // A transfer nearly always ends inside its call (a read asks only for
    // what is waiting, a write goes to the driver's queue); one left pending
    // is waited for until its limit, then cancelled.
    if (!HasOverlappedIoCompleted(&ov) && !WaitUntil(event, NowMsFromCounter() + ms)) CancelIoEx(port, &ov);
    // After a cancel this returns once the driver has let go of the buffer,
    // with what was moved before it.
    GetOverlappedResult(port, &ov, &done, TRUE);
    return static_cast<int32_t>(done);
}

Handle Win32Port::Open(int number) {
    if (number < 1 || number > ADQ32_PORT_COUNT) return kNoPort;
    // ADQ32_COM<n>=COM23 opens COM23 in slot n; without it, COMn. The form
    // \\.\COMn reaches COM10 and above, and COM1 to COM9 the same way.
    // Anything else in the variable is no port here, and is refused rather
    // than passed over.
    char path[DEVICE_PATH_MAX], name[16];
    if (!WindowsPortName(DevicePathFor(number, path, sizeof path), name, sizeof name)) return kNoPort;
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareMode, nullptr, OPEN_EXISTING, kOpenFlags,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoPort;
    auto line = std::make_unique<Line>();
    line->readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    line->writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (GetFileType(h) != FILE_TYPE_CHAR || !line->readEvent || !line->writeEvent) {
        CloseHandle(h);
        return kNoPort;
    }
    line->h = FromHandle(h);
    // A handle value that comes back after a close the port did not see
    // (a slot overwritten by SetComHandle) starts afresh.
    for (auto& old : lines_)
        if (old->h == line->h) old->h = kNoPort;
    std::erase_if(lines_, [](const auto& old) { return old->h == kNoPort; });
    lines_.push_back(std::move(line));
    return lines_.back()->h;
}

bool Win32Port::Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) {
    if (h == kNoPort || !IsRate(baud)) return false;
    const HANDLE port = ToHandle(h);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) return false;
    // What "<rate>,n,8,1" builds, then DTR on and RTS off. DTR and RTS go
    // with the state rather than by EscapeCommFunction, which not every
    // driver takes.
    dcb.BaudRate = static_cast<DWORD>(baud);
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    if (!SetCommState(port, &dcb)) return false;
    if (!SetupComm(port, inQueue, outQueue)) return false;
    // Reads return at once with what is there (they ask only for that); the
    // first wait for input switches the port to reads that wait.
    Line* line = Find(h);
    if (line) {
        // A new rate: a read still pending for the old one is given up.
        Collect(*line);
        if (line->reading) Abandon(*line);
        line->timeouts = ReadTimeouts::kUnknown;
        if (!line->Use(ReadTimeouts::kAtOnce)) return false;
        line->baud = baud;
    } else {
        COMMTIMEOUTS t = TimeoutsFor(ReadTimeouts::kAtOnce);
        if (!SetCommTimeouts(port, &t)) return false;
    }
    return true;
}

void Win32Port::Close(Handle h) {
    if (h == kNoPort) return;
    // The wait's read lets go of its Line before the Line goes.
    if (Line* line = Find(h)) Abandon(*line);
    std::erase_if(lines_, [h](const auto& line) { return line->h == h; });
    CloseHandle(ToHandle(h));
}

bool Win32Port::Write(Handle h, uint8_t byte) { return WriteSome(h, &byte, 1) == 1; }

int32_t Win32Port::WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
    if (h == kNoPort || n <= 0) return 0;
    Line& line = LineFor(h);
    return Transfer(line, true, const_cast<uint8_t*>(bytes), n, static_cast<int32_t>(kWriteTimeoutMs));
}

bool Win32Port::Read(Handle h, uint8_t* byte) { return ReadSome(h, byte, 1) == 1; }

int32_t Win32Port::ReadSome(Handle h, uint8_t* bytes, int32_t n) {
    if (h == kNoPort || n <= 0) return 0;
    Line& line = LineFor(h);
    Collect(line);
    int32_t got = 0;
    if (line.held) {
        bytes[got++] = line.byte;
        line.held = false;
    }
    // A pending read is first in line for what comes: nothing waits yet.
    if (got == n || line.reading) return got;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(ToHandle(h), &errors, &stat)) return got;
    const int32_t want = static_cast<int32_t>(std::min<DWORD>(stat.cbInQue, static_cast<DWORD>(n - got)));
    if (want <= 0) return got;
    // A handle the port did not open keeps the time-outs its owner gave it.
    const bool keep = &line == scratch_.get() || (line.waited && line.timeouts == ReadTimeouts::kWaitForAll);
    line.waited = false;
    if (keep || line.Use(ReadTimeouts::kAtOnce)) got += Transfer(line, false, bytes + got, want, kReadMs);
    return got;
}

void Win32Port::Purge(Handle h) {
    if (h == kNoPort) return;
    if (Line* line = Find(h)) Abandon(*line);
    PurgeComm(ToHandle(h), PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void Win32Port::PurgeInput(Handle h) {
    if (h == kNoPort) return;
    if (Line* line = Find(h)) Abandon(*line);
    PurgeComm(ToHandle(h), PURGE_RXCLEAR);
}

void Win32Port::Drain(Handle h, int32_t ms) {
    if (h == kNoPort || ms <= 0) return;
    // Writes complete when the driver has the bytes; wait, bounded, until it
    // has sent them, sleeping the line time of what is still queued.
    const Line* line = Find(h);
    const int32_t baud = line && line->baud > 0 ? line->baud : 300;
    const int64_t until = NowMsFromCounter() + ms;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(ToHandle(h), &errors, &stat) || stat.cbOutQue == 0) return;
        const int64_t now = NowMsFromCounter();
        if (now >= until) return;
        const int64_t lineMs = (static_cast<int64_t>(stat.cbOutQue) * 10 * 1000 + baud - 1) / baud;
        WaitUntil(nullptr, std::min(until, now + std::max<int64_t>(lineMs, 1)));
    }
}

bool Win32Port::Status(Handle h, PortStatus* status) {
    if (h == kNoPort) return false;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(ToHandle(h), &errors, &stat)) return false;
    Line* line = Find(h);
    if (line) Collect(*line);
    status->inQueue = static_cast<uint32_t>(stat.cbInQue) + (line && line->held ? 1u : 0u);
    status->outQueue = static_cast<uint32_t>(stat.cbOutQue);
    return true;
}

void Win32Port::WaitReadable(Handle h, int32_t ms) {
    if (ms <= 0) return;
    const int64_t until = NowMsFromCounter() + ms;
    if (Line* line = Find(h)) {
        line->waited = true;
        Collect(*line);
        if (line->held) return;  // a byte is already waiting
        bool failed = false;
        if (!line->reading && !line->Use(ReadTimeouts::kWaitForAll)) {
            failed = true;
        } else if (!line->reading) {
            line->readOv = OVERLAPPED{};
            line->readOv.hEvent = WithoutPacket(line->readEvent);
            DWORD got = 0;
            if (ReadFile(ToHandle(h), &line->readByte, 1, &got, &line->readOv)) {
                line->held = got == 1;
                line->byte = line->readByte;
                failed = got != 1;
            } else {
                line->reading = GetLastError() == ERROR_IO_PENDING;
                failed = !line->reading;
            }
        }
        Collect(*line);
        if (line->held) return;
        if (!failed) {
            if (!WaitUntil(line->readEvent, until)) return;  // the read stays pending
            Collect(*line);
            if (line->held) return;
        }
        // A read that fails (a USB adapter unplugged, a hung-up line) or
        // ends with nothing: nothing can come, so the rest is slept.
    } else if (h != kNoPort) {
        for (int64_t now = NowMsFromCounter(); now < until; now = NowMsFromCounter()) {
            DWORD errors = 0;
            COMSTAT stat{};
            if (!ClearCommError(ToHandle(h), &errors, &stat)) break;
            if (stat.cbInQue > 0) return;
            WaitUntil(nullptr, std::min<int64_t>(until, now + kForeignSliceMs));
        }
    }
    WaitUntil(nullptr, until);
}

void Win32Port::WaitWritable(Handle h, int32_t ms) {
    // Writes wait until the driver takes the bytes, so a failed write is a
    // port in error: look again after a while. An empty slot never gets
    // ready, so its wait is slept whole.
    if (ms <= 0) return;
    WaitUntil(nullptr, NowMsFromCounter() + (h == kNoPort ? ms : std::min(ms, kWriteRetryMs)));
}

void Win32Port::WaitLineTime(Handle h, int32_t count, int32_t ms) { WaitReplyTime(h, count, 0, ms); }

void Win32Port::WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) {
    const int32_t baud = LineRate(h);
    if (baud <= 0 || count < 0 || ms <= 0) return;
    // Ten bit times a byte and the peer's work, to the microsecond, ended on
    // the first millisecond at or after it: the bytes are there when it
    // ends, and one read takes them all. Never past the `ms` it may take.
    const int64_t startUs = NowUsFromCounter();
    const int64_t us = static_cast<int64_t>(count) * 10 * 1000000 / baud + std::clamp<int64_t>(extraUs, 0, INT32_MAX);
    if (us <= 0) return;
    const int64_t until = (startUs + us + 999) / 1000;
    WaitUntil(nullptr, std::min<int64_t>(until, startUs / 1000 + ms));
}

int32_t Win32Port::LineRate(Handle h) {
    const Line* line = Find(h);
    return line ? line->baud : 0;
}

int64_t Win32Clock::NowMs() { return NowMsFromCounter(); }

void Win32Clock::SleepMs(int32_t ms) {
    if (ms > 0) WaitUntil(nullptr, NowMsFromCounter() + ms);
}

void Win32Clock::SleepUntilMs(int64_t ms) { WaitUntil(nullptr, ms); }

}  // namespace adq
