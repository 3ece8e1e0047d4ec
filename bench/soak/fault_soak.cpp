// Runs self-calibration scans of the largest scan list through the library,
// as a careful user program would: on any failure it stops, signs on and
// starts again. Run it under z90sim with byte faults to see that every scan
// either arrives whole and framed or is reported, that each recovery takes
// one sign-on, and that no call overstays its time limit.
//
//   z90sim --no-pacing --drop 3e-6 --corrupt 3e-6 --insert 3e-6 -- fault_soak --scans 10000
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "adq32.h"

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Counts {
    long whole = 0;           // framed at both ends, every reading as expected
    long wrongReading = 0;    // framed, but a reading differs: a flip the protocol cannot see
    long endFraming = 0;      // accepted by the library, end byte wrong (caller's check)
    std::map<int, long> errors;  // GetOneScan failures by ErrorCode
    long recoveries = 0;
    long signOns = 0;         // sign-ons the caller made to recover
    long failedSignOns = 0;
    double slowestScan = 0;   // seconds, the longest GetOneScan
    double slowestRecovery = 0;
};

DeviceBlock LargestSelfCalScan() {
    DeviceBlock b{};
    b.Port = 0;
    b.BaudCode = 0;
    b.SampleRate = 1027.0f;
    b.Gain = 1;
    b.WordLength = 3;
    b.Polarity = 1;
    b.RemoteAveraging = 1;
    b.Filter = ADQ32_FILTER_400HZ;
    b.ScanType = ADQ32_SCAN_SELFCAL;
    for (auto& code : b.ScanCodes) code = 0x0F;  // control codes 0 to 15 on every channel
    b.PointsPerScan = 96;
    b.InQueueSize = 65536;
    b.OutQueueSize = 1;
    b.CounterPreset = -1;
    b.ScanInterval = 0.0;
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    long scans = 10000;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--scans") && i + 1 < argc) scans = std::atol(argv[++i]);
        else {
            std::fprintf(stderr, "usage: fault_soak [--scans N]\n");
            return 2;
        }
    }
    DeviceBlock b = LargestSelfCalScan();
    double longest = 0, shortest = 0;
    CheckScanTime(&b, &longest, &shortest);
    b.ScanInterval = shortest;
    if (CheckScanTime(&b, &longest, &shortest) == 0) {
        std::fprintf(stderr, "fault_soak: no acceptable interval (%.4f..%.4f)\n", shortest, longest);
        return 1;
    }
    if (!SignOn(&b) || !StartScanning(&b)) {
        std::fprintf(stderr, "fault_soak: cannot sign on and start scanning\n");
        return 1;
    }
    // The limit of one GetOneScan: the interval plus 2 s, and after a short
    // scan its pause and a sign-on (four attempts of at most about 7 s).
    const double scanLimit = b.ScanInterval + 2.0 + 0.2 + 4 * 7.0 + 0.5;
    const int readings = b.PointsPerScan + 2;
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    std::vector<int32_t> expected;
    Counts c;
    bool limitsKept = true;

    auto recover = [&] {
        const double t0 = Now();
        ++c.recoveries;
        StopScanning(&b);
        RemoveFromBuffer(ADQ32_SCAN_BUFFER_CAPACITY, buffer.data());
        bool ok = false;
        for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
            ++c.signOns;
            ok = SignOn(&b) && StartScanning(&b);
            if (!ok) ++c.failedSignOns;
        }
        c.slowestRecovery = std::max(c.slowestRecovery, Now() - t0);
        return ok;
    };

    for (long n = 0; n < scans; ++n) {
        const double t0 = Now();
        const int16_t got = GetOneScan(&b, buffer.data());
        const double took = Now() - t0;
        c.slowestScan = std::max(c.slowestScan, took);
        if (took > scanLimit) limitsKept = false;
        if (!got) {
            ++c.errors[b.ErrorCode];
            if (!recover()) break;
            continue;
        }
        std::vector<int32_t> values;
        for (int r = 0; r < readings; ++r) {
            Gconv(&b, buffer.data());
            values.push_back(b.Counts);
        }
        const bool endOk = buffer[0] == ADQ32_SCAN_END;
        RemoveFromBuffer(1, buffer.data());
        if (!endOk) {
            ++c.endFraming;
            if (!recover()) break;
            continue;
        }
        // The inputs are steady, so the first whole scan gives every reading.
        if (expected.empty()) expected = values;
        if (values == expected) ++c.whole;
        else ++c.wrongReading;
    }
    StopScanning(&b);
    CloseDevice();

    long errors = 0;
    for (const auto& [code, count] : c.errors) errors += count;
    std::printf("scans asked                  %ld\n", scans);
    std::printf("whole and framed             %ld\n", c.whole);
    std::printf("framed, a reading changed    %ld   (a bit flipped inside a reading)\n", c.wrongReading);
    std::printf("end byte wrong               %ld\n", c.endFraming);
    for (const auto& [code, count] : c.errors) std::printf("GetOneScan error code %-6d %ld\n", code, count);
    std::printf("recoveries                   %ld\n", c.recoveries);
    std::printf("sign-ons to recover          %ld   (%ld failed)\n", c.signOns, c.failedSignOns);
    std::printf("slowest GetOneScan           %.3f s   (limit %.3f s)\n", c.slowestScan, scanLimit);
    std::printf("slowest recovery             %.3f s\n", c.slowestRecovery);
    const long accounted = c.whole + c.wrongReading + c.endFraming + errors;
    const bool ok = limitsKept && c.failedSignOns == 0 && c.signOns == c.recoveries && accounted == scans;
    std::printf("result                       %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
