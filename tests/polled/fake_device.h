// A scripted device behind the library bindings: every export records its
// call (with a copy of the block and the screen at that moment) and answers
// from the script.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "bindings.h"
#include "memory_console.h"

namespace z90::fake {

struct Call {
    std::string name;
    int32_t argument = 0;  // the value argument of SetFilter, SetDigOut, FilterDelay
    DeviceBlock block{};   // the block as the export saw it
    std::string screen;    // the screen as it stood during the call
};

struct Device {
    std::vector<Call> calls;
    MemoryConsole* console = nullptr;  // screen to copy into each call, if any

    int16_t signOnResult = 1;
    int32_t comHandle = 7;
    int16_t version = 105;
    int16_t digitalInputs = 0;
    int16_t checksumResult = 1;
    int16_t sleepResult = 1;

    // Counts of the coming conversions; once used up the last one repeats.
    std::deque<int32_t> counts;
    int32_t lastCount = 1000000;
    int conversions = 0;  // conversions asked for so far
    int failAt = -1;      // 0-based conversion that fails, with failCode
    int32_t failCode = 0;
};

// The one device the static entry points act on; Reset() gives a fresh one.
Device& TheDevice();
void Reset(MemoryConsole* console = nullptr);
LibraryBindings Bindings();

// The library's conversion of a count to millivolts.
double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity);

// Names of the recorded calls from `from` on, without the conversions.
std::vector<std::string> CallNames(size_t from = 0);
int Count(const std::string& name);
const Call* Last(const std::string& name);

}  // namespace z90::fake
