// Publishing each scan to an MQTT broker: QoS 1 from a persistent session,
// with the unacknowledged messages kept in a bounded queue in memory while
// the broker is away and sent in order once it is back. A thread of its own
// runs the client's network loop and connects again, after a pause that
// grows to 10 s, whenever the broker is not there; the caller's thread only
// queues.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "message_queue.h"
#include "options.h"

struct mosquitto;

namespace z90log {

class MqttPublisher {
public:
    // Messages handed to the client library at a time.
    static constexpr std::size_t kWindow = 20;

    // Starts connecting (in the background); nullptr with a reason when the
    // client cannot be set up.
    static std::unique_ptr<MqttPublisher> Start(const MqttTarget& target, const std::string& clientId,
                                                std::size_t bound, std::string& error);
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
    MqttPublisher(const MqttTarget& target, std::size_t bound);
    void Pump();  // with mutex_ held
    void NetworkLoop();
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnDisconnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);

    MqttTarget target_;
    mosquitto* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    MessageQueue queue_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool resuming_ = false;  // after a reconnection, until what was in flight is acknowledged
    int reconnections_ = 0;
    bool quit_ = false;
    std::thread network_;
};

}  // namespace z90log
