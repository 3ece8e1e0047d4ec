// A subscriber at QoS 1 on a test's broker, on the client library's own
// network thread: what it was given, in the order it came. With a client id
// its session is persistent, so what the broker holds for it while it or the
// broker is away reaches it afterwards; without one it is a clean session.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace z90log::test {

class MqttSubscriber {
public:
    MqttSubscriber(int port, const std::string& topic, const std::string& clientId, const std::string& user = "",
                   const std::string& password = "")
        : topic_(topic) {
        mosquitto_lib_init();
        client_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
        if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
        mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<MqttSubscriber*>(self)->topic_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<MqttSubscriber*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(client_, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<MqttSubscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.emplace_back(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
        });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect_async(client_, "127.0.0.1", port, 10);
        mosquitto_loop_start(client_);
    }
    ~MqttSubscriber() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, true);
        mosquitto_destroy(client_);
        mosquitto_lib_cleanup();
    }
    MqttSubscriber(const MqttSubscriber&) = delete;
    MqttSubscriber& operator=(const MqttSubscriber&) = delete;

    bool subscribed() const { return subscribed_; }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

private:
    std::string topic_;
    mosquitto* client_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The "scan" number of one of z90log's JSON messages; -1 for one without.
inline long long ScanNumberOf(const std::string& message) {
    const std::size_t at = message.find("\"scan\":");
    return at == std::string::npos ? -1 : std::atoll(message.c_str() + at + 7);
}

}  // namespace z90log::test
