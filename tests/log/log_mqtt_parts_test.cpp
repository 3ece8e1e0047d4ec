// z90log's MQTT parts on their own: the broker's URL and the topic as MQTT
// and the client library take them, and the queue's bound in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message_queue.h"
#include "mqtt.h"
#include "mqtt_url.h"
#include "options.h"

namespace z90log {
namespace {

TEST(MqttUrlTest, AcceptedUrlsGiveHostPortAndTopic) {
    struct Case {
        std::string url, host;
        int port;
        std::string topic;
    };
    const Case cases[] = {
        {"mqtt://broker/lab/z90", "broker", 1883, "lab/z90"},
        {"mqtt://127.0.0.1:18830/t", "127.0.0.1", 18830, "t"},
        {"mqtt://[::1]:1884/a/b/c", "::1", 1884, "a/b/c"},
        {"mqtt://[::1]/a", "::1", 1883, "a"},
        {"mqtt://h:01883/a", "h", 1883, "a"},
        {"mqtt://[fe80::1%eth0]:1/a", "fe80::1%eth0", 1, "a"},
        {"mqtt://broker.example-lab.org:65535/t", "broker.example-lab.org", 65535, "t"},
        // A topic may hold a '$' past its start, spaces, '@' and any
        // character beyond the controls.
        {"mqtt://h/a$b/x y@z", "h", 1883, "a$b/x y@z"},
        {"mqtt://h/labor\xc3\xa9/\xe6\xb8\xa9\xe5\xba\xa6/\xf0\x9f\x8c\xa1", "h", 1883,
         "labor\xc3\xa9/\xe6\xb8\xa9\xe5\xba\xa6/\xf0\x9f\x8c\xa1"},
        {"mqtt://h//", "h", 1883, "/"},
        {"mqtt://h/" + std::string(65535, 't'), "h", 1883, std::string(65535, 't')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        MqttTarget t;
        std::string error;
        ASSERT_TRUE(ParseMqttUrl(c.url, t, error)) << error;
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.topic, c.topic);
    }
}

TEST(MqttUrlTest, RefusedUrlsSayWhyWithoutThePassword) {
    struct Case {
        std::string url;
        const char* reason;  // a part of the message
    };
    const Case cases[] = {
        {"http://broker/t", "is not mqtt://"},
        {"mqtt://broker", "names no topic"},
        {"mqtt://broker/", "names no topic"},
        {"mqtt:///topic", "names no host"},
        {"mqtt://:1883/topic", "names no host"},
        {"mqtt://[]/topic", "is not an IPv6 address"},
        {"mqtt://[::1/t", "no closing ']'"},
        {"mqtt://[::1]x/t", "only :PORT"},
        {"mqtt://[not:v6]/t", "is not an IPv6 address"},
        {"mqtt://[fe80::1%]/t", "is not an IPv6 address"},
        {std::string("mqtt://[::1\0junk]/t", 19), "is not an IPv6 address"},
        {"mqtt://::1/t", "goes in brackets"},
        {"mqtt://bro ker/t", "the host is a name"},
        {"mqtt://bro\nker/t", "the host is a name"},
        {"mqtt://" + std::string(254, 'h') + "/t", "longer than 253"},
        {"mqtt://broker:0/t", "the port is 1-65535"},
        {"mqtt://broker:65536/t", "the port is 1-65535"},
        {"mqtt://broker:+80/t", "the port is 1-65535"},
        {"mqtt://broker:-80/t", "the port is 1-65535"},
        {"mqtt://broker:-0/t", "the port is 1-65535"},
        {"mqtt://broker: 80/t", "the port is 1-65535"},
        {"mqtt://broker:80 /t", "the port is 1-65535"},
        {"mqtt://broker:/t", "the port is 1-65535"},
        {"mqtt://broker:x/t", "the port is 1-65535"},
        {"mqtt://broker:99999999999999999999/t", "the port is 1-65535"},
        {"mqtt://broker/lab/#", "wildcard"},
        {"mqtt://broker/lab/+/z", "wildcard"},
        {"mqtt://broker/$SYS/z90", "the broker's own"},
        {"mqtt://broker/a\xff", "not valid UTF-8"},
        {"mqtt://broker/" + std::string(65536, 't'), "65536 bytes long"},
        // The user and password: refused, pointing at what takes them, and
        // the password not said back, wherever the URL parts.
        {"mqtt://user:secret@broker/t", "--mqtt-user and --mqtt-password-file"},
        {"mqtt://user@broker/t", "--mqtt-user"},
        {"mqtt://user:sec/ret@broker/t", "the port is 1-65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        MqttTarget t;
        t.host = "untouched";
        std::string error;
        ASSERT_FALSE(ParseMqttUrl(c.url, t, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        EXPECT_EQ(error.find("sec/ret"), std::string::npos) << error;
        EXPECT_LT(error.size(), 400u) << "the message repeats the whole URL";
        EXPECT_EQ(t.host, "untouched");
    }
}

TEST(PublishTopicTest, TopicsAsMqttAndTheClientTakeThem) {
    struct Case {
        std::string topic;
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {"lab/z90/COM1", nullptr},
        {"/", nullptr},
        {std::string(65535, 'x'), nullptr},
        {"\xc2\xa0/\xef\xbf\xbd", nullptr},  // U+00A0 and U+FFFD
        {"", "empty"},
        {std::string(65536, 'x'), "65536 bytes long"},
        {std::string("a\0b", 3), "control character at byte 2"},
        {"a\tb", "control character at byte 2"},
        {"ab\x7f", "control character at byte 3"},
        {"a/+", "wildcard"},
        {"#", "wildcard"},
        {"$SYS/broker", "the broker's own"},
        {"$share/x", "the broker's own"},
        {"\xc2\x85", "not valid UTF-8"},          // U+0085, a C1 control
        {"\xef\xb7\x90", "not valid UTF-8"},      // U+FDD0, a non-character
        {"\xef\xbf\xbf", "not valid UTF-8"},      // U+FFFF
        {"\xed\xa0\x80", "not valid UTF-8"},      // a UTF-16 surrogate
        {"\xc0\xaf", "not valid UTF-8"},          // an overlong '/'
        {"\xf4\x90\x80\x80", "not valid UTF-8"},  // beyond U+10FFFF
        {"abc\xe6\xb8", "not valid UTF-8"},       // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic.substr(0, 40));
        std::string error;
        const bool ok = CheckPublishTopic(c.topic, error);
        if (!c.reason) {
            EXPECT_TRUE(ok) << error;
            continue;
        }
        ASSERT_FALSE(ok);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The topic is shown in part, its odd bytes escaped.
        EXPECT_LT(error.size(), 400u);
        for (const char ch : error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << error;
    }
}

// A queue of small bound in memory: room for `n` messages of 100 bytes.
MessageQueue SmallQueue(std::size_t n) { return MessageQueue(1000, n * MessageQueue::Cost(100)); }

TEST(TlsRefusalTest, OnlyWhatTryingAgainWouldNotChangeEndsTheProgram) {
    struct Case {
        const char* line;  // as the client library logs it
        const char* said;  // in the refusal; "" for an outage, tried again
    };
    const Case cases[] = {
        {"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed", "certificate untrusted"},
        {"host name verification failed", "host name mismatch"},
        {"OpenSSL Error[0]: error:0A00045C:SSL routines::tlsv13 alert certificate required", "client certificate"},
        {"OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number", "does not speak TLS"},
        // A broker killed mid-handshake, or not up yet: an outage.
        {"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading", ""},
        {"OpenSSL Error[0]: error:0A000197:SSL routines::shutdown while in init", ""},
        {"Error: Connection refused", ""},
    };
    for (const Case& c : cases) {
        const std::string why = z90log::TlsRefusal(c.line, "broker.lab");
        if (*c.said == '\0')
            EXPECT_EQ(why, "") << c.line;
        else
            EXPECT_NE(why.find(c.said), std::string::npos) << c.line << " gave '" << why << "'";
    }
}

TEST(MessageQueueMemoryTest, TheDefaultBoundHoldsNoMoreThanItsMemory) {
    // The largest count the option takes, and messages of 1 MiB: the memory
    // bound drops the oldest long before the count does.
    MessageQueue q(1000000);
    const std::string big(1 << 20, 'm');
    for (int i = 0; i < 100; ++i) q.Push(big + std::to_string(i));
    EXPECT_LE(q.memory(), MessageQueue::kMemoryBound);
    EXPECT_LE(q.size() * big.size(), MessageQueue::kMemoryBound);
    EXPECT_GE(q.size(), 60u);
    EXPECT_EQ(q.dropped() + q.size(), 100u);
    // The newest stay.
    const std::string* oldest = q.NextToSend();
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(*oldest, big + std::to_string(100 - q.size()));
}

TEST(MessageQueueMemoryTest, ALargeMessageDropsAsManyOldOnesAsItNeeds) {
    MessageQueue q = SmallQueue(4);
    for (int i = 0; i < 4; ++i) q.Push(std::string(100, 'a' + static_cast<char>(i)));
    EXPECT_EQ(q.dropped(), 0u);
    // One message of three times the size makes room by dropping three.
    q.Push(std::string(MessageQueue::Cost(100) * 3 - MessageQueue::Cost(0), 'x'));
    EXPECT_EQ(q.dropped(), 3u);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.NextToSend()->front(), 'd');
    EXPECT_LE(q.memory(), 4 * MessageQueue::Cost(100));
}

TEST(MessageQueueMemoryTest, MessagesInFlightStayAndTheNewOneIsDroppedWhenNothingElseCanGo) {
    MessageQueue q = SmallQueue(2);
    q.Push(std::string(100, 'a'));
    q.Push(std::string(100, 'b'));
    q.MarkSent(1);
    q.MarkSent(2);
    q.Push(std::string(100, 'c'));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(q.NextToSend(), nullptr);
    // What leaves the queue gives its memory back.
    EXPECT_TRUE(q.Acknowledge(1));
    q.Push(std::string(100, 'd'));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(*q.NextToSend(), std::string(100, 'd'));
    q.DropNext();
    EXPECT_TRUE(q.Acknowledge(2));
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(q.memory(), 0u);
    EXPECT_EQ(q.dropped(), 2u);
}

TEST(MqttOptionsTest, QueueBoundAndUrlReachTheSettings) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const Case cases[] = {
        {{"--mqtt-queue", "1"}, true},
        {{"--mqtt-queue", "1000000"}, true},
        {{"--mqtt-queue", "1000001"}, false},
        {{"--mqtt-queue", "100000000"}, false},
        {{"--mqtt", "mqtt://h/$SYS/x"}, false},
        {{"--mqtt", "mqtt://[::1/t"}, false},
        {{"--mqtt", "mqtt://[::1]/t"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Settings s;
        std::string error;
        EXPECT_EQ(ParseCommandLine(c.args, s, error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
    Settings s;
    std::string error;
    ASSERT_FALSE(ParseCommandLine({"--mqtt=mqtt://z90:hunter2@broker/t"}, s, error));
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_NE(error.find("--mqtt"), std::string::npos) << error;
}

TEST(MqttOptionsTest, HelpGivesTheQueuesBoundInMemory) {
    const std::string help = HelpText();
    EXPECT_NE(help.find(std::to_string(MessageQueue::kMemoryBound >> 20) + " MiB"), std::string::npos) << help;
}

}  // namespace
}  // namespace z90log
