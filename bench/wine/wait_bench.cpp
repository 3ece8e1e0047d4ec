// The library's waits and polled readings, one stretch at a time, for
// run_wait_bench.py to measure from outside (CPU and wake-ups of this
// process and, under Wine, of wineserver). The same source runs on Linux, as
// the reference, and on Windows. Before each stretch it prints "READY name"
// and reads a line; after it, "DONE name count". COM1 is a unit, COM2 a unit
// that never answers.
//
// On Windows, `wait_bench bare ...` does the same stretches with the fewest
// Win32 calls that can do them, as the floor the platform sets: overlapped
// I/O on the port, a one-byte read pending for each wait, one wait that also
// wakes for the thread's messages, reads of what is waiting. The library
// signs on and starts and stops the scans; the bare stretches work on its
// port handle (GetComHandle) in between.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adq32.h"
#include "device_blocks.h"

#if defined(_WIN32)
#include <windows.h>

#include "frame.h"
#include "opcodes.h"
#else
#include <unistd.h>
#endif

namespace {

void PlainSleep(int ms) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(ms));
#else
    usleep(static_cast<useconds_t>(ms) * 1000);
#endif
}

// The process id (on Windows the Windows one; the measuring script finds
// the process under Wine by its environment).
long Pid() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

bool Ready(const char* name) {
    std::printf("READY %s\n", name);
    std::fflush(stdout);
    char line[64];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

void Done(const char* name, long count) {
    std::printf("DONE %s %ld\n", name, count);
    std::fflush(stdout);
}

// The fastest conversion rate, scans of two points (channels 0 and 1), the
// counter preset at 0.
DeviceBlock Block(int16_t port) {
    DeviceBlock b = adq::test::FastBlock();
    b.Port = port;
    b.ScanCodes[0] = 0;
    b.ScanCodes[1] = 0;
    b.PointsPerScan = 2;
    b.CounterPreset = 0;
    return b;
}

}  // namespace

#if defined(_WIN32)
// The bare Win32 client's calls.
namespace bare {

// The library's port handle, sign-extended back into a HANDLE.
HANDLE PortHandle() {
    int32_t h = -1;
    GetComHandle(&h);
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(h));
}

HANDLE Event() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }
HANDLE NoPacket(HANDLE e) { return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(e) | 1u); }

void SetTimeouts(HANDLE port, bool atOnce) {
    COMMTIMEOUTS t{};
    if (atOnce) t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = 3000;
    SetCommTimeouts(port, &t);
}

bool Write(HANDLE port, HANDLE event, const uint8_t* bytes, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = NoPacket(event);
    DWORD done = 0;
    if (!WriteFile(port, bytes, n, &done, &ov) && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(port, &ov, &done, TRUE);
    return done == n;
}

// What is waiting, at most n bytes.
DWORD ReadWaiting(HANDLE port, HANDLE event, uint8_t* bytes, DWORD n) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(port, &errors, &stat) || stat.cbInQue == 0) return 0;
    OVERLAPPED ov{};
    ov.hEvent = NoPacket(event);
    DWORD done = 0;
    const DWORD want = stat.cbInQue < n ? stat.cbInQue : n;
    if (!ReadFile(port, bytes, want, &done, &ov) && GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(port, &ov, &done, TRUE);
    return done;
}

// One wait for `event` or `ms`, answering messages sent to the thread.
bool Wait(HANDLE event, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms) return false;
        const DWORD r = MsgWaitForMultipleObjectsEx(1, &event, ms - spent, QS_ALLINPUT, 0);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    }
}

// A one-byte read left pending: its event is set when a byte came.
struct PendingByte {
    OVERLAPPED ov{};
    uint8_t byte = 0;
    bool Arm(HANDLE port, HANDLE event) {
        ov = OVERLAPPED{};
        ov.hEvent = NoPacket(event);
        DWORD got = 0;
        if (ReadFile(port, &byte, 1, &got, &ov)) return got == 1;
        return GetLastError() == ERROR_IO_PENDING;
    }
    void Cancel(HANDLE port) {
        DWORD got = 0;
        CancelIoEx(port, &ov);
        GetOverlappedResult(port, &ov, &got, TRUE);
    }
};

// Wake-up bytes every 550 ms to a unit that never answers, each waited for.
long Silent(int seconds) {
    const HANDLE port = CreateFileA("\\\\.\\COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return -1;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.BaudRate = 300;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    SetCommState(port, &dcb);
    SetTimeouts(port, false);
    const HANDLE readEvent = Event(), writeEvent = Event();
    PendingByte pending;
    pending.Arm(port, readEvent);
    long tries = 0;
    const uint8_t wake = 0;
    for (const DWORD start = GetTickCount(); GetTickCount() - start < static_cast<DWORD>(seconds) * 1000; ++tries) {
        Write(port, writeEvent, &wake, 1);
        Wait(readEvent, 550);
    }
    pending.Cancel(port);
    CloseHandle(readEvent);
    CloseHandle(writeEvent);
    CloseHandle(port);
    return tries;
}

// `count` scans of `scanBytes` bytes: each burst waited for by its first
// byte, the rest read after the scan's time, all under the time-outs of the
// wait (a read of what is waiting ends at once under them too).
long Scans(HANDLE port, int count, DWORD scanBytes) {
    const HANDLE readEvent = Event();
    uint8_t bytes[4096];
    // The library may have left its own wait's read pending.
    CancelIoEx(port, nullptr);
    SetTimeouts(port, false);
    DWORD have = 0;
    const DWORD want = static_cast<DWORD>(count) * scanBytes;
    while (have < want) {
        PendingByte pending;
        ResetEvent(readEvent);
        if (!pending.Arm(port, readEvent)) break;
        if (!HasOverlappedIoCompleted(&pending.ov) && !Wait(readEvent, 3000)) {
            pending.Cancel(port);
            break;
        }
        ++have;
        // Long enough for the scan's points to have come.
        Sleep(100);
        have += ReadWaiting(port, readEvent, bytes, sizeof bytes);
    }
    SetTimeouts(port, true);
    CloseHandle(readEvent);
    return static_cast<long>(have / scanBytes);
}

// Readings of the selected channel: the command, a sleep for the reply, a
// read of it.
long Polled(HANDLE port, int count) {
    const HANDLE readEvent = Event(), writeEvent = Event();
    const adq::Frame frame = adq::BuildFrame(adq::op::kConvert, 0);
    CancelIoEx(port, nullptr);
    SetTimeouts(port, true);
    long readings = 0;
    for (; readings < count; ++readings) {
        if (!Write(port, writeEvent, frame.data(), static_cast<DWORD>(frame.size()))) break;
        Sleep(5);
        uint8_t reply[8];
        DWORD got = 0;
        for (int looks = 0; got < 4 && looks < 100; ++looks) {
            got += ReadWaiting(port, readEvent, reply + got, 4 - got);
            if (got < 4) Sleep(1);
        }
        if (got < 4) {
            std::fprintf(stderr, "bare polled: reading %ld: %lu of 4 bytes\n", readings, got);
            break;
        }
    }
    CloseHandle(readEvent);
    CloseHandle(writeEvent);
    return readings;
}

}  // namespace bare
#endif

int main(int argc, char** argv) {
    // "bare" first: the Win32 floor instead of the library's waits.
    const bool bareClient = argc > 1 && std::strcmp(argv[1], "bare") == 0;
    if (bareClient) {
        --argc;
        ++argv;
    }
#if !defined(_WIN32)
    if (bareClient) return 5;
#endif
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int readings = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::printf("PID %ld\n", Pid());
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);

    // The reference: the same process asleep, for what the system does anyway.
    if (!Ready("idle")) return 1;
    PlainSleep(seconds * 1000);
    Done("idle", 0);

    DeviceBlock silent = Block(1);
    if (!Ready("silent")) return 1;
    long signOns = 0;
#if defined(_WIN32)
    if (bareClient) signOns = bare::Silent(seconds);
#endif
    for (int waited = 0; !bareClient && waited < seconds * 1000; waited += 5500, ++signOns)
        if (SignOn(&silent) != 0) return 2;
    if (signOns < 0) return 2;
    Done("silent", signOns);

    DeviceBlock unit = Block(0);
    if (SignOn(&unit) != 1 || StartScanning(&unit) != 1) return 3;
    if (GetOneScan(&unit, buffer.data()) != 1) return 3;
    RemoveFromBuffer(1000, buffer.data());
    if (!Ready("scans")) return 1;
    long scans = 0;
#if defined(_WIN32)
    // A normal scan's bytes: each point's word, and two more.
    const auto scanBytes = static_cast<DWORD>(unit.PointsPerScan * unit.WordLength + 2);
    if (bareClient && (scans = bare::Scans(bare::PortHandle(), seconds, scanBytes)) != seconds) return 3;
#endif
    for (; !bareClient && scans < seconds; ++scans) {
        if (GetOneScan(&unit, buffer.data()) != 1) return 3;
        RemoveFromBuffer(1000, buffer.data());
    }
    Done("scans", scans);
    if (StopScanning(&unit) != 1) return 3;

    unit.Channel = 0;
    if (SetChanCode(&unit) != 1) return 4;
    if (!Ready("polled")) return 1;
#if defined(_WIN32)
    if (bareClient && bare::Polled(bare::PortHandle(), readings) != readings)
        return 4;
#endif
    for (int i = 0; !bareClient && i < readings; ++i)
        if (GetConversion(&unit) != 1) return 4;
    Done("polled", readings);
    CloseDevice();
    return 0;
}
