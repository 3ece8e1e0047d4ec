// The library's waits and polled readings, one stretch at a time, for
// run_wait_bench.py to measure from outside (CPU and wake-ups of this
// process and, under Wine, of wineserver). The same source runs on Linux, as
// the reference, and on Windows. Before each stretch it prints "READY name"
// and reads a line; after it, "DONE name count". COM1 is a unit, COM2 a unit
// that never answers.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adq32.h"

#if defined(_WIN32)
#include <windows.h>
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

DeviceBlock Block(int16_t port) {
    DeviceBlock b{};
    b.Port = port;
    b.BaudCode = 0;
    b.OutQueueSize = 4096;
    b.InQueueSize = 4096;
    b.SampleRate = 19531.25f;
    b.Gain = 1;
    b.WordLength = 3;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanInterval = 1.0;
    b.ScanType = ADQ32_SCAN_NORMAL;
    for (auto& code : b.ScanCodes) code = 16;
    b.ScanCodes[0] = 0;
    b.ScanCodes[1] = 0;
    b.PointsPerScan = 2;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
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
    for (int waited = 0; waited < seconds * 1000; waited += 5500, ++signOns)
        if (SignOn(&silent) != 0) return 2;
    Done("silent", signOns);

    DeviceBlock unit = Block(0);
    if (SignOn(&unit) != 1 || StartScanning(&unit) != 1) return 3;
    if (GetOneScan(&unit, buffer.data()) != 1) return 3;
    RemoveFromBuffer(1000, buffer.data());
    if (!Ready("scans")) return 1;
    long scans = 0;
    for (; scans < seconds; ++scans) {
        if (GetOneScan(&unit, buffer.data()) != 1) return 3;
        RemoveFromBuffer(1000, buffer.data());
    }
    Done("scans", scans);
    if (StopScanning(&unit) != 1) return 3;

    unit.Channel = 0;
    if (SetChanCode(&unit) != 1) return 4;
    if (!Ready("polled")) return 1;
    for (int i = 0; i < readings; ++i)
        if (GetConversion(&unit) != 1) return 4;
    Done("polled", readings);
    CloseDevice();
    return 0;
}
