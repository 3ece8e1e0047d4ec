// The network port's telnet codec: the address form, the data escape, the
// COM-PORT commands, the answers to negotiation and the decoder, on tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rfc2217_codec.h"

namespace adq::rfc2217 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rfc2217Address, Table) {
    struct Case {
        const char* device;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"rfc2217://127.0.0.1:2217", true, "127.0.0.1", 2217},
        {"rfc2217://unit-7.lab.example:1", true, "unit-7.lab.example", 1},
        {"rfc2217://[::1]:65535", true, "::1", 65535},
        {"rfc2217://[fe80::1%eth0]:4000", true, "fe80::1%eth0", 4000},
        {"/dev/ttyUSB0", false, "", 0},
        {"RFC2217://host:1", false, "", 0},       // the scheme is as written
        {"rfc2217://host", false, "", 0},         // no port
        {"rfc2217://host:", false, "", 0},
        {"rfc2217://:2217", false, "", 0},        // no host
        {"rfc2217://host:0", false, "", 0},
        {"rfc2217://host:65536", false, "", 0},
        {"rfc2217://host:22x", false, "", 0},
        {"rfc2217://host:+22", false, "", 0},
        {"rfc2217://::1:2217", false, "", 0},     // IPv6 needs its brackets
        {"rfc2217://[::1]2217", false, "", 0},
        {"rfc2217://[::1:2217", false, "", 0},
        {"rfc2217://host/x:2217", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        std::string host = "untouched";
        uint16_t port = 7;
        EXPECT_EQ(ParseAddress(c.device, &host, &port), c.ok);
        EXPECT_EQ(host, c.ok ? c.host : "untouched");
        EXPECT_EQ(port, c.ok ? c.port : 7);
    }
}

TEST(Rfc2217Encode, DataAndCommandsDoubleEvery255) {
    Bytes out;
    const uint8_t data[] = {0x00, 0xFF, 0x88, 0xFF, 0xFF};
    AppendData(out, data, 5);
    EXPECT_EQ(out, (Bytes{0x00, 0xFF, 0xFF, 0x88, 0xFF, 0xFF, 0xFF, 0xFF}));

    out.clear();
    AppendCommand(out, kSetBaudRate, BaudValue(9600));
    EXPECT_EQ(out, (Bytes{kIac, kSb, kComPort, kSetBaudRate, 0x00, 0x00, 0x25, 0x80, kIac, kSe}));
    // A rate with a 255 among its bytes keeps the value unambiguous.
    out.clear();
    AppendCommand(out, kSetBaudRate, BaudValue(0x0000FF00));
    EXPECT_EQ(out, (Bytes{kIac, kSb, kComPort, kSetBaudRate, 0x00, 0x00, 0xFF, 0xFF, 0x00, kIac, kSe}));
}

TEST(Rfc2217Negotiation, AnswersTable) {
    struct Case {
        uint8_t verb, option, answer;
    };
    const Case cases[] = {
        {kWill, kBinary, kDo},           {kWill, kSuppressGoAhead, kDo}, {kWill, 1 /* echo */, kDont},
        {kWill, kComPort, kDont},        // the server's side carries no COM-PORT client
        {kDo, kComPort, kWill},          {kDo, kBinary, kWill},          {kDo, kSuppressGoAhead, kWill},
        {kDo, 24 /* terminal type */, kWont}, {kWont, kBinary, kDont},   {kDont, kComPort, kWont},
        {kSb, kComPort, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.verb} << " " << int{c.option});
        EXPECT_EQ(AnswerTo(c.verb, c.option), c.answer);
    }
}

// What a decoder makes of a stream, fed in one piece or cut anywhere.
struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

Decoded Decode(const Bytes& stream, size_t cut) {
    Decoder d;
    Decoded out;
    d.Feed(stream.data(), static_cast<int32_t>(cut), out.data, out.events);
    d.Feed(stream.data() + cut, static_cast<int32_t>(stream.size() - cut), out.data, out.events);
    return out;
}

TEST(Rfc2217Decoder, SplitsDataFromEventsAcrossAnyCut) {
    // What ser2net says on a connection, with data between: its
    // negotiation, a modem-state notice, a baud reply whose value holds an
    // escaped 255, an escaped data 255, a NOP, and a purge reply.
    const Bytes stream = {kIac, kWill, kSuppressGoAhead, 0x03, kIac, kDo, kComPort, kIac, kSb, kComPort, 107, 0x00,
                          kIac, kSe, 0x41, kIac, kSb, kComPort, 101, 0x00, 0x00, kIac, kIac, 0x00, kIac, kSe,
                          kIac, kIac, kIac, 241 /* NOP */, 0x42, kIac, kSb, kComPort, 112, 0x03, kIac, kSe, 0x43};
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        const Decoded d = Decode(stream, cut);
        EXPECT_EQ(d.data, (Bytes{0x03, 0x41, 0xFF, 0x42, 0x43}));
        ASSERT_EQ(d.events.size(), 5u);
        EXPECT_EQ(d.events[0].kind, Event::kNegotiation);
        EXPECT_EQ(d.events[0].code, kWill);
        EXPECT_EQ(d.events[0].option, kSuppressGoAhead);
        EXPECT_EQ(d.events[1].option, kComPort);
        EXPECT_EQ(d.events[1].at, 1u) << "after the data byte 0x03";
        EXPECT_EQ(d.events[2].kind, Event::kComPortReply);
        EXPECT_EQ(d.events[2].code, 107);
        EXPECT_EQ(d.events[3].code, 101);
        EXPECT_EQ(d.events[3].value, (Bytes{0x00, 0x00, 0xFF, 0x00}));
        EXPECT_EQ(d.events[3].at, 2u);
        EXPECT_EQ(d.events[4].code, 112);
        EXPECT_EQ(d.events[4].value, Bytes{0x03});
        EXPECT_EQ(d.events[4].at, 4u) << "the purge reply's place among the data";
    }
}

TEST(Rfc2217Decoder, OtherSubnegotiationIsNoData) {
    const Bytes stream = {0x01, kIac, kSb, 24, 0x01, 0xFF, 0xFF, kIac, kSe, 0x02};
    const Decoded d = Decode(stream, 4);
    EXPECT_EQ(d.data, (Bytes{0x01, 0x02}));
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].kind, Event::kOtherSubnegotiation);
    EXPECT_EQ(d.events[0].code, 24);
}

}  // namespace
}  // namespace adq::rfc2217
