// The console tests' one fake unit behind LibraryBindings: every export
// records its call (with a copy of the block and of the screen at that
// moment) and answers from a script: conversions for polled mode, scans that
// GetOneScan appends to the caller's buffer with Gconv and RemoveFromBuffer
// working on that buffer as the library does, scan-time results.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bindings.h"
#include "memory_console.h"

namespace fake {

struct Call {
    std::string name;
    int32_t argument = 0;  // the value argument of SetFilter, SetDigOut, FilterDelay, SetComHandle, RemoveFromBuffer
    DeviceBlock block{};   // the block as the export saw it
    std::string screen;    // the screen as it stood during the call
};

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
    std::vector<Call> calls;
    z90::MemoryConsole* console = nullptr;  // screen to copy into each call, if any

    int16_t signOnResult = 1;
    int32_t comHandle = 7;  // what GetComHandle reports
    int16_t version = 105;
    int16_t digitalInputs = 0;
    int16_t checksumResult = 1;
    int16_t sleepResult = 1;

    // Polled conversions: counts of the coming ones; once used up the last
    // one repeats.
    std::deque<int32_t> counts;
    int32_t lastCount = 1000000;
    int conversions = 0;  // conversions asked for so far
    int failAt = -1;      // 0-based conversion that fails, with failCode
    int32_t failCode = 0;

    // Scanning.
    std::deque<Scan> scans;  // once used up, GetOneScan fails with code 2
    int32_t bufferCount = 0;
    bool gconvOverrun = false;         // Gconv asked for a reading the buffer lacks
    std::deque<int16_t> checkResults;  // CheckScanTime results; 1 once empty
    double longest = 4232.999936;
    double shortest = 1.984;
    std::string watchedFile;  // read at each GetOneScan into filesAtGetOneScan
    std::vector<std::string> filesAtGetOneScan;

    // Names of the calls from `from` on.
    std::vector<std::string> Names(size_t from = 0) const;
    int Count(const std::string& name) const;
    const Call* Last(const std::string& name) const;
    // The screens of every call of `name`, in order.
    std::vector<std::string> ScreensAt(const std::string& name) const;
};

// The one device the entry points act on; Reset() gives a fresh one.
extern Device device;
void Reset(z90::MemoryConsole* console = nullptr);
// All 25 entry points of the program's table.
z90::LibraryBindings Bindings();
// Puts a test's own event ("load", "release") among the calls.
void Note(const std::string& name);

// The conversion of a count to millivolts that Counts2Volts and polled
// conversions use: the library's own.
double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity);

// Counts that the fake Gconv turns back into `millivolts`: scan readings are
// one count per microvolt around 8388608, so scripted readings come back
// exactly.
int32_t CountsFor(double millivolts);

}  // namespace fake
