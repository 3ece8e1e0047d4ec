// The scan assembler on its own: bytes in, a state out, no link.
#include <gtest/gtest.h>

#include <vector>

#include "adq32.h"
#include "scan_assembler.h"

namespace adq {
namespace {

using Bytes = std::vector<uint8_t>;

// One stream and the outcome expected of it. `bytes` is the size the scan should have, which may
// differ from the length of `stream`, and `inUse` counts the elements of `before` as well as those
// taken from the stream.
struct Case {
    const char* what;
    int16_t scanType;
    int32_t bytes;
    Bytes before;  // elements already in the buffer
    Bytes stream;
    bool stops;    // the stream stops after these bytes
    ScanState want;
    int32_t inUse;
};

// A scan is judged once its last byte is in: unless it is single-channel, element 0 of the whole
// buffer has to be 240. When the stream stops early, only the last byte received decides, 10
// giving kTooFast and anything else kShort. A size that is not positive or does not fit behind the
// elements in use gives kOverflow at once, and no byte is stored.
TEST(ScanAssembler, StatesOfAStream) {
    const Case cases[] = {
        {"whole normal scan", ADQ32_SCAN_NORMAL, 8, {}, {240, 1, 2, 3, 4, 5, 6, 15}, false, ScanState::kWhole, 8},
        {"a 10 inside the readings", ADQ32_SCAN_NORMAL, 5, {}, {240, 10, 10, 10, 15}, false, ScanState::kWhole, 5},
        {"bytes past the scan are left", ADQ32_SCAN_NORMAL, 4, {}, {240, 1, 2, 15, 240, 9}, false, ScanState::kWhole,
         4},
        {"first byte not the start", ADQ32_SCAN_NORMAL, 4, {}, {241, 1, 2, 15}, false, ScanState::kFraming, 4},
        {"element 0 counts, not this scan's first", ADQ32_SCAN_NORMAL, 4, {240, 7}, {55, 1, 2, 15}, false,
         ScanState::kWhole, 6},
        {"a stale element 0 spoils a good scan", ADQ32_SCAN_NORMAL, 4, {7}, {240, 1, 2, 15}, false,
         ScanState::kFraming, 5},
        {"single-channel scans have no framing", ADQ32_SCAN_SINGLE, 3, {}, {9, 8, 7}, false, ScanState::kWhole, 3},
        {"self-calibration scan", ADQ32_SCAN_SELFCAL, 4, {}, {240, 0, 0, 15}, false, ScanState::kWhole, 4},
        {"not complete yet", ADQ32_SCAN_NORMAL, 8, {}, {240, 1, 2}, false, ScanState::kNeedMore, 3},
        {"stopped after the too-fast byte", ADQ32_SCAN_NORMAL, 8, {}, {240, 1, 2, 10}, true, ScanState::kTooFast, 4},
        {"a lone too-fast byte", ADQ32_SCAN_SINGLE, 3, {}, {10}, true, ScanState::kTooFast, 1},
        {"stopped on another byte", ADQ32_SCAN_NORMAL, 8, {}, {240, 10, 2}, true, ScanState::kShort, 3},
        {"nothing came", ADQ32_SCAN_NORMAL, 8, {}, {}, true, ScanState::kShort, 0},
        {"a stop after a whole scan changes nothing", ADQ32_SCAN_NORMAL, 3, {}, {240, 10, 15}, true,
         ScanState::kWhole, 3},
        {"no bytes to a scan", ADQ32_SCAN_NORMAL, 0, {}, {240}, false, ScanState::kOverflow, 0},
        {"negative size", ADQ32_SCAN_NORMAL, -4, {}, {240}, true, ScanState::kOverflow, 0},
        {"larger than the buffer", ADQ32_SCAN_NORMAL, ADQ32_SCAN_BUFFER_CAPACITY + 1, {}, {240}, true,
         ScanState::kOverflow, 0},
        {"does not fit behind those in use", ADQ32_SCAN_NORMAL, ADQ32_SCAN_BUFFER_CAPACITY - 1, {240, 1}, {240},
         true, ScanState::kOverflow, 2},
        {"fits exactly", ADQ32_SCAN_SINGLE, ADQ32_SCAN_BUFFER_CAPACITY - 2, {240, 1}, {}, true, ScanState::kShort, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One spare element past the capacity shows any write beyond it.
        std::vector<int32_t> buffer(ADQ32_SCAN_BUFFER_CAPACITY + 1, -1);
        for (size_t i = 0; i < c.before.size(); ++i) buffer[i] = c.before[i];
        ScanAssembler scan(c.bytes, c.scanType, buffer.data(), static_cast<int32_t>(c.before.size()));
        // Asked before any byte is fed, since an impossible size is already settled by the
        // constructor.
        ScanState state = scan.state();
        // Bytes are fed even after the scan is whole or refused. They must change neither the
        // state nor the buffer.
        for (uint8_t b : c.stream) state = scan.Feed(b);
        // Stop settles a scan that still needs bytes; a state already reached stays as it is.
        if (c.stops) state = scan.Stop();
        EXPECT_EQ(state, c.want);
        EXPECT_EQ(scan.state(), c.want);
        EXPECT_EQ(scan.inUse(), c.inUse);
        // The scan's bytes follow those in use, in order, and nothing else moved.
        for (size_t i = 0; i < c.before.size(); ++i) EXPECT_EQ(buffer[i], c.before[i]);
        // With 2 elements before and 6 in use, 4 bytes were taken, and they have to be the first 4
        // of the stream. For a refused scan this is 0.
        const size_t taken = static_cast<size_t>(c.inUse) - c.before.size();
        for (size_t i = 0; i < taken; ++i) EXPECT_EQ(buffer[c.before.size() + i], c.stream[i]) << "byte " << i;
        // The element just behind those in use still holds its fill value, so nothing was stored
        // without being counted.
        EXPECT_EQ(buffer[static_cast<size_t>(c.inUse)], -1);
        EXPECT_EQ(buffer[ADQ32_SCAN_BUFFER_CAPACITY], -1);
    }
}

}  // namespace
}  // namespace adq
