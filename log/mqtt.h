// Publishing each scan to an MQTT broker: QoS 1 from a persistent session,
// with the unacknowledged messages kept in a bounded queue in memory while
// the broker is away and sent in order once it is back. The client
// library's own thread runs the network loop and connects again, after a
// pause that grows from 1 s to 10 s and starts again at 1 s once a
// connection worked; the caller's thread only queues. That thread ends by
// itself on an error it does not retry (over TLS, a broker gone without a
// clean close); a watchdog of ours then starts it again, after the pause. Why the broker cannot
// be reached, and a message the client refuses, are said once per outage,
// not once per attempt.
//
// Beside the scans, under TOPIC: a retained status, "offline" as the will
// and on a clean end, "online" after each connection; a retained state of
// the unit (TOPIC/state); and, when asked, Home Assistant's discovery
// configs, sent again when Home Assistant says it is back.
//
// A refusal that trying again will not change (a bad user name or
// password, not authorised, a certificate either side does not take, a
// host name mismatch) is said once and ends the attempts; the caller is
// told, and ends as for a bad setting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message_queue.h"
#include "mqtt_url.h"

struct mosquitto;
struct mosquitto_message;

namespace z90log {

struct LoopWatch;

struct MqttConfig {
    MqttTarget target;
    MqttLogin login;
    std::string clientId;
    std::size_t bound = 10000;
    // Home Assistant discovery: the prefix, or none; the unit's name and the
    // name of each reading, in the order of the message's "mv".
    std::optional<std::string> discoveryPrefix;
    std::string unit;
    std::vector<std::string> readings;
};

// What a TLS error the client library logs means when it is one that trying
// again would not change (an untrusted certificate, a host name mismatch, no
// client certificate, no TLS on the port); "" for anything else, which is
// an outage like a lost connection. The library logs the host name check
// before OpenSSL's own error.
std::string TlsRefusal(const std::string& line, const std::string& host);

class MqttPublisher {
public:
    // Messages handed to the client library at a time.
    static constexpr std::size_t kWindow = 20;

    // Where the publisher's messages go, one line each without its end:
    // standard error after "z90log: " unless given. Called from any of the
    // threads.
    using Report = std::function<void(const std::string&)>;
    // Told once, from the client's thread, of a refusal for good.
    using Refused = std::function<void()>;

    // Starts connecting (in the background); nullptr with a reason when the
    // client cannot be set up.
    static std::unique_ptr<MqttPublisher> Start(const MqttConfig& config, std::string& error, Report report = nullptr,
                                                Refused refused = nullptr);
    // Publishes "offline" (a clean end, not the will), then disconnects.
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void Publish(std::string payload);

    // The unit's state ("signed on", "lost", "stopped") and its counts, as
    // the retained TOPIC/state; published when the state changes.
    void UnitState(const std::string& state, long long scans, long long failures, long long reconnections);

    struct Status {
        bool connected;
        std::size_t waiting;  // queued or in flight
        std::size_t acknowledged, dropped;
        int reconnections;
    };
    Status status();
    // Why the broker refuses z90log for good; "" while it does not.
    std::string refusal();

    // Waits up to `seconds` for every queued message to be acknowledged;
    // true when none is left. Ends at once after a refusal for good.
    bool Drain(double seconds);

    // The retained topics beside the scans', and a discovery config's topic
    // and JSON for reading `index`.
    static std::string StatusTopic(const std::string& topic) { return topic + "/status"; }
    static std::string StateTopic(const std::string& topic) { return topic + "/state"; }
    static std::string DiscoveryTopic(const MqttConfig& config, std::size_t index);
    static std::string DiscoveryConfig(const MqttConfig& config, std::size_t index);

private:
    MqttPublisher(const MqttConfig& config, Report report, Refused refused);
    void Pump();  // with mutex_ held
    // Says why the broker cannot be reached, unless that was the last thing
    // said since the last connection; with mutex_ held.
    void ReportOutage(const std::string& reason);
    // What is said when a connection that was up goes down.
    std::string LostBroker() const;
    // Ends the attempts after a refusal for good; with mutex_ held.
    void Refuse(const std::string& reason);
    // A retained message beside the scans; with mutex_ held.
    void PublishRetained(const std::string& topic, const std::string& payload);
    void PublishDiscovery();  // with mutex_ held
    // Starts the library's thread again each time it ends on its own.
    void Watchdog();
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void OnLog(mosquitto*, void* self, int level, const char* text);

    MqttConfig config_;
    std::string where_;  // HOST:PORT
    Report report_;
    Refused refused_;
    mosquitto* client_ = nullptr;
    bool looping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    MessageQueue queue_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool resuming_ = false;  // after a reconnection, until what was in flight is acknowledged
    int reconnections_ = 0;
    std::string lastOutage_;      // the reason said last, "" once connected
    std::size_t refusedRun_ = 0;  // messages refused since the last one taken
    // A refusal for good: set from the library's log, where no other lock
    // may be taken (the library holds its own).
    std::mutex refusalMutex_;
    std::string refusal_;
    std::atomic<bool> refused_flag_{false};
    std::atomic<bool> linked_{false};  // connected_, for the log callback
    std::string unitState_, stateJson_;
    std::set<int> retainedInFlight_;  // the status, state and discovery messages not yet acknowledged
    std::thread::id owner_;             // the thread that started the client
    std::shared_ptr<LoopWatch> watch_;  // told when the library's thread ends
    std::atomic<unsigned> sessions_{0};  // connections that worked
    std::thread watchdog_;
};

}  // namespace z90log
