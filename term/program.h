// The program's state for its whole run: the one DeviceBlock, the scan
// buffer, the bound library and what the menus keep beside the block.
#pragma once

#include <cstdint>
#include <vector>

#include "adq32.h"
#include "bindings.h"
#include "console.h"
#include "statistics.h"

namespace z90 {

inline constexpr int kScanBufferElements = ADQ32_SCAN_BUFFER_CAPACITY;
inline constexpr int32_t kBaudRates[ADQ32_BAUD_CODES] = ADQ32_BAUD_RATES;

struct Program {
    Program(Console& c, const LibraryBindings& l) : console(c), lib(l) {}

    Console& console;
    LibraryBindings lib;
    DeviceBlock block{};
    int16_t LocalAverageCount = 1;
    int16_t ChecksumOk = 1;
    // The port handle of the last successful sign-on; the empty value after
    // none, or after one that failed. A mode sets it to ADQ32_NO_PORT just
    // before each SignOn and takes GetComHandle only after one that
    // succeeded, so the exit sequence never hands back a closed port.
    int32_t SavedPortHandle = ADQ32_NO_PORT;
    std::vector<int32_t> ScanBuffer = std::vector<int32_t>(kScanBufferElements);
    int16_t ReadingRow = 14;
    Statistics stats;
};

// The modes the main menu hands control to; each returns to the main menu.
void PolledMode(Program& program);
void ScanMode(Program& program);

}  // namespace z90
