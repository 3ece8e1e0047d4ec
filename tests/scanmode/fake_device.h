// A fake unit behind LibraryBindings for the scanning-mode screens: static
// functions that record each call, a scripted stream of scans that
// GetOneScan appends to the caller's buffer, and Gconv/RemoveFromBuffer
// working on that buffer as the library does.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bindings.h"
#include "memory_console.h"

namespace fake {

// One scan as the unit would deliver it. ok == false: GetOneScan fails with
// `error`. Otherwise `millivolts` are the readings in arrival order
// (calibration readings first for a self-calibration scan) and `endByte`
// follows them for scan types other than single channel.
struct Scan {
    bool ok = true;
    int32_t error = 0;
    std::vector<double> millivolts;
    int32_t endByte = 15;
};

struct Device {
    std::vector<std::string> calls;
    std::deque<Scan> scans;
    int32_t bufferCount = 0;
    int16_t signOnResult = 1;
    std::deque<int16_t> checkResults;  // CheckScanTime results; 1 once empty
    double longest = 4232.999936;
    double shortest = 1.984;
    int32_t comHandle = 7;
    bool gconvOverrun = false;  // Gconv asked for a reading the buffer lacks
    int setChanChannel = -1;  // the pair SetChanCode was called with
    int setChanSubChannel = -1;
    int startScanType = -1;  // the scan type StartScanning was called with
    std::string screenAtStop;  // the console when StopScanning was called
    std::vector<std::string> screensAtGetOneScan;
    std::string watchedFile;  // read at each GetOneScan into filesAtGetOneScan
    std::vector<std::string> filesAtGetOneScan;
    z90::MemoryConsole* console = nullptr;

    int Count(const std::string& call) const;
};

// The one fake unit; Reset() before each test.
extern Device device;
void Reset(z90::MemoryConsole* console);
z90::LibraryBindings Bindings();

// Counts that the fake Gconv turns back into `millivolts` (24-bit, bipolar
// around 8388608, one count per microvolt).
int32_t CountsFor(double millivolts);

}  // namespace fake
