// Feeds arbitrary bytes to the scan assembler: the first bytes choose the
// scan's type, size and the elements already in use, the rest is the
// stream, stopped at its end. The buffer is exactly the documented capacity,
// so any write past it is caught by the address sanitizer; the states must
// follow the assembler's rules.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "adq32.h"
#include "scan_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const auto type = static_cast<int16_t>(data[0] % 4);
    int16_t bytes;
    std::memcpy(&bytes, data + 1, sizeof bytes);
    uint16_t inUse;
    std::memcpy(&inUse, data + 3, sizeof inUse);
    inUse %= ADQ32_SCAN_BUFFER_CAPACITY + 1;
    std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY);
    adq::ScanAssembler scan(bytes, type, buffer.data(), inUse);
    const bool refused = scan.state() == adq::ScanState::kOverflow;
    for (size_t i = 5; i < size; ++i) {
        const adq::ScanState s = scan.Feed(data[i]);
        if (refused && s != adq::ScanState::kOverflow) __builtin_trap();
    }
    const adq::ScanState end = scan.Stop();
    if (scan.inUse() < inUse || scan.inUse() > ADQ32_SCAN_BUFFER_CAPACITY) __builtin_trap();
    if (scan.arrived() != scan.inUse() - inUse) __builtin_trap();
    if (end == adq::ScanState::kNeedMore) __builtin_trap();
    if ((end == adq::ScanState::kWhole || end == adq::ScanState::kFraming) && scan.arrived() != bytes) __builtin_trap();
    if (end == adq::ScanState::kWhole && type != ADQ32_SCAN_SINGLE && buffer[0] != ADQ32_SCAN_START) __builtin_trap();
    return 0;
}
