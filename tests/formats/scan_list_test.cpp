/*
 * Checks the arithmetic from a scan-list word to the number of readings in a scan, then the
 * unpacking of a scan buffer into counts. The unpacking runs against two fakes that stand in for
 * the library's exports and share g_used, the elements still in the buffer. Take refills g_used
 * before each run, and what remains there afterwards shows how much was consumed.
 */
#include "scan_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ChannelPoints, CountsFromTheScanListWord) {
    struct Case {
        int16_t word;
        int points;
    };
    // For words from 0 to 0xFF the count is the low four bits minus the high four plus one: 0x3C
    // gives 12 - 3 + 1 = 10. A reversed range is not clamped: 0x93 gives 3 - 9 + 1 = -5.
    const Case cases[] = {{0x00, 1}, {0x0F, 16}, {0x3C, 10}, {0xFF, 1}, {16, 0}, {0x93, -5}, {-3, -1}, {-16, 2}};
    for (const Case& c : cases) EXPECT_EQ(z90::ChannelPoints(c.word), c.points) << c.word;
}

TEST(ScanList, PointsAndReadingsPerScan) {
    DeviceBlock b{};
    const int16_t codes[6] = {0x03, 16, 0x55, 0x0F, 16, 16};  // 4 + 0 + 1 + 16
    for (int c = 0; c < 6; ++c) b.ScanCodes[c] = codes[c];
    EXPECT_EQ(z90::ScanListPoints(b), 21);
    z90::CountScanPoints(b);
    EXPECT_EQ(b.PointsPerScan, 21);
    struct Case {
        int16_t type;
        int readings;
    };
    // Self-calibration adds two readings to the 21 points, while a single-channel scan is one
    // reading whatever the list holds.
    for (const Case c : {Case{ADQ32_SCAN_SINGLE, 1}, Case{ADQ32_SCAN_NORMAL, 21}, Case{ADQ32_SCAN_SELFCAL, 23}}) {
        b.ScanType = c.type;
        EXPECT_EQ(z90::ReadingsPerScan(b), c.readings) << c.type;
    }
}

// A scan buffer as the library keeps it: elements in use from the front,
// readings of WordLength bytes taken off by Gconv.
std::vector<int32_t> g_used;
// Only the elements still in use are copied forward, so old values stay behind them in the buffer
// and g_used alone tells where the data ends.
void ADQ32_CALL FakeRemove(int32_t count, int32_t* buffer) {
    if (count >= static_cast<int32_t>(g_used.size())) {
        g_used.clear();
    } else {
        g_used.erase(g_used.begin(), g_used.begin() + count);
    }
    for (std::size_t i = 0; i < g_used.size(); ++i) buffer[i] = g_used[i];
}
void ADQ32_CALL FakeGconv(DeviceBlock* b, int32_t* buffer) {
    // Low byte first: the elements 2, 1 make 2 + 1 * 256 = 258.
    b->Counts = buffer[0] + buffer[1] * 256 + (b->WordLength == 3 ? buffer[2] * 65536 : 0);
    b->Millivolts = b->Counts / 10.0;
    FakeRemove(b->WordLength, buffer);
}

struct Taken {
    std::vector<int32_t> counts;
    bool framed;
    std::size_t left;
};

Taken Take(DeviceBlock& b, std::vector<int32_t> bytes, std::size_t capacity) {
    g_used = bytes;
    std::vector<int32_t> buffer(std::max(capacity, bytes.size()), 0);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    z90::ScanReadings out;
    z90::TakeScan({FakeGconv, FakeRemove}, b, buffer.data(), capacity, out);
    EXPECT_EQ(out.millivolts.size(), out.counts.size());
    return {out.counts, out.framed, g_used.size()};
}

TEST(TakeScan, EachTypeTakesItsReadingsAndChecksTheEndByte) {
    DeviceBlock b{};
    b.WordLength = 2;
    b.PointsPerScan = 2;
    struct Case {
        const char* what;
        int16_t type;
        std::vector<int32_t> bytes;  // as GetOneScan leaves them: no start byte
        std::vector<int32_t> counts;
        bool framed;
        std::size_t left;
    };
    // A wrong end byte clears framed and is left in the buffer, but the readings before it are
    // kept.
    const Case cases[] = {
        {"normal", ADQ32_SCAN_NORMAL, {1, 0, 2, 1, ADQ32_SCAN_END}, {1, 258}, true, 0},
        {"normal, wrong end byte stays", ADQ32_SCAN_NORMAL, {1, 0, 2, 1, 17}, {1, 258}, false, 1},
        {"self-calibration", ADQ32_SCAN_SELFCAL, {9, 0, 8, 0, 1, 0, 2, 0, ADQ32_SCAN_END}, {9, 8, 1, 2}, true, 0},
        {"single channel, no end byte", ADQ32_SCAN_SINGLE, {5, 1}, {261}, true, 0},
    };
    for (const Case& c : cases) {
        b.ScanType = c.type;
        const Taken t = Take(b, c.bytes, 1000);
        EXPECT_EQ(t.counts, c.counts) << c.what;
        EXPECT_EQ(t.framed, c.framed) << c.what;
        EXPECT_EQ(t.left, c.left) << c.what;
    }
}

TEST(TakeScan, NeverTakesAReadingFromBeyondTheBuffer) {
    DeviceBlock b{};
    b.WordLength = 3;
    b.ScanType = ADQ32_SCAN_NORMAL;
    b.PointsPerScan = 30000;  // far more than ten elements hold
    // Ten elements hold three whole 3-byte readings, so the capacity ends the loop long before the
    // point count does.
    const Taken t = Take(b, {1, 0, 0, 2, 0, 0, 3, 0, 0, ADQ32_SCAN_END}, 10);
    EXPECT_EQ(t.counts, (std::vector<int32_t>{1, 2, 3}));
    b.PointsPerScan = -4;
    EXPECT_TRUE(Take(b, {ADQ32_SCAN_END}, 10).counts.empty());
}

}  // namespace
