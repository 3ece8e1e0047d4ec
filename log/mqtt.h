// Publishing each scan to an MQTT broker: QoS 1 from a persistent session,
// with the unacknowledged messages kept in a bounded queue in memory while
// the broker is away and sent in order once it is back. A thread of its own
// runs the client's network loop and connects again, after a pause that
// grows to 10 s, whenever the broker is not there; the caller's thread only
// queues. Why the broker cannot be reached, and a message the client
// refuses, are said once per outage, not once per attempt.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "message_queue.h"
#include "mqtt_url.h"

struct mosquitto;

namespace z90log {

class MqttPublisher {
public:
    // Messages handed to the client library at a time.
    static constexpr std::size_t kWindow = 20;

    // Where the publisher's messages go, one line each without its end:
    // standard error after "z90log: " unless given. Called from either
    // thread, with the publisher's lock held.
    using Report = std::function<void(const std::string&)>;

    // Starts connecting (in the background); nullptr with a reason when the
    // client cannot be set up.
    static std::unique_ptr<MqttPublisher> Start(const MqttTarget& target, const std::string& clientId,
                                                std::size_t bound, std::string& error, Report report = nullptr);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void Publish(std::string payload);

    struct Status {
        bool connected;
        std::size_t waiting;  // queued or in flight
        std::size_t acknowledged, dropped;
        int reconnections;
    };
    Status status();

    // Waits up to `seconds` for every queued message to be acknowledged;
    // true when none is left.
    bool Drain(double seconds);

private:
    MqttPublisher(const MqttTarget& target, std::size_t bound, Report report);
    void Pump();  // with mutex_ held
    // Says why the broker cannot be reached, unless that was the last thing
    // said since the last connection; with mutex_ held.
    void ReportOutage(const std::string& reason);
    void NetworkLoop();
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);

    MqttTarget target_;
    Report report_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    MessageQueue queue_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool resuming_ = false;  // after a reconnection, until what was in flight is acknowledged
    int reconnections_ = 0;
    std::string lastOutage_;     // the reason said last, "" once connected
    std::size_t refusedRun_ = 0;  // messages refused since the last one taken
    bool quit_ = false;
    std::thread network_;
};

}  // namespace z90log
