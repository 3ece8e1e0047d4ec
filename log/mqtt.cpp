#include "mqtt.h"

#include <mosquitto.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace z90log {

namespace {

// One library initialisation for the process.
struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

// The reason behind a client call's result: for a failed name lookup the
// resolver's words (the library leaves its code in errno), for a failed
// system call the system's.
std::string Reason(int rc, int error) {
    if (rc == MOSQ_ERR_EAI && error != 0) return gai_strerror(error);
    if ((rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) && error > 0)
        return std::strerror(error);
    return mosquitto_strerror(rc);
}

}  // namespace

MqttPublisher::MqttPublisher(const MqttTarget& target, std::size_t bound, Report report)
    : target_(target), report_(std::move(report)), queue_(bound) {
    if (!report_) report_ = [](const std::string& line) { std::fprintf(stderr, "z90log: %s\n", line.c_str()); };
}

std::unique_ptr<MqttPublisher> MqttPublisher::Start(const MqttTarget& target, const std::string& clientId,
                                                    std::size_t bound, std::string& error, Report report) {
    static LibraryUse library;
    std::unique_ptr<MqttPublisher> p(new MqttPublisher(target, bound, std::move(report)));
    // A persistent session: the broker keeps it across our disconnections.
    p->client_ = mosquitto_new(clientId.c_str(), false, p.get());
    if (!p->client_) {
        error = "cannot set up the MQTT client";
        return nullptr;
    }
    mosquitto_connect_callback_set(p->client_, &MqttPublisher::OnConnect);
    mosquitto_disconnect_callback_set(p->client_, &MqttPublisher::OnDisconnect);
    mosquitto_publish_callback_set(p->client_, &MqttPublisher::OnPublish);
    mosquitto_max_inflight_messages_set(p->client_, static_cast<unsigned>(kWindow));
    p->network_ = std::thread([raw = p.get()] { raw->NetworkLoop(); });
    return p;
}

MqttPublisher::~MqttPublisher() {
    if (!client_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    mosquitto_disconnect(client_);
    if (network_.joinable()) network_.join();
    mosquitto_destroy(client_);
}

void MqttPublisher::ReportOutage(const std::string& reason) {
    if (reason == lastOutage_) return;
    lastOutage_ = reason;
    report_(reason);
}

void MqttPublisher::NetworkLoop() {
    double pause = 1.0;
    bool first = true;
    const std::string where = target_.host + ":" + std::to_string(target_.port);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (quit_) return;
        }
        // The first attempt sets the broker's address; later ones use it.
        // Neither waits for the broker: the loop below completes the
        // connection, and its answer comes through OnConnect.
        errno = 0;
        int rc = first ? mosquitto_connect_async(client_, target_.host.c_str(), target_.port, 30)
                       : mosquitto_reconnect_async(client_);
        int error = errno;
        if (rc == MOSQ_ERR_SUCCESS) {
            first = false;
            // Up to 0.5 s in the kernel per pass; a publish from the other
            // thread wakes it.
            bool reached = false;
            for (;;) {
                errno = 0;
                rc = mosquitto_loop(client_, 500, 1);
                error = errno;
                if (rc != MOSQ_ERR_SUCCESS) break;
                std::lock_guard<std::mutex> lock(mutex_);
                if (quit_) return;
                if (connected_) {
                    pause = 1.0;
                    reached = true;
                }
            }
            // A connection that never came about failed on the way: said
            // like a failure to start one. A lost one OnDisconnect has said.
            if (!reached) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (quit_) return;
                if (!connected_) ReportOutage("MQTT: cannot connect to " + where + ": " + Reason(rc, error));
            }
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            ReportOutage("MQTT: cannot connect to " + where + ": " + Reason(rc, error));
        }
        std::unique_lock<std::mutex> lock(mutex_);
        connected_ = false;
        if (changed_.wait_for(lock, std::chrono::duration<double>(pause), [this] { return quit_; })) return;
        pause = std::min(pause * 2, 10.0);
    }
}

void MqttPublisher::Pump() {
    // After a reconnection the client sends again what it had in flight;
    // new messages follow once those are acknowledged, so that order holds.
    if (resuming_ && queue_.InFlight() > 0) return;
    resuming_ = false;
    while (connected_ && queue_.InFlight() < kWindow) {
        const std::string* payload = queue_.NextToSend();
        if (!payload) break;
        int mid = 0;
        const int rc = mosquitto_publish(client_, &mid, target_.topic.c_str(), static_cast<int>(payload->size()),
                                         payload->data(), 1, false);
        // A connection lost meanwhile still leaves the message with the
        // client, which sends it on reconnection.
        if ((rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) && mid > 0) {
            if (refusedRun_ > 0)
                report_("MQTT: publishing again after " + std::to_string(refusedRun_) + " refused messages dropped");
            refusedRun_ = 0;
            queue_.MarkSent(mid);
            continue;
        }
        // The client refuses this message and would refuse it again: kept,
        // it would stop every one behind it. Dropped, counted, and said once
        // until a message goes again.
        if (refusedRun_++ == 0)
            report_(std::string("MQTT: the client refused a message: ") + mosquitto_strerror(rc) +
                    "; refused messages are dropped and counted");
        queue_.DropNext();
    }
}

void MqttPublisher::Publish(std::string payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.Push(std::move(payload));
    Pump();
}

MqttPublisher::Status MqttPublisher::status() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Status{connected_, queue_.size(), queue_.acknowledged(), queue_.dropped(), reconnections_};
}

bool MqttPublisher::Drain(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    return changed_.wait_until(lock, until, [this] { return queue_.size() == 0; });
}

void MqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (rc != 0) {
        p->ReportOutage(std::string("the MQTT broker refused the connection: ") + mosquitto_connack_string(rc));
        return;
    }
    p->connected_ = true;
    p->lastOutage_.clear();
    p->report_("MQTT: connected to " + p->target_.host + ":" + std::to_string(p->target_.port) + ", " +
               std::to_string(p->queue_.size()) + " messages waiting");
    if (p->everConnected_) ++p->reconnections_;
    p->everConnected_ = true;
    p->resuming_ = true;
    p->Pump();
    p->changed_.notify_all();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    // rc 0 is our own disconnection at the end.
    if (p->connected_ && rc != 0)
        p->ReportOutage("MQTT: lost the broker; scans wait in memory (up to " + std::to_string(p->queue_.bound()) +
                        ", at most " + std::to_string(MessageQueue::kMemoryBound >> 20) + " MiB)");
    p->connected_ = false;
    p->changed_.notify_all();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
    auto* p = static_cast<MqttPublisher*>(self);
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->queue_.Acknowledge(mid);
    p->Pump();
    p->changed_.notify_all();
}

}  // namespace z90log
