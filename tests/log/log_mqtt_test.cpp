// z90log publishing to a real mosquitto broker that the test starts on a
// free port of 127.0.0.1: every scan arrives once and in order, a broker
// that goes away and comes back loses nothing, a queue that overflows
// drops the oldest scans and counts them, and what keeps a scan from the
// broker (a name that does not resolve, a message the client refuses, a
// target it could never publish to) is said, not passed over.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log_process.h"
#include "mqtt_subscriber.h"
#include "mqtt.h"
#include "sim_process.h"

namespace z90log::test {
namespace {

const char* const kBroker = "/usr/sbin/mosquitto";
// Messages that z90log has in flight at a time, and the subscriber at most
// as many.
constexpr std::size_t MqttWindow = 20;


// mosquitto on 127.0.0.1 with its sessions kept in `dir` across restarts.
class Broker {
public:
    Broker(const TempDir& dir, int port) : dir_(dir), port_(port) {
        const std::string conf = dir.File("mosquitto.conf");
        std::FILE* f = std::fopen(conf.c_str(), "w");
        if (f) {
            // Started by root, the broker would take another user, who
            // cannot write its sessions into our folder: it stays ours.
            const passwd* me = getpwuid(getuid());
            std::fprintf(f,
                         "listener %d 127.0.0.1\nallow_anonymous true\npersistence true\npersistence_location %s/\n"
                         "user %s\n",
                         port, dir.path().c_str(), me ? me->pw_name : "root");
            std::fclose(f);
        }
    }
    bool Start() {
        process_ = std::make_unique<Process>(kBroker, std::vector<std::string>{"-c", dir_.File("mosquitto.conf")},
                                             dir_.File("broker.log"), dir_.File("broker.log"));
        return WaitUntil([&] { return Accepts(port_); }, 10);
    }
    // SIGTERM: the broker saves its sessions and ends.
    void Stop() {
        if (!process_) return;
        process_->Signal(SIGTERM);
        process_->Wait(10);
        process_.reset();
    }
    ~Broker() { Stop(); }

private:
    const TempDir& dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// A subscriber with a persistent session at QoS 1.
class Subscriber : public MqttSubscriber {
public:
    Subscriber(int port, const std::string& topic) : MqttSubscriber(port, topic, "z90log-test-subscriber") {}
};

// The scan numbers of the messages; each message must be whole.
std::vector<long long> ScanNumbers(const std::vector<std::string>& messages) {
    static const std::regex message(
        R"re(^\{"unit":"COM1","run":\d+,"scan":(\d+),"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","unit_time":\d+\.\d{3},"mv":\[(-?[0-9.]+,){5}-?[0-9.]+\],"counts":\[(\d+,){5}\d+\],"points":\[\{.*\}\]\}$)re");
    std::vector<long long> numbers;
    for (const auto& m : messages) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(m, match, message)) << m;
        numbers.push_back(match.empty() ? -1 : std::stoll(match[1]));
    }
    return numbers;
}

std::vector<long long> Range(long long first, long long last) {
    std::vector<long long> r;
    for (long long n = first; n <= last; ++n) r.push_back(n);
    return r;
}

// Where the numbers that arrived part from the expected ones.
std::string Difference(const std::vector<long long>& got, const std::vector<long long>& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "";
    std::string d = std::to_string(got.size()) + " arrived, " + std::to_string(want.size()) + " expected; from message " +
                    std::to_string(i + 1) + ":";
    for (std::size_t k = i; k < got.size() && k < i + 12; ++k) {
        d += ' ';
        d += std::to_string(got[k]);
    }
    return d;
}

// The lines of `text` that hold `part`.
std::size_t LinesWith(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : Lines(text))
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// The numbers that arrived are exactly `first` to `last`, in order.
void ExpectScans(const std::vector<std::string>& messages, long long first, long long last) {
    const auto got = ScanNumbers(messages), want = Range(first, last);
    EXPECT_TRUE(got == want) << Difference(got, want);
}

// Across a broker restart QoS 1 may deliver again what was in flight when
// the broker went (at least once): the numbers seen for the first time are
// exactly `first` to `last` in order, and only a few came twice.
void ExpectScansAcrossRestart(const std::vector<std::string>& messages, long long first, long long last) {
    std::vector<long long> once;
    std::size_t again = 0;
    for (const long long n : ScanNumbers(messages)) {
        if (!once.empty() && n <= once.back()) {
            ++again;
            continue;
        }
        once.push_back(n);
    }
    const auto want = Range(first, last);
    EXPECT_TRUE(once == want) << Difference(once, want);
    EXPECT_LE(again, 2 * MqttWindow) << "delivered twice";
}

class LogMqtt : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kBroker, X_OK) != 0) GTEST_SKIP() << kBroker << " is not installed";
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_GT(port_, 0);
        setenv("ADQ32_COM1", link_.c_str(), 1);
        sim_ = std::make_unique<adq::test::SimProcess>(
            Z90SIM_PATH, std::vector<std::string>{"--no-pacing", "--scan-speed", "20"}, link_, dir_.File("sim.log"));
        ASSERT_TRUE(sim_->ready());
        broker_ = std::make_unique<Broker>(dir_, port_);
        ASSERT_TRUE(broker_->Start()) << ReadText(dir_.File("broker.log"));
        subscriber_ = std::make_unique<Subscriber>(port_, "lab/z90/COM1");
        ASSERT_TRUE(WaitUntil([&] { return subscriber_->subscribed(); }, 10));
    }

    std::unique_ptr<Process> StartLog(long long count, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--interval", "0.21", "--sample-rate", "1027", "--count",
                                         std::to_string(count), "--output", out_, "--mqtt",
                                         "mqtt://127.0.0.1:" + std::to_string(port_) + "/lab/z90/COM1",
                                         "--mqtt-id", "z90log-test"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<Process>(Z90LOG_PATH, args, dir_.File("stdout"), err_);
        EXPECT_TRUE(p->started());
        return p;
    }

    std::size_t FileLines() const { return Lines(ReadText(out_)).size(); }
    std::string Err() const { return ReadText(err_); }

    TempDir dir_{"z90log-mqtt"};
    const int port_ = FreeLocalPort();
    const std::string link_ = dir_.File("com1");
    const std::string out_ = dir_.File("scans.csv");
    const std::string err_ = dir_.File("stderr");
    std::unique_ptr<adq::test::SimProcess> sim_;
    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Subscriber> subscriber_;
};

TEST_F(LogMqtt, EveryScanArrivesOnceInOrder) {
    auto log = StartLog(300);
    ASSERT_EQ(log->Wait(90), 0) << Err();
    ASSERT_TRUE(WaitUntil([&] { return subscriber_->count() >= 300; }, 10)) << subscriber_->count();
    Sleep(0.3);  // room for a scan that would arrive twice
    ExpectScans(subscriber_->messages(), 1, 300);
    EXPECT_EQ(FileLines(), 301u);
    EXPECT_NE(Err().find("mqtt: 300 published, 0 dropped, 0 unsent"), std::string::npos) << Err();
}

TEST_F(LogMqtt, BrokerKilledAndRestartedMidRunLosesNothing) {
    auto log = StartLog(600);
    ASSERT_TRUE(WaitUntil([&] { return subscriber_->count() >= 100; }, 30)) << Err();
    broker_->Stop();
    const std::size_t whileAway = FileLines();
    Sleep(2.0);
    EXPECT_GT(FileLines(), whileAway + 50) << "the file stopped with the broker";
    ASSERT_TRUE(broker_->Start());
    ASSERT_EQ(log->Wait(90), 0) << Err();
    ASSERT_TRUE(WaitUntil([&] { return subscriber_->count() >= 600; }, 20)) << subscriber_->count();
    Sleep(0.3);
    ExpectScansAcrossRestart(subscriber_->messages(), 1, 600);
    EXPECT_EQ(FileLines(), 601u);
    EXPECT_NE(Err().find("mqtt: 600 published, 0 dropped, 0 unsent"), std::string::npos) << Err();
}

TEST_F(LogMqtt, FullQueueDropsTheOldestAndTheRestFollowInOrder) {
    // The broker is away from the start, and comes back once far more scans
    // than the queue holds have been taken.
    broker_->Stop();
    auto log = StartLog(300, {"--mqtt-queue", "50"});
    ASSERT_TRUE(WaitUntil([&] { return FileLines() > 200; }, 60)) << Err();
    ASSERT_TRUE(broker_->Start());
    ASSERT_EQ(log->Wait(90), 0) << Err();

    const std::regex summary(R"(mqtt: (\d+) published, (\d+) dropped, 0 unsent)");
    std::smatch m;
    const std::string err = Err();
    ASSERT_TRUE(std::regex_search(err, m, summary)) << err;
    const long long published = std::stoll(m[1]), dropped = std::stoll(m[2]);
    EXPECT_EQ(published + dropped, 300);
    EXPECT_GE(dropped, 150);
    ASSERT_TRUE(WaitUntil([&] { return subscriber_->count() >= static_cast<std::size_t>(published); }, 20));
    Sleep(0.3);
    ExpectScans(subscriber_->messages(), dropped + 1, 300);
    EXPECT_EQ(FileLines(), 301u) << "the file keeps every scan";
    // The broker's absence at the start was said, once for all the attempts.
    EXPECT_EQ(LinesWith(err, "cannot connect to 127.0.0.1:" + std::to_string(port_) + ": Connection refused"), 1u)
        << err;
}

TEST_F(LogMqtt, AHostThatDoesNotResolveIsSaidOnceWithTheResolversReason) {
    // Some 4 s of scans: attempts at 0, 1 and 3 s, one outage.
    auto log = StartLog(20, {"--mqtt", "mqtt://no-such-host.invalid/lab/z90/COM1"});
    ASSERT_EQ(log->Wait(30), 0) << Err();
    const std::string err = Err();
    EXPECT_EQ(LinesWith(err, "z90log: MQTT: cannot connect to no-such-host.invalid:1883: "), 1u) << err;
    EXPECT_EQ(LinesWith(err, "Lookup error"), 0u) << "the resolver's own reason, not the client's: " << err;
    EXPECT_NE(err.find("mqtt: 0 published, 0 dropped, 20 unsent"), std::string::npos) << err;
}

// The client library refuses every publish to a topic that is not UTF-8:
// each such message is dropped and counted, said once, and stops none
// behind it.
TEST_F(LogMqtt, MessagesTheClientRefusesAreDroppedCountedAndSaidOnce) {
    std::mutex mutex;
    std::vector<std::string> said;
    auto report = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        said.push_back(line);
    };
    auto saidWith = [&](const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const auto& line : said) n += line.find(part) != std::string::npos;
        return n;
    };
    std::string error;
    MqttConfig config;
    config.target = MqttTarget{"127.0.0.1", port_, "lab/\xff"};
    config.clientId = "z90log-test-refused";
    config.bound = 10;
    auto mqtt = MqttPublisher::Start(config, error, report);
    ASSERT_TRUE(mqtt) << error;
    ASSERT_TRUE(WaitUntil([&] { return mqtt->status().connected; }, 10));
    for (int i = 0; i < 34; ++i) mqtt->Publish("{\"scan\":" + std::to_string(i) + "}");
    EXPECT_TRUE(mqtt->Drain(5.0)) << mqtt->status().waiting << " stuck in the queue";
    const auto st = mqtt->status();
    EXPECT_EQ(st.dropped, 34u);
    EXPECT_EQ(st.acknowledged, 0u);
    EXPECT_EQ(saidWith("the client refused a message: Malformed UTF-8"), 1u);
    EXPECT_EQ(saidWith("dropped"), 1u);
}

// The retained messages beside the scans, the last of each topic.
class Watcher {
public:
    Watcher(int port, std::vector<std::string> topics) : topics_(std::move(topics)) {
        client_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            auto* w = static_cast<Watcher*>(self);
            if (rc == 0)
                for (const auto& t : w->topics_) mosquitto_subscribe(m, nullptr, t.c_str(), 1);
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* w = static_cast<Watcher*>(self);
            std::lock_guard<std::mutex> lock(w->mutex_);
            w->last_[msg->topic] = std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
        });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_loop_start(client_);
        mosquitto_connect_async(client_, "127.0.0.1", port, 10);
    }
    ~Watcher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
    }
    std::string Last(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = last_.find(topic);
        return it == last_.end() ? "" : it->second;
    }
    std::size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& [topic, payload] : last_) n += topic.rfind(prefix, 0) == 0 && !payload.empty();
        return n;
    }
    bool Has(const std::string& topic, const std::string& part, double seconds) {
        return WaitUntil([&] { return Last(topic).find(part) != std::string::npos; }, seconds);
    }

private:
    std::vector<std::string> topics_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::map<std::string, std::string> last_;
};

const std::string kStatus = "lab/z90/COM1/status", kState = "lab/z90/COM1/state";

// A dashboard tells a dead logger (the will) from a lost unit (the state).
TEST_F(LogMqtt, RetainedStatusStateAndTheWillWhenKilled) {
    Watcher w(port_, {"lab/z90/COM1/+"});
    auto log = StartLog(100000);
    EXPECT_TRUE(w.Has(kStatus, "online", 10)) << Err();
    EXPECT_TRUE(w.Has(kState, R"("state":"signed on")", 10)) << w.Last(kState);
    sim_.reset();  // the unit is lost
    EXPECT_TRUE(w.Has(kState, R"("state":"lost")", 15)) << w.Last(kState);
    EXPECT_EQ(w.Last(kStatus), "online");
    log->Signal(SIGKILL);
    log->Wait(5);
    EXPECT_TRUE(w.Has(kStatus, "offline", 10)) << "the will";
}

TEST_F(LogMqtt, ACleanEndSaysOfflineAndStopped) {
    auto log = StartLog(10);
    ASSERT_EQ(log->Wait(30), 0) << Err();
    // A subscriber that comes later still sees them: they are retained.
    Watcher w(port_, {"lab/z90/COM1/+"});
    EXPECT_TRUE(w.Has(kStatus, "offline", 10));
    EXPECT_TRUE(w.Has(kState, R"("state":"stopped","scans":10,"failures":0,"reconnections":0)", 10)) << w.Last(kState);
}

// A unit that does not answer at first and then does has not reconnected:
// it never worked before.
TEST_F(LogMqtt, AUnitFoundAfterFailedSignOnsCountsNoReconnection) {
    sim_.reset();
    Watcher w(port_, {"lab/z90/COM1/+"});
    auto log = StartLog(10);
    ASSERT_TRUE(w.Has(kState, R"("state":"lost")", 10)) << Err();
    sim_ = std::make_unique<adq::test::SimProcess>(
        Z90SIM_PATH, std::vector<std::string>{"--no-pacing", "--scan-speed", "20"}, link_, dir_.File("sim2.log"));
    ASSERT_TRUE(sim_->ready());
    ASSERT_EQ(log->Wait(30), 0) << Err();
    EXPECT_NE(Err().find("10 scans, 1 failures, 0 reconnections"), std::string::npos) << Err();
    EXPECT_TRUE(w.Has(kState, R"("state":"stopped","scans":10,"failures":1,"reconnections":0)", 5)) << w.Last(kState);
}

// The library's pause grows while the broker is away and starts again at
// 1 s once a connection worked: a second outage after a long first one is
// over within about a second of the broker's return.
TEST_F(LogMqtt, TheFirstPauseAgainAfterAConnectionWorked) {
    broker_->Stop();
    auto log = StartLog(100000);
    Sleep(4.0);  // attempts at 1, 3 and 6 s: the pause has grown to 4 s
    ASSERT_TRUE(broker_->Start());
    auto connections = [&] { return LinesWith(Err(), "MQTT: connected to"); };
    ASSERT_TRUE(WaitUntil([&] { return connections() == 1; }, 10)) << Err();
    broker_->Stop();
    ASSERT_TRUE(broker_->Start());
    const double back = Now();
    ASSERT_TRUE(WaitUntil([&] { return connections() == 2; }, 10)) << Err();
    EXPECT_LT(Now() - back, 2.5) << "the pause was not reset once connected";
    log->Signal(SIGTERM);
    EXPECT_EQ(log->Wait(15), 0);
}

TEST_F(LogMqtt, HomeAssistantDiscoveryOneRetainedSensorPerReading) {
    Watcher w(port_, {"homeassistant/#"});
    auto log = StartLog(100000, {"--ha-discovery"});
    const std::string topic = "homeassistant/sensor/z90log-test/ch0_0/config";
    ASSERT_TRUE(w.Has(topic, "{", 10)) << Err();
    ASSERT_TRUE(WaitUntil([&] { return w.Count("homeassistant/sensor/z90log-test/") == 6; }, 5));
    const std::string config = w.Last(topic);
    const char* fields[] = {
        R"("name":"ch0.0")",
        R"("unique_id":"z90log-test_ch0_0")",
        R"("state_topic":"lab/z90/COM1")",
        R"("value_template":"{{ value_json.mv[0] }}")",
        R"("unit_of_measurement":"mV")",
        R"("device_class":"voltage")",
        R"("state_class":"measurement")",
        R"("availability_topic":"lab/z90/COM1/status")",
        R"("device":{"identifiers":["z90log-test"],"name":"COM1","model":"Model Z90","manufacturer":"Orvane Labs"})",
    };
    for (const char* f : fields) EXPECT_NE(config.find(f), std::string::npos) << f << " in " << config;
    EXPECT_NE(w.Last("homeassistant/sensor/z90log-test/ch5_0/config").find(R"("value_template":"{{ value_json.mv[5] }}")"),
              std::string::npos);
    // Home Assistant back: the configs go again (a cleared one comes back).
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", port_, 10), MOSQ_ERR_SUCCESS);
    mosquitto_publish(m, nullptr, topic.c_str(), 0, nullptr, 1, true);
    ASSERT_TRUE(WaitUntil([&] { mosquitto_loop(m, 50, 1); return w.Last(topic).empty(); }, 5));
    mosquitto_publish(m, nullptr, "homeassistant/status", 6, "online", 1, false);
    for (int i = 0; i < 10; ++i) mosquitto_loop(m, 50, 1);
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    EXPECT_TRUE(w.Has(topic, R"("unique_id":"z90log-test_ch0_0")", 5));
    log->Signal(SIGTERM);
    EXPECT_EQ(log->Wait(15), 0);
}

// A target z90log could never publish to ends it at once with status 2 and
// the reason, before it touches the unit; a password is not said back.
TEST(LogMqttTarget, UnusableTargetsEndTheProgramWithStatus2) {
    TempDir dir("z90log-mqtt-target");
    ASSERT_FALSE(dir.path().empty());
    setenv("ADQ32_COM1", dir.File("no-unit").c_str(), 1);
    struct Case {
        std::string url;
        const char* reason;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1/$SYS/z90", "the broker's own"},
        {"mqtt://127.0.0.1/lab/\xff", "not valid UTF-8"},
        {"mqtt://127.0.0.1/" + std::string(65536, 't'), "65536 bytes long"},
        {"mqtt://[::1/t", "no closing ']'"},
        {"mqtt://user:secret@127.0.0.1/t", "--mqtt-user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        const std::string err = dir.File("stderr" + std::to_string(++n));
        Process log(Z90LOG_PATH, {"--output", dir.File("scans.csv"), "--mqtt", c.url}, dir.File("stdout"), err);
        ASSERT_TRUE(log.started());
        EXPECT_EQ(log.Wait(3), 2) << ReadText(err);
        const std::string said = ReadText(err);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
        EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace z90log::test
