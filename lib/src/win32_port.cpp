#include "win32_port.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace adq {

namespace {

// How long one write may take. The line has no flow control, so a real port
// sends a byte in a few milliseconds; the bound keeps a stuck driver from
// holding a call past the 3 s that WriteByte allows.
constexpr DWORD kWriteTimeoutMs = 3000;
// The slice in which a port that takes no byte is tried again.
constexpr int32_t kWriteRetryMs = 20;
// The longest single read with a time-out. A line that hangs up during one
// may keep it busy until its time-out (Wine on a pseudo-terminal spins), so
// a wait is cut into slices with a look at the port's state before each.
constexpr int32_t kReadSliceMs = 20;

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

int64_t NowMsFromCounter() {
    LARGE_INTEGER v;
    QueryPerformanceCounter(&v);
    const int64_t f = Frequency();
    const int64_t c = static_cast<int64_t>(v.QuadPart);
    return c / f * 1000 + c % f * 1000 / f;
}

void SleepUntil(int64_t ms) {
    for (int64_t now = NowMsFromCounter(); now < ms; now = NowMsFromCounter()) {
        const int64_t left = ms - now;
        Sleep(static_cast<DWORD>(left < INT32_MAX ? left : INT32_MAX));
    }
}

}  // namespace

Handle Win32Port::Open(int number) {
    if (number < 1 || number > 16) return kNoPort;
    // The \\.\ form reaches COM10 and above, and COM1 to COM9 the same way.
    char name[16];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", number);
    const HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, kShareMode, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoPort;
    if (GetFileType(h) != FILE_TYPE_CHAR) {
        CloseHandle(h);
        return kNoPort;
    }
    const Handle handle = FromHandle(h);
    DropHeld(handle);
    if (timeoutHandle_ == handle) timeoutHandle_ = kNoPort;
    return handle;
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
    timeoutHandle_ = kNoPort;
    return ReadTimeout(h, 0);
}

void Win32Port::Close(Handle h) {
    if (h == kNoPort) return;
    DropHeld(h);
    if (timeoutHandle_ == h) timeoutHandle_ = kNoPort;
    CloseHandle(ToHandle(h));
}

bool Win32Port::Write(Handle h, uint8_t byte) { return WriteSome(h, &byte, 1) == 1; }

int32_t Win32Port::WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
    if (h == kNoPort || n <= 0) return 0;
    DWORD written = 0;
    if (!WriteFile(ToHandle(h), bytes, static_cast<DWORD>(n), &written, nullptr)) return 0;
    return static_cast<int32_t>(written);
}

bool Win32Port::Read(Handle h, uint8_t* byte) {
    if (h == kNoPort) return false;
    if (TakeHeld(h, byte)) return true;
    if (!ReadTimeout(h, 0)) return false;
    DWORD got = 0;
    return ReadFile(ToHandle(h), byte, 1, &got, nullptr) && got == 1;
}

void Win32Port::Purge(Handle h) {
    if (h == kNoPort) return;
    DropHeld(h);
    PurgeComm(ToHandle(h), PURGE_TXCLEAR | PURGE_RXCLEAR);
}

void Win32Port::PurgeInput(Handle h) {
    if (h == kNoPort) return;
    DropHeld(h);
    PurgeComm(ToHandle(h), PURGE_RXCLEAR);
}

void Win32Port::Drain(Handle h, int32_t ms) {
    if (h == kNoPort || ms <= 0) return;
    // Writes return when the driver has the bytes; wait, bounded, until it
    // has sent them. There is no wait for an empty output queue, so look
    // each millisecond.
    const int64_t until = NowMsFromCounter() + ms;
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(ToHandle(h), &errors, &stat) || stat.cbOutQue == 0) return;
        if (NowMsFromCounter() >= until) return;
        Sleep(1);
    }
}

bool Win32Port::Status(Handle h, PortStatus* status) {
    if (h == kNoPort) return false;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(ToHandle(h), &errors, &stat)) return false;
    status->inQueue = static_cast<uint32_t>(stat.cbInQue) + (HeldFor(h) ? 1u : 0u);
    status->outQueue = static_cast<uint32_t>(stat.cbOutQue);
    return true;
}

void Win32Port::WaitReadable(Handle h, int32_t ms) {
    if (ms <= 0) return;
    const int64_t until = NowMsFromCounter() + ms;
    if (h != kNoPort) {
        if (HeldFor(h)) return;  // a byte is already waiting
        Held* free = HeldFor(kNoPort);
        for (int64_t now = NowMsFromCounter(); free && now < until; now = NowMsFromCounter()) {
            // A port in error (a USB adapter unplugged, a hung-up line)
            // fails here: the rest of the wait is slept.
            DWORD errors = 0;
            COMSTAT stat{};
            if (!ClearCommError(ToHandle(h), &errors, &stat)) break;
            if (stat.cbInQue > 0) return;
            const int32_t slice = static_cast<int32_t>(until - now < kReadSliceMs ? until - now : kReadSliceMs);
            uint8_t byte = 0;
            DWORD got = 0;
            if (!ReadTimeout(h, slice) || !ReadFile(ToHandle(h), &byte, 1, &got, nullptr)) break;
            if (got == 1) {
                free->h = h;
                free->byte = byte;
                return;
            }
            // A read that ended well before its time-out cannot wait.
            if (NowMsFromCounter() < now + slice - 1) break;
        }
    }
    // Empty, in error, or the read ended without a byte: nothing can come,
    // so the rest of the wait is slept through rather than retried.
    SleepUntil(until);
}

void Win32Port::WaitWritable(Handle h, int32_t ms) {
    // Writes block until the driver takes the bytes, so a failed write is a
    // port in error: look again after a short sleep.
    (void)h;
    if (ms > 0) Sleep(static_cast<DWORD>(ms < kWriteRetryMs ? ms : kWriteRetryMs));
}

Win32Port::Held* Win32Port::HeldFor(Handle h) {
    for (Held& held : held_)
        if (held.h == h) return &held;
    return nullptr;
}

bool Win32Port::TakeHeld(Handle h, uint8_t* byte) {
    Held* held = HeldFor(h);
    if (!held) return false;
    *byte = held->byte;
    held->h = kNoPort;
    return true;
}

void Win32Port::DropHeld(Handle h) {
    if (Held* held = HeldFor(h)) held->h = kNoPort;
}

bool Win32Port::ReadTimeout(Handle h, int32_t ms) {
    if (timeoutHandle_ == h && timeoutMs_ == ms) return true;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (ms > 0) {
        // This combination returns at once with a byte that is waiting, and
        // otherwise waits up to the constant for the first byte to come.
        t.ReadTotalTimeoutMultiplier = MAXDWORD;
        t.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    }
    t.WriteTotalTimeoutConstant = kWriteTimeoutMs;
    if (!SetCommTimeouts(ToHandle(h), &t)) {
        timeoutHandle_ = kNoPort;
        return false;
    }
    timeoutHandle_ = h;
    timeoutMs_ = ms;
    return true;
}

int64_t Win32Clock::NowMs() { return NowMsFromCounter(); }

void Win32Clock::SleepMs(int32_t ms) {
    if (ms > 0) SleepUntil(NowMsFromCounter() + ms);
}

void Win32Clock::SleepUntilMs(int64_t ms) { SleepUntil(ms); }

}  // namespace adq
