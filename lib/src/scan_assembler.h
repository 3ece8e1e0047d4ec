// One scan's bytes as they arrive, gathered into the caller's scan buffer:
// a pure parser, with no port and no clock. GetOneScan feeds it what the
// line brings before the scan's time-out, and does the waiting and the
// recovery; tests and the fuzzer feed it directly.
#pragma once

#include <cstdint>

#include "adq32.h"

namespace adq {

enum class ScanState {
    kNeedMore,  // the scan is not complete yet
    kWhole,     // complete; a normal or self-calibration scan began with its start byte
    kFraming,   // complete, but element 0 of the buffer is not the start byte
    kTooFast,   // bytes stopped, the last one the unit's "too fast" byte
    kShort,     // bytes stopped (or none came) before the scan was complete
    kOverflow,  // the scan has no bytes, or would not fit behind those in use
};

class ScanAssembler {
public:
    // A scan of `bytes` bytes of `scanType` into `buffer`, which holds
    // ADQ32_SCAN_BUFFER_CAPACITY elements, `inUse` of them taken.
    ScanAssembler(int32_t bytes, int16_t scanType, int32_t* buffer, int32_t inUse);

    // kOverflow when the scan is refused before anything is read, else
    // kNeedMore.
    ScanState state() const { return state_; }
    // Takes the next byte of the stream: kNeedMore until the scan is
    // complete, then kWhole or kFraming. Bytes after that are not taken.
    ScanState Feed(uint8_t byte);
    // The stream stopped before the scan was complete: kTooFast or kShort.
    // A complete or refused scan keeps its state.
    ScanState Stop();

    // Elements of the buffer in use, those of this scan included.
    int32_t inUse() const { return inUse_; }
    int32_t arrived() const { return arrived_; }

private:
    int32_t bytes_;
    int16_t scanType_;
    int32_t* buffer_;
    int32_t inUse_;
    int32_t arrived_ = 0;
    uint8_t last_ = 0;
    ScanState state_;
};

// The ErrorCode a failed scan reports (0 for kNeedMore and kWhole).
int16_t ScanErrorCode(ScanState state);

}  // namespace adq
