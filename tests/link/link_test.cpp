#include <gtest/gtest.h>

#include "fake_line.h"
#include "frame.h"
#include "link.h"

namespace adq {
namespace {

using test::FakeLine;

struct LinkTest : ::testing::Test {
    FakeLine line;
    Link link{line, line};
    void Open() {
        link.CurrentPort = 0;
        link.PortHandles[0] = line.Open(1);
    }
};

TEST(FrameTest, CheckByteIsSumModulo256) {
    struct Case { int32_t a, b; Frame want; };
    const Case cases[] = {
        {136, 0, {0x88, 0x00, 0x88}},
        {200, 100, {0xC8, 0x64, 0x2C}},
        {0x1FF, 2, {0xFF, 0x02, 0x01}},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildFrame(c.a, c.b), c.want) << c.a << "," << c.b;
}

TEST_F(LinkTest, ReadReplyKeepsPartialBytesAndTimesOut) {
    Open();
    line.Arrive({0x11, 0x22});
    uint8_t buf[3] = {};
    const int64_t start = link.Ms();
    EXPECT_EQ(link.ReadReply(3, 1.0f, buf), 0);
    EXPECT_EQ(link.Ms() - start, 1000);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[1], 0x22);
}

TEST_F(LinkTest, FrameOnEmptySlotGivesUpAfterNineSeconds) {
    const int64_t start = link.Ms();
    EXPECT_EQ(link.SendCommand(129, 0), 0);
    EXPECT_EQ(link.Ms() - start, 9000);
}

}  // namespace
}  // namespace adq
