// The line's fault injector on its own: which bytes it drops, changes and
// adds in each direction, when silence and disconnection begin, and that a
// seed repeats a run exactly.
#include <gtest/gtest.h>

#include <vector>

#include "faults.h"

using namespace z90sim;

namespace {

// The bytes that go on for a run of 1000 bytes 0x5A in one direction.
struct Tally {
    // sent and dropped split the 1000 original bytes between them. changed counts a part of sent,
    // and inserted counts extra bytes outside both.
    int sent = 0, dropped = 0, changed = 0, inserted = 0;
};

// Sorts each result by position: the first entry stands for the byte passed in, the second, if
// there is one, for an inserted byte.
Tally PassThousand(FaultInjector& f, bool toUnit) {
    Tally t;
    for (int i = 0; i < 1000; ++i) {
        const auto out = toUnit ? f.ToUnit(0x5A) : f.ToHost(0x5A, ByteKind::Reading);
        // A dropped byte still comes back as an entry with sent false. Reading out[0] below relies
        // on that, since a failed EXPECT does not stop the loop.
        EXPECT_GE(out.size(), 1u);
        EXPECT_LE(out.size(), 2u);
        if (out[0].sent) ++t.sent;
        else ++t.dropped;
        if (out[0].sent && out[0].value != 0x5A) {
            ++t.changed;
            // One bit flipped.
            const uint8_t x = out[0].value ^ 0x5A;
            // x & (x - 1) clears the lowest set bit, so it is 0 when a single bit differs. For
            // 0x5B, x is 0x01 and the result 0; for 0x59, x is 0x03 and the result 2.
            EXPECT_EQ(x & (x - 1), 0);
        }
        if (out.size() == 2) {
            ++t.inserted;
            EXPECT_TRUE(out[1].sent);
            EXPECT_EQ(out[1].note, "[fault: inserted]");
        }
    }
    return t;
}

TEST(FaultInjector, EachFaultHitsOnlyTheDirectionsAsked) {
    struct Case {
        Faults::Direction direction;
        bool toUnit;
        bool hit;
    };
    const Case cases[] = {
        {Faults::Direction::Out, false, true}, {Faults::Direction::Out, true, false},
        {Faults::Direction::In, true, true},   {Faults::Direction::In, false, false},
        {Faults::Direction::Both, true, true}, {Faults::Direction::Both, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << static_cast<int>(c.direction)
                                        << (c.toUnit ? ", to the unit" : ", to the host"));
        Faults faults;
        faults.drop = 0.1;
        faults.corrupt = 0.1;
        faults.insert = 0.1;
        faults.direction = c.direction;
        FaultInjector f(faults, 1);
        const Tally t = PassThousand(f, c.toUnit);
        if (!c.hit) {
            EXPECT_EQ(t.sent, 1000);
            // Neither count can be negative, so a sum of 0 means both are 0. That sent is 1000
            // already rules out drops.
            EXPECT_EQ(t.changed + t.inserted, 0);
            continue;
        }
        // 10 % each, within a wide margin.
        EXPECT_GT(t.dropped, 50);
        EXPECT_LT(t.dropped, 150);
        // Counted among the bytes that were sent, so about 1000 x 0.9 x 0.1 = 90 are expected,
        // fewer than for the other two.
        EXPECT_GT(t.changed, 40);
        EXPECT_LT(t.changed, 150);
        EXPECT_GT(t.inserted, 50);
        EXPECT_LT(t.inserted, 150);
    }
}

TEST(FaultInjector, SilenceAndDisconnectionByBytesAndByTime) {
    Faults faults;
    faults.silentAfterBytes = 3;
    faults.disconnectAfterBytes = 5;
    FaultInjector f(faults, 1);
    std::vector<int> silentAt, disconnectAt;
    for (int i = 1; i <= 6; ++i) {
        // CountSent() only reports that a limit has been reached. The caller has to act on it with
        // GoSilent() or Disconnect().
        const auto onset = f.CountSent();
        if (onset.silent) {
            silentAt.push_back(i);
            f.GoSilent();
        }
        if (onset.disconnect) {
            disconnectAt.push_back(i);
            f.Disconnect();
        }
    }
    // Comparing whole lists also checks that each onset is reported once: bytes 4 to 6 do not
    // announce the silence again.
    EXPECT_EQ(silentAt, std::vector<int>{3});
    EXPECT_EQ(disconnectAt, std::vector<int>{5});
    EXPECT_TRUE(f.silenced());
    EXPECT_TRUE(f.disconnected());

    Faults timed;
    timed.silentAfterSeconds = 2.0;
    timed.disconnectAfterSeconds = 5.0;
    FaultInjector g(timed, 1);
    // The earlier of the two pending times, 2.0 and 5.0.
    EXPECT_DOUBLE_EQ(g.NextDeadline(0.0), 2.0);
    EXPECT_FALSE(g.SilenceDue(1.999));
    EXPECT_TRUE(g.SilenceDue(2.0));
    g.GoSilent();
    // Once GoSilent() was called the silence is no longer due, though its time has passed, so the
    // next deadline is the disconnection.
    EXPECT_FALSE(g.SilenceDue(3.0));
    EXPECT_DOUBLE_EQ(g.NextDeadline(2.0), 5.0);
    EXPECT_FALSE(g.DisconnectDue(4.9));
    EXPECT_TRUE(g.DisconnectDue(5.0));
    // A negative value means that no deadline lies ahead.
    EXPECT_LT(g.NextDeadline(5.0), 0.0);
}

TEST(FaultInjector, ASeedRepeatsTheRunAndAnotherDoesNot) {
    Faults faults;
    faults.drop = 0.05;
    faults.corrupt = 0.05;
    faults.insert = 0.05;
    faults.direction = Faults::Direction::Both;
    auto run = [&](uint64_t seed) {
        FaultInjector f(faults, seed);
        std::vector<int> seen;
        for (int i = 0; i < 500; ++i) {
            const auto b = static_cast<uint8_t>(i);
            // -1 cannot be mistaken for a byte value, so a drop shows in the list. An inserted
            // byte makes the list longer.
            for (const auto& p : (i % 2 ? f.ToUnit(b) : f.ToHost(b, ByteKind::Reply))) seen.push_back(p.sent ? p.value : -1);
        }
        return seen;
    };
    EXPECT_EQ(run(7), run(7));
    EXPECT_NE(run(7), run(8));
}

TEST(FaultInjector, NoFaultsLeaveEveryByteAlone) {
    FaultInjector f(Faults{}, 1);
    // b is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const auto in = f.ToUnit(static_cast<uint8_t>(b));
        const auto out = f.ToHost(static_cast<uint8_t>(b), ByteKind::Framing);
        ASSERT_EQ(in.size(), 1u);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_TRUE(in[0].sent && out[0].sent);
        EXPECT_EQ(in[0].value, b);
        EXPECT_EQ(out[0].value, b);
        EXPECT_FALSE(f.CountSent().silent);
    }
    EXPECT_EQ(f.Summary(), "");
}

}  // namespace
