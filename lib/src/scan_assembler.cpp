#include "scan_assembler.h"

namespace adq {

ScanAssembler::ScanAssembler(int32_t bytes, int16_t scanType, int32_t* buffer, int32_t inUse)
    : bytes_(bytes), scanType_(scanType), buffer_(buffer), inUse_(inUse), state_(ScanState::kNeedMore) {
    // A scan that would not fit behind the elements in use, or that has no
    // bytes at all, is refused before anything is read.
    const int32_t room = ADQ32_SCAN_BUFFER_CAPACITY - inUse;
    if (bytes < 1 || bytes > room) state_ = ScanState::kOverflow;
}

ScanState ScanAssembler::Feed(uint8_t byte) {
    if (state_ != ScanState::kNeedMore) return state_;
    buffer_[inUse_++] = byte;
    last_ = byte;
    if (++arrived_ < bytes_) return state_;
    // Element 0, not the first byte of this scan: the caller empties the
    // buffer between scans.
    if (scanType_ == ADQ32_SCAN_SINGLE || buffer_[0] == ADQ32_SCAN_START) state_ = ScanState::kWhole;
    else state_ = ScanState::kFraming;
    return state_;
}

ScanState ScanAssembler::Stop() {
    if (state_ == ScanState::kNeedMore)
        state_ = arrived_ > 0 && last_ == ADQ32_SCAN_TOO_FAST ? ScanState::kTooFast : ScanState::kShort;
    return state_;
}

int16_t ScanErrorCode(ScanState state) {
    switch (state) {
        case ScanState::kFraming: return ADQ32_SCAN_ERR_FRAMING;
        case ScanState::kTooFast: return ADQ32_SCAN_ERR_TOO_FAST;
        case ScanState::kShort: return ADQ32_SCAN_ERR_SHORT;
        case ScanState::kOverflow: return ADQ32_SCAN_ERR_OVERFLOW;
        case ScanState::kNeedMore:
        case ScanState::kWhole: break;
    }
    return 0;
}

}  // namespace adq
