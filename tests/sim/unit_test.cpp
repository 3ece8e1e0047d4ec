// The unit model against byte-level exchanges, on its own clock: a small host
// below plays the library's side of each exchange with the library's waits.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "unit.h"

using namespace z90sim;
using Bytes = std::vector<uint8_t>;

namespace {

// Indexed by the baud code that follows 0x88 in the sign-on: code 0 is 9600 baud, code 5 is 300,
// the rate of the wake-up itself. SignOn() indexes it without a range check, so a code passed
// there must be 0 to 5.
constexpr int kRates[6] = {9600, 4800, 2400, 1200, 600, 300};
// The host's sign-on waits are counted in this unit of about 0.055 s: 5 ticks are 0.275 s, 10
// ticks 0.55 s.
constexpr double kTick = 1.0 / 18.2;

// Each byte but the first gets a space in front, so {0x00, 0x87} gives "00 87". The four
// characters of the buffer hold just that: space, two digits, terminator.
std::string Hex(const Bytes& b) {
    std::string s;
    char x[4];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%s%02X", s.empty() ? "" : " ", v);
        s += x;
    }
    return s;
}

// The host's end of the line. Time moves only when the host sends or waits.
class Host {
public:
    explicit Host(UnitConfig config = {}) : unit(std::move(config)) {}

    Unit unit;
    double now = 0;
    int baud = 300;
    // It grows in Read() as bytes are handed out, so bytes that Reopen() throws away are not in
    // it. The checksum tests depend on that difference.
    uint8_t sum = 0;  // of every byte read, as the library keeps it

    // The unit gets each byte at the start of its ten bit times, and the clock moves on
    // afterwards. Two Send() calls with a Wait() between them are therefore a byte time further
    // apart than the wait alone.
    void Send(const Bytes& bytes) {
        for (uint8_t b : bytes) {
            unit.Receive(now, baud, b);
            Pass(10.0 / baud);
        }
    }
    // The third byte is the low eight bits of the sum of the first two: Frame(0x83, 0x1E) sends 83
    // 1E A1, and Frame(2, 0xFF) sends 02 FF 01 because the carry is lost.
    void Frame(uint8_t a, uint8_t b) { Send({a, b, static_cast<uint8_t>(a + b)}); }

    // Waits until n bytes came or the time is over, in 1 ms steps.
    Bytes Read(size_t n, double seconds) {
        // Returning as soon as n bytes are there leaves `now` within a millisecond of the last
        // arrival, which the timing tests measure by. The last step is cut short so that a wait
        // that runs out ends on its deadline.
        const double end = now + seconds;
        while (rx_.size() < n && now < end) Pass(std::min(0.001, end - now));
        // Bytes beyond n stay queued for the next Read(), and a time-out gives back what there is,
        // so callers check the size before indexing.
        Bytes out;
        while (!rx_.empty() && out.size() < n) {
            out.push_back(rx_.front());
            sum = static_cast<uint8_t>(sum + rx_.front());
            rx_.pop_front();
        }
        return out;
    }
    // Everything that comes within `seconds`.
    Bytes ReadAll(double seconds) { return Read(1u << 20, seconds); }
    void Wait(double seconds) { Pass(seconds); }
    // Reopening the port empties its queues.
    void Reopen(int newBaud) {
        // Output due in this last millisecond is still collected at the old rate and then purged
        // with the rest; the rate changes only after that.
        Pass(0.001);
        rx_.clear();
        baud = newBaud;
    }
    size_t Waiting() const { return rx_.size(); }

    // The library's sign-on, step by step; returns the read-back and the version reply.
    struct SignOnResult {
        bool ok = false;
        std::string failedAt;
        Bytes readBack, version;
        int wakeTries = 0;
    };
    // A `continue` starts over from the wake-up at 300 baud, up to four attempts; a `return` gives
    // up at once, as for a unit that stays silent. After a failure the result describes the last
    // attempt. `settings` needs at least two entries, because the read-back is compared with the
    // first two.
    SignOnResult SignOn(uint8_t code, const std::vector<std::pair<uint8_t, uint8_t>>& settings,
                        const std::vector<std::pair<uint8_t, uint8_t>>& interval) {
        SignOnResult r;
        for (int attempt = 0; attempt < 4 && !r.ok; ++attempt) {
            // Clearing the result for each attempt keeps an earlier failure's text out of a later
            // success, and makes wakeTries count the current attempt alone.
            r = {};
            Reopen(300);
            bool woke = false;
            for (int i = 0; i < 10 && !woke; ++i) {
                ++r.wakeTries;
                Send({0});
                // One byte is taken per millisecond and anything but a 3 is dropped, so leftovers
                // of an earlier session do not end the wait. Ten tries of 0.55 s, plus sending,
                // come to almost 6 s before the unit is given up.
                const double end = now + 10 * kTick;
                while (now < end && !woke)
                    for (uint8_t b : Read(1, 0.001)) woke = woke || b == 3;
            }
            if (!woke) {
                r.failedAt = "wake-up";
                return r;
            }
            // Bytes that come during this wait stay queued, so the read below checks the whole
            // 0.375 s. A 3 that was really part of other output is caught here when more output
            // follows it.
            Wait(5 * kTick);
            if (!Read(1, 0.1).empty()) {
                r.failedAt = "quiet check";
                continue;
            }
            // Cleared before the baud code goes out, so the echo is the first byte counted. The
            // unit's own checksum starts there too, and a later reset would make command 135
            // disagree.
            sum = 0;
            Send({0x88});
            if (!Read(1, 0.1).empty()) {
                r.failedAt = "after 0x88";
                continue;
            }
            Wait(2 * kTick);
            Send({code});
            const Bytes echo = Read(1, 1.0);
            if (echo.empty()) {
                r.failedAt = "no echo";
                return r;
            }
            if (echo[0] != code) {
                r.failedAt = "wrong echo";
                continue;
            }
            // The echo has been read at 300 baud by now; everything from here on uses the rate
            // that the code selects.
            Reopen(kRates[code]);
            Wait(5 * kTick);
            Send({0});
            for (auto [a, b] : settings) Frame(a, b);
            r.readBack = Read(3, 1.0);
            // The unit sends back the first frame's two bytes and the second frame's first:
            // settings {00 87} {A1 00} give 00 87 A1. Of the very first byte the low five bits
            // count. The size is tested first, which keeps the indexing in range.
            if (r.readBack.size() != 3 || (r.readBack[0] & 0x1F) != (settings[0].first & 0x1F) ||
                r.readBack[1] != settings[0].second || r.readBack[2] != settings[1].first) {
                r.failedAt = "read-back " + Hex(r.readBack);
                continue;
            }
            for (auto [a, b] : interval) Frame(a, b);
            Wait(4 * kTick);
            // With zero seconds this empties the queue without moving the clock, so stray bytes
            // cannot be taken for the version reply. They still go into `sum`.
            ReadAll(0);
            Frame(134, 0);
            r.version = Read(2, 2.1);
            if (r.version.size() != 2 || r.version[0] != 134) {
                r.failedAt = "version";
                continue;
            }
            r.ok = true;
        }
        return r;
    }

    // The console program's default settings at a given baud code: 10/s,
    // gain 1, 24-bit bipolar, averaging 1, 400 Hz filter, 2 s, scan codes 0.
    SignOnResult SignOnDefaults(uint8_t code = 0) {
        // The low digit of 0x87 and the byte 0xA1 make 0x7A1 = 1953, and 19531.25 / 1953 is
        // 10.00064 conversions a second. The interval travels low byte first: 0x1E83 = 7811, which
        // runs for 7812 ticks. A scan list of zeros means code 0 on each of six channels, hence
        // six points.
        return SignOn(code, {{0x00, 0x87}, {0xA1, 0x00}, {0x01, 0x02}, {0x00, 0x00}},
                      {{0x83, 0x1E}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}, {0x00, 0x00}});
    }

    // The AD mode exchange of command 132.
    Bytes SendMode(uint8_t a, uint8_t b, uint8_t c) {
        // A complete exchange gives four bytes, the echo of 132 and then a, b and c. Missing
        // answers make the result shorter, so callers compare its size or its text.
        Frame(132, 0);
        Bytes r = Read(1, 2.1);
        Frame(a, b);
        Frame(c, 0);
        const Bytes back = Read(3, 2.1);
        r.insert(r.end(), back.begin(), back.end());
        return r;
    }

    // The close sequence: stop, then a single 0x00; the port is then closed.
    void Close() {
        // This leaves the host at baud 0, where a byte time would be a division by zero. Reopen()
        // at a real rate must come before the next Send(); SignOn() begins with one.
        Frame(138, 0);
        Send({0});
        Reopen(0);
    }

private:
    // Every move of the clock goes through here. The unit is brought up to the new time first, and
    // then its output is taken at the host's present rate; bytes marked lost, as after a change of
    // rate on one side, do not reach the queue.
    void Pass(double seconds) {
        now += seconds;
        unit.Advance(now);
        for (auto& d : unit.TakeOutput(now, baud))
            if (!d.lost) rx_.push_back(d.byte.value);
    }
    std::deque<uint8_t> rx_;
};

UnitConfig WithInput(int channel, int code, double mv) {
    UnitConfig c;
    c.inputs[channel][code] = Signal::Level(mv);
    return c;
}

// Readings come low byte first: 9A 99 99 is 0x99999A = 10066330. The third byte is touched only
// for w == 3, so `b` must hold at least at + w bytes.
uint32_t Word(const Bytes& b, size_t at, int w) {
    uint32_t v = b[at] | (b[at + 1] << 8);
    if (w == 3) v |= b[at + 2] << 16;
    return v;
}

// ----------------------------------------------------------------------------

class SignOnVersions : public ::testing::TestWithParam<int> {};

// The sign-on is written out byte by byte here instead of going through Host::SignOn(), so a
// mistake in that helper cannot hide one in the unit.
TEST_P(SignOnVersions, WorkedExampleIsAnsweredExactly) {
    UnitConfig cfg;
    cfg.version = GetParam();
    Host host(cfg);
    host.Send({0});
    EXPECT_EQ(Hex(host.Read(1, 10 * kTick)), "03");
    host.Wait(5 * kTick);
    EXPECT_TRUE(host.Read(1, 0.1).empty()) << "the line must stay quiet after the 3";
    host.sum = 0;
    host.Send({0x88});
    EXPECT_TRUE(host.Read(1, 0.1).empty()) << "0x88 gets no answer";
    host.Wait(2 * kTick);
    host.Send({0x00});
    EXPECT_EQ(Hex(host.Read(1, 1.0)), "00");
    host.Reopen(9600);
    host.Wait(5 * kTick);
    host.Send({0x00});
    host.Send({0x00, 0x87, 0x87, 0xA1, 0x00, 0xA1, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(Hex(host.Read(3, 1.0)), "00 87 A1");
    host.Send({0x83, 0x1E, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    host.Wait(4 * kTick);
    EXPECT_EQ(host.Waiting(), 0u) << "the interval and scan list get no answer";
    host.Send({0x86, 0x00, 0x86});
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{0x86, static_cast<uint8_t>(GetParam())}));
    EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Command);
    EXPECT_EQ(host.unit.Baud(), 9600);
    // Both versions get 7811 and count 7812 ticks, but the clock differs: 3906.25 Hz gives
    // 1.999872 s, while above version 100 4882.8125 Hz gives about 1.6 s.
    EXPECT_NEAR(host.unit.IntervalSeconds(), GetParam() > 100 ? 7812 / 4882.8125 : 1.999872, 1e-9);
    EXPECT_NEAR(host.unit.SampleRate(), 10.00064, 1e-5);

    // The unit's sum started at the echo, so a host that summed since then agrees.
    host.Frame(135, 1);
    const Bytes c = host.Read(2, 2.1);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], 135);
    // The host's sum already holds both bytes of this reply, which is why the value is doubled.
    // For version 90 the bytes 00, 00 87 A1 and 86 5A add up to 0x08; with 0x87 that is 0x8F, the
    // value expected from the unit. Adding 0x8F once more gives 0x1E, the same as 2 x 0x8F modulo
    // 256.
    EXPECT_EQ((2 * c[1]) % 256, host.sum);
}

// One version on each side of 100, where the interval clock changes.
INSTANTIATE_TEST_SUITE_P(Versions, SignOnVersions, ::testing::Values(90, 120));

// Sign-on must work from whatever the last session left: for every working
// rate, sign on, then sign on again, then close and sign on once more.
class SignOnAgain : public ::testing::TestWithParam<int> {};

TEST_P(SignOnAgain, FromEveryStateAndRate) {
    const uint8_t code = static_cast<uint8_t>(GetParam());
    Host host;
    auto first = host.SignOnDefaults(code);
    ASSERT_TRUE(first.ok) << first.failedAt;
    EXPECT_EQ(first.wakeTries, 1);
    EXPECT_EQ(Hex(first.readBack), "00 87 A1");
    EXPECT_EQ(host.unit.Baud(), kRates[code]);

    // No close comes before this, so the unit is still in command mode at its working rate when
    // the wake-up arrives at 300 baud. One unanswered wake-up is allowed for.
    auto second = host.SignOnDefaults(code);
    ASSERT_TRUE(second.ok) << second.failedAt;
    EXPECT_LE(second.wakeTries, 2);

    host.Close();
    host.Wait(1.0);
    auto third = host.SignOnDefaults(code);
    ASSERT_TRUE(third.ok) << third.failedAt;

    // And from the middle of a scan.
    host.Frame(137, 0);
    host.Read(1, 2.1);
    // 0.7 s is well inside the scan interval of about 2 s, so the unit is still scanning. What it
    // has sent by then is purged by the Reopen() that starts the sign-on.
    host.Wait(0.7);
    auto fourth = host.SignOnDefaults(code);
    ASSERT_TRUE(fourth.ok) << fourth.failedAt;
    EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Command);
}

INSTANTIATE_TEST_SUITE_P(BaudCodes, SignOnAgain, ::testing::Range(0, 6));

TEST(SignOn, SleepingUnitWakesOnTheNextSignOn) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Frame(136, 0);
    const double sent = host.now;
    const Bytes reply = host.ReadAll(0.5);
    ASSERT_FALSE(reply.empty());
    // The last byte is compared and not the whole reply, so bytes ahead of the 128 are accepted;
    // what matters is that nothing follows it.
    EXPECT_EQ(reply.back(), 128);
    EXPECT_LE(host.now - sent, 0.5 + 1e-9);
    EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Asleep);

    host.Frame(134, 0);
    EXPECT_TRUE(host.ReadAll(2.1).empty()) << "asleep, the unit answers nothing";

    auto again = host.SignOnDefaults();
    ASSERT_TRUE(again.ok) << again.failedAt;
    EXPECT_EQ(again.version, (Bytes{134, 90}));
}

TEST(SignOn, WrongBaudCodeIsNotEchoed) {
    Host host;
    host.Send({0});
    ASSERT_EQ(Hex(host.Read(1, 1)), "03");
    host.Send({0x88});
    // Codes 0 to 5 name a rate, so 9 is out of range. The unit stays silent and drops back to
    // waiting for a wake-up, which Host::SignOn() would report as "no echo".
    host.Send({9});
    EXPECT_TRUE(host.ReadAll(1.0).empty());
    EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Idle);
}

TEST(Line, BytesAtAnotherRateAreLostBothWays) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults(0).ok);
    // Setting the rate directly, without Reopen(), keeps the queue and the clock as they are, so a
    // mismatch of rates is the one thing that changes.
    host.baud = 4800;
    host.Frame(134, 0);
    EXPECT_TRUE(host.ReadAll(2.1).empty());
    host.baud = 9600;
    host.Frame(134, 0);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
    // The reply goes out at 9600; a host that switched meanwhile misses it.
    host.Frame(134, 0);
    host.baud = 4800;
    // The first byte of the reply may already be through by the time the host switches, because
    // sending the frame's last byte takes a byte time. So one byte is tolerated, but not both.
    EXPECT_LT(host.ReadAll(2.1).size(), 2u);
}

TEST(Line, BadCheckByteIsIgnoredAndTheUnitResynchronises) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Send({0x86, 0x00, 0x87});
    // 86 + 00 is 86, so 87 fails the check. The half second also outlasts the 0.25 s time-out for
    // a part frame at 9600 baud.
    EXPECT_TRUE(host.ReadAll(0.5).empty());
    // The two bytes kept after the bad check byte are discarded as stale.
    host.Frame(134, 0);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
    // A stray byte right before a frame: the sliding check finds the frame.
    host.Send({0x55, 0x86, 0x00, 0x86});
    // 55 + 86 is DB, not 00, so the first three bytes are no frame. Dropping the 55 leaves 86 00
    // 86, which is one.
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
}

// A frame must come whole within the unit's time-out for a part frame: 0.1 s
// at 300 baud, 0.25 s above. Just inside it the bytes still join; just past
// it the first byte was thrown away and the rest is an incomplete frame too.
TEST(Line, PartFrameIsDiscardedAfterItsTimeOut) {
    struct Case {
        uint8_t baudCode;
        double gap;  // from the arrival of the frame's first byte to its second
        bool answered;
    };
    // Codes 5, 0 and 3 are 300, 9600 and 1200 baud. Each gap lies 5 ms to one side of the limit,
    // so a change of either time-out by more than that shows up here.
    const Case cases[] = {
        {5, 0.095, true}, {5, 0.105, false}, {0, 0.245, true}, {0, 0.255, false}, {3, 0.245, true}, {3, 0.255, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "baud code " << int{c.baudCode} << ", gap " << c.gap);
        Host host;
        ASSERT_TRUE(host.SignOnDefaults(c.baudCode).ok);
        host.Send({134});
        // Send() has already let one byte time pass since the first byte arrived. At 300 baud that
        // is 33.3 ms of the 95, leaving a wait of 61.7 ms.
        host.Wait(c.gap - 10.0 / host.baud);
        host.Send({0, 134});
        EXPECT_EQ(host.Read(2, 2.1), c.answered ? (Bytes{134, 90}) : Bytes{});
    }
}

TEST(Commands, StatusQueriesAndSilentSetters) {
    UnitConfig cfg;
    cfg.digitalInputs = 0x3C;
    Host host(cfg);
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Frame(128, 76);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{128, 0x3C}));
    // Opcodes 1 to 4 set the input, the digital outputs, the filter and the averaging; the
    // averaging travels as a power of two, so 3 means 8 conversions. 5 and 133 stand for opcodes
    // that the unit does not answer.
    host.Frame(1, 0x35);
    host.Frame(2, 0xFF);
    host.Frame(3, 1);
    host.Frame(4, 3);
    host.Frame(5, 0);
    host.Frame(133, 0);
    EXPECT_TRUE(host.ReadAll(0.5).empty()) << "setters and unknown opcodes get no answer";
    EXPECT_EQ(host.unit.ChannelCode(), 0x35);
    EXPECT_EQ(host.unit.DigitalOutputs(), 0xFF);
    EXPECT_EQ(host.unit.Filter(), 1);
    EXPECT_EQ(host.unit.RemoteAveraging(), 8);
}

TEST(Commands, ModeReadBackAndWrongEcho) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    // Bits 2 to 4 of 0x1D are 7, for a gain of 2^7 = 128. In 0x10 the bit 0x80 is clear for 16-bit
    // words and 0x10 is set for unipolar. Its low digit with 0x13 gives 19, and 19531.25 / 19 is
    // 1027.96 conversions a second.
    EXPECT_EQ(Hex(host.SendMode(0x1D, 0x10, 0x13)), "84 1D 10 13");
    EXPECT_EQ(host.unit.Gain(), 128);
    EXPECT_FALSE(host.unit.Bipolar());
    EXPECT_EQ(host.unit.WordLength(), 2);
    EXPECT_NEAR(host.unit.SampleRate(), 1027.9605263, 1e-6);
    host.unit.SetWrongEcho(134, 0x55);
    host.Frame(134, 0);
    // Only the echo of the opcode is replaced; the version byte behind it is still right.
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{0x55, 90}));
}

TEST(Commands, AbandonedModeUploadDoesNotSwallowCommands) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    // A host that got a wrong echo sends no mode frames; its next command is answered.
    host.Frame(132, 0);
    EXPECT_EQ(host.Read(1, 2.1), Bytes{132});
    host.Frame(134, 0);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
    // Half an upload is given up after a while.
    host.Frame(132, 0);
    host.Read(1, 2.1);
    // 0x04 would select gain 2. The second frame of the upload does not follow, so the gain
    // checked at the end must still be 1.
    host.Frame(0x04, 0x87);
    host.Wait(2.5);
    host.Frame(134, 0);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
    EXPECT_EQ(host.unit.Gain(), 1) << "the half upload changed nothing";
}

TEST(Commands, CounterTimerFollowsThe8254LayoutAboveVersion100) {
    for (int version : {90, 120}) {
        UnitConfig cfg;
        cfg.version = version;
        Host host(cfg);
        ASSERT_TRUE(host.SignOnDefaults().ok);
        // Control words and counts as the library's counter set-up sends them, preset 1000.
        const uint16_t counts[3] = {1000, 1000, 1};
        // In the 8254's layout the top two bits name the counter and the next two, both set, ask
        // for the low byte and then the high byte. 0x34 is counter 0 in mode 2; 0x72 and 0xB2 are
        // counters 1 and 2 in mode 1.
        const uint8_t control[3] = {0x34, 0x72, 0xB2};
        // Command 1 with 0x87 selects the control register and with 0x84 + n the count of counter
        // n; command 7 then writes to whichever is selected. 1000 is 0x03E8 and goes out as E8,
        // 03. The order matters, because each write lands in the last register selected.
        for (int n = 0; n < 3; ++n) {
            host.Frame(1, 0x87);
            host.Frame(7, control[n]);
            host.Frame(1, static_cast<uint8_t>(0x84 | n));
            host.Frame(7, counts[n] & 0xFF);
            host.Frame(7, counts[n] >> 8);
        }
        EXPECT_TRUE(host.ReadAll(0.3).empty());
        EXPECT_EQ(host.unit.ChannelCode(), 0) << "register selects do not change the input";
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(host.unit.CounterValue(n), version > 100 ? counts[n] : 0) << version << " counter " << n;
            EXPECT_EQ(host.unit.CounterControl(n), version > 100 ? control[n] : 0);
        }
    }
}

TEST(Line, OutputIsPacedAtTenBitTimesAByteUnlessPacingIsOff) {
    for (bool pacing : {true, false}) {
        UnitConfig cfg;
        cfg.pacing = pacing;
        Unit unit(cfg);
        unit.Receive(0.0, 300, 0x00);
        unit.Advance(1.0);
        const auto out = unit.TakeOutput(1.0, 300);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].byte.value, 3);
        EXPECT_FALSE(out[0].lost);
        // Ten bit times at 300 baud are 33.3 ms. Without pacing the answer carries the time at
        // which the wake-up arrived.
        EXPECT_NEAR(out[0].byte.time, pacing ? 10.0 / 300 : 0.0, 1e-9);
    }
}

// ----------------------------------------------------------------------------
// Signals and their syntax.

TEST(Signals, ShapesFollowTheirParameters) {
    struct Case {
        const char* text;
        double t;
        double mv;
    };
    // The ramp climbs 1000 mV in 10 s, so 2.5 s gives 1000 + 250, and 12.5 s is the same point one
    // period later. A square wave is high for the first part of its period: 0.75 is past the
    // default half but still within a duty of 0.8.
    const Case cases[] = {
        {"1234.5", 7.0, 1234.5},
        {"dc,level=-200", 0.0, -200},
        {"sine,amp=1000,freq=0.25,offset=2000", 1.0, 3000},  // a quarter period: the peak
        {"sine,amp=1000,freq=0.25,offset=2000,phase=90", 0.0, 3000},
        {"ramp,low=1000,high=2000,period=10", 2.5, 1250},
        {"ramp,low=1000,high=2000,period=10", 12.5, 1250},
        {"square,low=0,high=4000,freq=1", 0.25, 4000},
        {"square,low=0,high=4000,freq=1", 0.75, 0},
        {"square,low=0,high=4000,freq=1,duty=0.8", 0.75, 4000},
    };
    for (const auto& c : cases) {
        Signal sig;
        std::string error;
        ASSERT_TRUE(ParseSignal(c.text, sig, error)) << c.text << ": " << error;
        EXPECT_NEAR(sig.Clean(c.t, 1), c.mv, 1e-9) << c.text;
    }
    Signal fs;
    std::string error;
    ASSERT_TRUE(ParseSignal("fullscale", fs, error));
    // The second argument of Clean() is the gain. At gain 8 the signal is 625 mV, which the gain
    // turns back into 5000.
    EXPECT_DOUBLE_EQ(fs.Clean(0, 8) * 8, 5000.0) << "full scale at every gain";
}

TEST(Signals, NoiseHasItsStandardDeviation) {
    Signal sig;
    std::string error;
    ASSERT_TRUE(ParseSignal("dc,level=100,noise=4", sig, error));
    Rng rng(3);
    double s = 0, s2 = 0;
    // With 20000 samples the mean scatters by about 4 / sqrt(20000) = 0.03 and the deviation by
    // about 0.02, so limits of 0.1 leave room. The fixed seed makes the outcome repeatable.
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double v = sig.Sample(0, 1, rng) - 100;
        s += v;
        s2 += v * v;
    }
    EXPECT_NEAR(s / n, 0, 0.1);
    EXPECT_NEAR(std::sqrt(s2 / n), 4, 0.1);
}

TEST(Signals, BadTextIsRefusedWithAReason) {
    struct Case {
        const char* text;
        const char* mentions;
    };
    const Case cases[] = {
        {"wobble", "wobble"},
        {"sine,amp", "key=value"},
        {"sine,level=3", "level"},
        {"dc,level=abc", "level"},
        {"ramp,period=0", "period"},
        {"square,duty=2", "duty"},
        {"dc,noise=-1", "noise"},
    };
    for (const auto& c : cases) {
        Signal sig;
        std::string error;
        EXPECT_FALSE(ParseSignal(c.text, sig, error)) << c.text;
        EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text << ": " << error;
    }
}

TEST(Signals, AssignmentsReachOneCodeOrTheWholeChannel) {
    InputTable t = DefaultInputs();
    std::string error;
    ASSERT_TRUE(ParseInputAssignment("2/5=300", t, error)) << error;
    EXPECT_EQ(t[2][5].Clean(0, 1), 300);
    EXPECT_EQ(t[2][4].Clean(0, 1), 1000) << "code 4 keeps its default of 4 x 250 mV";
    ASSERT_TRUE(ParseInputAssignment("3=dc,level=42", t, error));
    ASSERT_TRUE(ParseInputAssignment("4/*=dc,level=43", t, error));
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(t[3][k].Clean(0, 1), 42);
        EXPECT_EQ(t[4][k].Clean(0, 1), 43);
    }
    // Channels run from 0 to 7 and codes from 0 to 15, so 8 and 16 are the first values refused.
    // The others have a code that is no number, no channel at all, or no "=" and signal.
    for (const char* bad : {"8=1", "0/16=1", "0/x=1", "=1", "0"}) EXPECT_FALSE(ParseInputAssignment(bad, t, error)) << bad;
}

// ----------------------------------------------------------------------------
// Conversions of a known DC input.

struct ConversionCase {
    double mv;
    int gain;
    bool bipolar;
    int wordLength;
    // The 24-bit count is rounded to the nearest and held within 0 to 16777215. A 16-bit reading
    // is its upper two bytes, cut and not rounded: 10066330 / 256 = 39321.6 is read as 39321.
    uint32_t expected;
};

class Conversions : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversions, KnownDcInputGivesExpectedCounts) {
    const ConversionCase c = GetParam();
    Host host(WithInput(0, 0, c.mv));
    ASSERT_TRUE(host.SignOnDefaults().ok);
    // The gain is sent as its power of two, shifted left by two bits: gain 8 is code 3 and goes
    // out as 12. A gain that is not a power of two would be rounded up to the next one.
    int code = 0;
    while ((1 << code) < c.gain) ++code;
    const uint8_t b = static_cast<uint8_t>((c.wordLength == 3 ? 0x80 : 0) | (c.bipolar ? 0 : 0x10));
    ASSERT_EQ(host.SendMode(static_cast<uint8_t>(code * 4), b, 0xA1).size(), 4u);
    host.Frame(129, 0);
    const Bytes r = host.Read(1 + c.wordLength, 2.1);
    ASSERT_EQ(r.size(), 1u + c.wordLength);
    EXPECT_EQ(r[0], 129);
    EXPECT_EQ(Word(r, 1, c.wordLength), c.expected);
}

// Full scale is 2^24 counts for 5000 mV unipolar and for the 10000 mV span bipolar.
INSTANTIATE_TEST_SUITE_P(
    DcLevels, Conversions,
    ::testing::Values(ConversionCase{1000, 1, true, 3, 10066330},   // (6000 / 10000) * 2^24 = 10066329.6
                      ConversionCase{1000, 1, false, 3, 3355443},   // 3355443.2
                      ConversionCase{1000, 4, false, 3, 13421773},  // 4000 mV: 13421772.8
                      ConversionCase{1000, 4, true, 3, 15099494},   // 9000 mV span: 15099494.4
                      ConversionCase{1000, 8, false, 3, 16777215},  // clipped at full scale
                      ConversionCase{1000, 8, true, 3, 16777215},
                      ConversionCase{-1000, 1, false, 3, 0},        // below zero, unipolar
                      ConversionCase{-1000, 2, true, 3, 5033165},   // 3000 mV span: 5033164.8
                      ConversionCase{-1000, 8, true, 3, 0},         // clipped at the negative end
                      ConversionCase{1000, 1, false, 2, 13107},
                      ConversionCase{1000, 1, true, 2, 39321},
                      ConversionCase{0, 1, true, 2, 32768},
                      ConversionCase{1000, 2, true, 2, 45875},      // 7000 mV span: 45875.2
                      ConversionCase{2500, 2, true, 2, 65535}));

TEST(Conversion, TakesAveragingOverSampleRateAfterTheFilterSettled) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Frame(4, 3);  // 8 conversions at 10/s
    host.Frame(129, 0);
    const double sent = host.now;
    EXPECT_EQ(host.Read(1, 2.1), Bytes{129});
    // Nothing may come in the first 0.75 s after the echo. The read below then allows another 0.1
    // s, which brackets the 0.8 s that eight conversions take.
    EXPECT_EQ(host.Read(3, 0.75).size(), 0u) << "not before 0.8 s";
    EXPECT_EQ(host.Read(3, 0.1).size(), 3u);
    EXPECT_NEAR(host.now - sent, 0.8, 0.01);

    host.Frame(4, 0);
    host.Frame(3, 1);     // 40 Hz filter: 0.56 s to settle
    host.Frame(1, 0x10);  // a new input
    host.Frame(129, 0);
    const double again = host.now;
    host.Read(1, 2.1);
    ASSERT_EQ(host.Read(3, 2.1).size(), 3u);
    // The filter starts settling when the input changes, one frame before the conversion command.
    // That is about 3 ms at 9600 baud and within the tolerance. One conversion of 0.1 s follows
    // the settling.
    EXPECT_NEAR(host.now - again, 0.56 + 0.1, 0.01);
}

TEST(Conversion, SlowFilterStillAnswersInTimeWithAnUnsettledReading) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Frame(3, 0);     // 4 Hz filter: 4.5 s to settle
    host.Frame(1, 0x70);  // 0 mV
    // Longer than the 4.5 s of settling, so the filter starts from a steady 0 mV and the step to
    // 1000 mV is the only thing still under way.
    host.Wait(5.0);
    host.Frame(1, 0x00);  // 1000 mV
    host.Frame(129, 0);
    const double sent = host.now;
    host.Read(1, 2.1);
    const Bytes r = host.Read(3, 2.1);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_LT(host.now - sent, 0.1 + 2.0) << "within the host's averaging / rate + 2 s";
    // This turns counts back into millivolts: 2^24 counts span 10000 mV, starting at -5000. A
    // third of the step would read about 333 mV, in the middle of the accepted range.
    const double mv = Word(r, 0, 3) * 10000.0 / 16777216.0 - 5000;
    EXPECT_GT(mv, 200);
    EXPECT_LT(mv, 500) << "a third of the way after 1.5 of 4.5 s";
    host.Wait(4.0);
    host.Frame(129, 0);
    const Bytes settled = host.Read(4, 2.1);
    ASSERT_EQ(settled.size(), 4u);
    EXPECT_EQ(Word(settled, 1, 3), 10066330u);
}

TEST(Conversion, AveragingReducesNoise) {
    // The lambda returns the standard deviation of 40 readings of a noisy 1000 mV input, each
    // averaged over 2^averagingCode conversions. At 1028 conversions a second, 16 of them take
    // about 16 ms, so the loop stays short.
    auto spread = [](int averagingCode) {
        UnitConfig cfg;
        cfg.inputs[0][0] = Signal::Level(1000, 5.0);
        cfg.seed = 7;
        Host host(cfg);
        EXPECT_TRUE(host.SignOnDefaults().ok);
        EXPECT_EQ(host.SendMode(0, 0x80, 19).size(), 4u);  // 1028/s
        host.Frame(4, static_cast<uint8_t>(averagingCode));
        double s = 0, s2 = 0;
        const int n = 40;
        for (int i = 0; i < n; ++i) {
            host.Frame(129, 0);
            const Bytes r = host.Read(4, 2.1);
            const double mv = Word(r, 1, 3) * 10000.0 / 16777216.0 - 5000;
            s += mv;
            s2 += mv * mv;
        }
        const double mean = s / n;
        EXPECT_NEAR(mean, 1000, 3);
        return std::sqrt(s2 / n - mean * mean);
    };
    const double single = spread(0), sixteen = spread(4);
    EXPECT_NEAR(single, 5.0, 2.0);
    // Averaging 16 conversions should divide the noise by sqrt(16) = 4, from 5 mV to about 1.25.
    // Asking for a factor of 2.5 leaves room for the scatter of only 40 readings.
    EXPECT_LT(sixteen, single / 2.5);
}

TEST(Calibration, OffsetAndFullScaleOnAnInputAndOnTheReferences) {
    Host host(WithInput(0, 0, 1000));
    ASSERT_TRUE(host.SignOnDefaults().ok);
    // A short reply gives 0, which matches none of the counts expected below, so a missing answer
    // fails the comparison and is not read out of range.
    auto convert = [&](uint8_t input) {
        host.Frame(1, input);
        host.Frame(129, 0);
        const Bytes r = host.Read(4, 2.1);
        return r.size() == 4 ? Word(r, 1, 3) : 0u;
    };
    // An offset calibration on 1000 mV makes 1000 mV the zero.
    host.Frame(130, 0x00);
    const Bytes off = host.Read(4, 2.1);
    ASSERT_EQ(off.size(), 4u);
    EXPECT_EQ(off[0], 130);
    EXPECT_EQ(Word(off, 1, 3), 10066330u) << "the reading taken before the calibration";
    // In bipolar mode zero is the middle of the range, 2^23 = 8388608.
    EXPECT_EQ(convert(0x00), 8388608u);
    // A full-scale calibration on channel 1 (2500 mV) makes it read 5000 mV above the zero.
    host.Frame(131, 0x10);
    const Bytes fs = host.Read(4, 2.1);
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_EQ(fs[0], 131);
    EXPECT_EQ(convert(0x10), 16777215u);
    // The system calibration's references give the ideal codes back, at any gain.
    for (uint8_t op : {130, 131}) {
        // Input 0x70 is the zero reference and 0x60 the full-scale one. Offset comes before full
        // scale, and the pair undoes the two calibrations above: the 1000 mV input reads 10066330
        // again.
        host.Frame(op, op == 130 ? 0x70 : 0x60);
        EXPECT_EQ(host.Read(4, 2.0).size(), 4u);
    }
    EXPECT_EQ(convert(0x00), 10066330u);
    ASSERT_EQ(host.SendMode(3 * 4, 0x87, 0xA1).size(), 4u);  // gain 8
    host.Frame(130, 0x70);
    EXPECT_EQ(host.Read(4, 2.0).size(), 4u);
    host.Frame(131, 0x60);
    EXPECT_EQ(host.Read(4, 2.0).size(), 4u);
    // 1000 mV at gain 8 is 8000 mV, beyond the 5000 mV of full scale, so the count is clipped.
    EXPECT_EQ(convert(0x00), 16777215u);
    host.Wait(0.1);
    EXPECT_EQ(host.Waiting(), 0u);
}

// ----------------------------------------------------------------------------
// Scans.

struct ScanCase {
    uint8_t start;
    // 0 is a single-channel scan that sends bare readings; 1 puts the scan list's readings between
    // 240 and 15; 2 does the same with two reference readings in front.
    int type;
    int wordLength;
};

class Scans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scans, StreamHasFramingOrderAndByteCount) {
    const ScanCase c = GetParam();
    UnitConfig cfg;  // codes K of channels 0-5 read K x 250 mV; channel 0 code 0 reads 1000 mV
    Host host(cfg);
    // Scan list: channel 0 codes 0-2, channel 3 code 5, the rest skipped; 1 s interval.
    const uint8_t lo = 3906 & 0xFF, mid = 3906 >> 8;
    // Each byte of the scan list holds a channel's first code in its high digit and its last code
    // in the low one. 0x02 is codes 0 to 2, 0x55 is code 5 alone, and 0x10 skips the channel
    // because the first code lies above the last. That makes 3 + 1 = 4 points.
    auto r = host.SignOn(0, {{0x00, static_cast<uint8_t>(c.wordLength == 3 ? 0x80 : 0x00)}, {19, 0}, {1, 2}, {0, 0}},
                         {{lo, mid}, {0, 0x02}, {0x10, 0x10}, {0x55, 0x10}, {0x10, 0}});
    ASSERT_TRUE(r.ok) << r.failedAt;
    ASSERT_EQ(host.unit.ScanPoints(), 4);
    host.Frame(1, 0x23);  // the single-channel scan reads this input (channel 2, code 3)
    host.Wait(0.1);
    host.Frame(c.start, 0);
    ASSERT_EQ(host.Read(1, 2.1), Bytes{c.start});
    const int w = c.wordLength, points = 4;
    // With 3-byte words and four points these are 3, 4 x 3 + 2 = 14 and 6 x 3 + 2 = 20 bytes.
    const size_t n = c.type == 0 ? w : c.type == 1 ? points * w + 2 : (points + 2) * w + 2;

    auto code = [&](double mv) {
        // The same scale as in the conversion cases. Clipping comes before the shift, so 5000 mV
        // gives 16777215, and 65535 in 16 bits, instead of overflowing the word.
        const uint32_t v = static_cast<uint32_t>(std::floor((mv + 5000) / 10000 * 16777216.0 + 0.5));
        return w == 3 ? std::min<uint32_t>(v, 16777215) : std::min<uint32_t>(v, 16777215) >> 8;
    };
    std::vector<uint32_t> expect;
    // Input 0x23 is code 3 of channel 2, which reads 3 x 250 = 750 mV.
    if (c.type == 0) expect = {code(750)};
    if (c.type == 2) expect = {code(0), code(5000)};
    if (c.type != 0)
        for (double mv : {1000.0, 250.0, 500.0, 1250.0}) expect.push_back(code(mv));

    double firstAt = 0;
    for (int scan = 0; scan < 3; ++scan) {
        const Bytes s = host.Read(n, 1.5);
        ASSERT_EQ(s.size(), n) << "scan " << scan;
        if (scan == 0) firstAt = host.now;
        if (scan == 2) {
            // Both times are taken at the last byte of a scan, so scan length cancels out and two
            // intervals remain. 3906 was sent and 3907 ticks are counted, about 1.0002 s each.
            EXPECT_NEAR(host.now - firstAt, 2 * 3907 / 3906.25, 0.01);
        }
        size_t at = 0;
        if (c.type != 0) {
            EXPECT_EQ(s.front(), 240);
            EXPECT_EQ(s.back(), 15);
            at = 1;
        }
        for (size_t i = 0; i < expect.size(); ++i, at += w) EXPECT_EQ(Word(s, at, w), expect[i]) << "reading " << i;
        EXPECT_EQ(host.Waiting(), 0u);
    }
    // Stop in the middle of a scan: 138 is the last byte, nothing follows.
    ASSERT_EQ(host.Read(1, 1.5).size(), 1u);
    host.Frame(138, 0);
    const Bytes tail = host.ReadAll(3.0);
    ASSERT_FALSE(tail.empty());
    // Bytes of the scan under way may still come ahead of the 138. Listening for 3 s covers almost
    // three intervals, so a scan that had not stopped would show up behind it.
    EXPECT_EQ(tail.back(), 138);
    EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Command);
    host.Frame(134, 0);
    EXPECT_EQ(host.Read(2, 2.1), (Bytes{134, 90}));
}

INSTANTIATE_TEST_SUITE_P(Types, Scans,
                         ::testing::Values(ScanCase{139, 0, 3}, ScanCase{139, 0, 2}, ScanCase{137, 1, 3},
                                           ScanCase{137, 1, 2}, ScanCase{140, 2, 3}, ScanCase{140, 2, 2}));

TEST(Scan, TooFastSendsTenAndStaysShort) {
    for (int start : {137, 139, 140}) {
        Host host;
        // Six points at 10/s need about 1.98 s; ask for 1 s.
        auto r = host.SignOn(0, {{0x00, 0x87}, {0xA1, 0x00}, {0x01, 0x02}, {0x00, 0x00}},
                             {{3906 & 0xFF, 3906 >> 8}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
        ASSERT_TRUE(r.ok) << r.failedAt;
        if (start == 139) host.Frame(4, 4);  // a single reading of 16 conversions: 1.6 s
        host.Frame(static_cast<uint8_t>(start), 0);
        ASSERT_EQ(host.Read(1, 2.1), Bytes{static_cast<uint8_t>(start)});
        // The length of one full scan with 24-bit words: 3, 6 x 3 + 2 = 20 or 8 x 3 + 2 = 26
        // bytes. What comes must be shorter than that and end in 10, and the unit must have gone
        // back to command mode without being sent a stop.
        const size_t n = start == 139 ? 3 : start == 137 ? 6 * 3 + 2 : 8 * 3 + 2;
        const Bytes s = host.ReadAll(3.0);
        ASSERT_FALSE(s.empty()) << start;
        EXPECT_LT(s.size(), n) << start;
        EXPECT_EQ(s.back(), 10) << start;
        EXPECT_EQ(host.unit.CurrentMode(), Unit::Mode::Command);
    }
}

TEST(Scan, IntervalThatJustFitsRuns) {
    Host host;
    // 6 points, 10/s, 400 Hz filter, version 90: 1.984 s on the 3906.25 Hz clock is tick 7750.
    auto r = host.SignOn(0, {{0x00, 0x87}, {0xA1, 0x00}, {0x01, 0x02}, {0x00, 0x00}},
                         {{7750 & 0xFF, 7750 >> 8}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    ASSERT_TRUE(r.ok);
    host.Frame(137, 0);
    ASSERT_EQ(host.Read(1, 2.1), Bytes{137});
    for (int i = 0; i < 3; ++i) {
        // Six readings of three bytes and the two framing bytes make 20.
        const Bytes s = host.Read(20, 4.0);
        ASSERT_EQ(s.size(), 20u);
        EXPECT_EQ(s.front(), 240);
        EXPECT_EQ(s.back(), 15);
    }
}

TEST(Checksum, AgreesWithAHostThatSumsWhatItReceived) {
    Host host;
    ASSERT_TRUE(host.SignOnDefaults().ok);
    host.Frame(129, 0);
    host.Read(4, 2.1);
    host.Frame(128, 76);
    host.Read(2, 2.1);
    host.Frame(137, 0);
    host.Read(1, 2.1);
    host.Read(20, 4.0);
    host.Frame(138, 0);
    host.ReadAll(3.0);
    // The second round shows that the unit clears its sum after a check as well: both sides then
    // count from zero, and the value can only be 135 itself, since 135 + 135 and 2 x 135 agree.
    for (int round = 0; round < 2; ++round) {
        host.Frame(135, 1);
        const Bytes c = host.Read(2, 2.1);
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0], 135);
        EXPECT_EQ((2 * c[1]) % 256, host.sum) << "round " << round;
        host.sum = 0;  // the host clears its sum after every check
    }
    // A byte the host did not get spoils the next check.
    host.Frame(134, 0);
    host.Read(1, 2.1);
    // Gives the version byte time to arrive, so that the Reopen() below really purges it and it is
    // left out of the host's sum.
    host.Wait(0.1);
    host.Reopen(9600);  // the version byte is purged unread
    host.Frame(135, 1);
    const Bytes c = host.Read(2, 2.1);
    // The unit has counted 134 + 90 + 135 = 359, which is 103 modulo 256, and doubled that is 206.
    // The host lacks the 90 and has 134 + 135 + 103 = 372, which is 116.
    EXPECT_NE((2 * c[1]) % 256, host.sum);
}

}  // namespace
