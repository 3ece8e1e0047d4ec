// The caller's scan buffer sits between two inaccessible pages: any read or
// write outside the documented capacity ends the test with a fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "adq32.h"
#include "fake_line.h"
#include "link.h"
#include "scanning.h"

namespace adq {
namespace {

class GuardedBuffer {
public:
    GuardedBuffer() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = ADQ32_SCAN_BUFFER_CAPACITY * sizeof(int32_t);
        inner_ = (bytes + page_ - 1) / page_ * page_;
        total_ = inner_ + 2 * page_;
        base_ = static_cast<uint8_t*>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(base_, MAP_FAILED);
        EXPECT_EQ(mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE), 0);
        // The buffer ends exactly where the guard page behind it starts.
        data_ = reinterpret_cast<int32_t*>(base_ + page_ + inner_ - bytes);
    }
    ~GuardedBuffer() { munmap(base_, total_); }
    int32_t* data() { return data_; }

private:
    size_t page_ = 0, inner_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    int32_t* data_ = nullptr;
};

// A unit that streams whole normal scans of `points` three-byte readings,
// one after another, with no unit to sign on to again after a short scan.
struct BoundsTest : ::testing::Test {
    test::FakeLine line;
    Link link{line, line};
    GuardedBuffer buffer;
    DeviceBlock block{};

    void SetUp() override {
        line.OpenCurrentPort(link);
        link.ReplyTimeout = 0.5;
        line.missingDevices.insert(1);
        block.ScanType = ADQ32_SCAN_NORMAL;
        block.WordLength = 3;
        block.Polarity = 1;
        block.InQueueSize = 1u << 20;
        block.ScanInterval = 0.1;
    }
    void StreamScans(int scans, int points) {
        std::vector<uint8_t> bytes;
        for (int s = 0; s < scans; ++s) {
            bytes.push_back(ADQ32_SCAN_START);
            for (int i = 0; i < points * 3; ++i) bytes.push_back(static_cast<uint8_t>(i));
            bytes.push_back(ADQ32_SCAN_END);
        }
        line.Arrive(bytes);
    }
};

TEST_F(BoundsTest, CallerThatNeverEmptiesTheBufferIsRefusedBeforeItOverflows) {
    block.PointsPerScan = 96;
    StreamScans(20, 96);
    // Only the first scan is framed at element 0; the later ones fail their
    // framing and stay in the buffer, which fills until scans are refused.
    ASSERT_EQ(GetOneScan(link, &block, buffer.data()), 1);
    int refused = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(GetOneScan(link, &block, buffer.data()), 0);
        ASSERT_LE(link.BufferCount, ADQ32_SCAN_BUFFER_CAPACITY);
        if (block.ErrorCode == ADQ32_SCAN_ERR_OVERFLOW) ++refused;
    }
    // 290 bytes a scan: three fit into 1000 elements, the fourth never does.
    EXPECT_EQ(link.BufferCount, 289 + 2 * 290);
    EXPECT_EQ(refused, 18);
}

TEST_F(BoundsTest, AbsurdScanSettingsNeverLeaveTheBuffer) {
    struct Case {
        int16_t points, wordLength, type;
    };
    const Case cases[] = {
        {32767, 3, ADQ32_SCAN_NORMAL}, {32767, 3, ADQ32_SCAN_SELFCAL}, {-1, 3, ADQ32_SCAN_NORMAL},
        {-32768, 3, ADQ32_SCAN_SELFCAL}, {6, 0, ADQ32_SCAN_NORMAL},   {6, 1, ADQ32_SCAN_NORMAL},
        {6, 4, ADQ32_SCAN_NORMAL},       {6, 4, ADQ32_SCAN_SINGLE},   {6, -3, ADQ32_SCAN_SINGLE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.points << " points, word " << c.wordLength << ", type " << c.type);
        RemoveFromBuffer(link, ADQ32_SCAN_BUFFER_CAPACITY, buffer.data());
        block.PointsPerScan = c.points;
        block.WordLength = c.wordLength;
        block.ScanType = c.type;
        StreamScans(4, 400);
        for (int i = 0; i < 4; ++i) {
            GetOneScan(link, &block, buffer.data());
            ASSERT_GE(link.BufferCount, 0);
            ASSERT_LE(link.BufferCount, ADQ32_SCAN_BUFFER_CAPACITY);
            for (int g = 0; g < 8; ++g) Gconv(link, &block, buffer.data());
        }
    }
}

TEST_F(BoundsTest, ReadingsAndRemovalsPastTheEndStayInside) {
    block.PointsPerScan = 6;
    StreamScans(1, 6);
    ASSERT_EQ(GetOneScan(link, &block, buffer.data()), 1);
    const int32_t inUse = link.BufferCount;
    RemoveFromBuffer(link, -5, buffer.data());
    EXPECT_EQ(link.BufferCount, inUse) << "a negative count removes nothing";
    RemoveFromBuffer(link, INT32_MIN, buffer.data());
    EXPECT_EQ(link.BufferCount, inUse);
    // Twice as many readings as there are: the extra ones read nothing outside.
    for (int i = 0; i < 12; ++i) Gconv(link, &block, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
    RemoveFromBuffer(link, INT32_MAX, buffer.data());
    EXPECT_EQ(link.BufferCount, 0);
}

}  // namespace
}  // namespace adq
