#include "mqtt.h"

#include <mosquitto.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "record.h"

namespace z90log {

// The library's thread says nothing when it ends. Each callback it runs
// leaves a mark in it whose end, with the thread's own, tells the watchdog.
struct LoopWatch {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false, stopping = false;
};

namespace {

struct LoopEndMark {
    std::shared_ptr<LoopWatch> watch;
    ~LoopEndMark() {
        if (!watch) return;
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->ended = true;
        watch->changed.notify_all();
    }
};

void Mark(const std::shared_ptr<LoopWatch>& watch) {
    thread_local LoopEndMark mark;
    if (mark.watch != watch) mark.watch = watch;
}

// One library initialisation for the process.
struct LibraryUse {
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

// The library's pause between attempts: 1 s, 2 s, 3 s ... up to 10 s from
// then on; back to 1 s once a connection worked.
constexpr unsigned kFirstPause = 1, kLongestPause = 10;
// The system's CAs, when no --mqtt-cafile names one.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
// What a clean end gives the "offline" status to reach the broker.
constexpr double kOfflineSeconds = 1.0;

// The reason behind a client call's result: for a failed name lookup the
// resolver's words (the library leaves its code in errno), for a failed
// system call the system's.
std::string Reason(int rc, int error) {
    if (rc == MOSQ_ERR_EAI && error != 0) return gai_strerror(error);
    if ((rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_CONN_REFUSED) &&
        error > 0 && error != EPROTO)
        return std::strerror(error);
    return mosquitto_strerror(rc);
}

// The broker's answer to CONNECT when it will not change by asking again;
// "" for one that may (the server unavailable).
std::string ConnackRefusal(int rc) {
    switch (rc) {
        case 1: return "it does not take this version of MQTT";
        case 2: return "it refuses the client id (--mqtt-id)";
        case 4: return "bad user name or password (--mqtt-user, --mqtt-password-file or Z90LOG_MQTT_PASSWORD)";
        case 5: return "not authorised (the broker refuses this user or a client without one: --mqtt-user)";
        default: return "";
    }
}

// A topic level of letters, digits, '_' and '-', as discovery wants them.
std::string Slug(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out += keep ? c : '_';
    }
    return out;
}

// A key with its JSON string value, and the comma before the next.
void Field(std::string& out, const char* key, const std::string& value, bool last = false) {
    out += '"';
    out += key;
    out += "\":";
    AppendJsonString(out, value);
    if (!last) out += ',';
}

// Every callback keeps errno as it found it: the library decides on it
// after a callback returns.
struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
};

}  // namespace

std::string TlsRefusal(const std::string& line, const std::string& host) {
    auto has = [&](const char* part) { return line.find(part) != std::string::npos; };
    if (has("host name verification failed"))
        return "host name mismatch: the broker's certificate is not for " + host;
    if (has("Unable to load CA certificates")) return "cannot load the CA certificates (--mqtt-cafile)";
    if (has("Unable to load client") || has("Client certificate/key are inconsistent"))
        return "cannot load the client certificate or its key (--mqtt-cert, --mqtt-key)";
    if (!has("OpenSSL Error")) return "";
    if (has("certificate verify failed"))
        return "certificate untrusted: the broker's certificate is not signed by the CA of --mqtt-cafile (or the "
               "system's)";
    if (has("alert certificate required") || has("alert handshake failure") || has("alert bad certificate") ||
        has("alert unknown ca") || has("alert certificate unknown"))
        return "the broker wants a client certificate it trusts (--mqtt-cert and --mqtt-key)";
    if (has("wrong version number") || has("unsupported protocol"))
        return "the broker's port does not speak TLS 1.2 or later (mqtts:// to a plain listener?)";
    // Anything else (a connection cut in the handshake: "unexpected eof") may
    // be a broker that is not up yet: an outage, tried again.
    return "";
}


MqttPublisher::MqttPublisher(const MqttConfig& config, Report report, Refused refused)
    : config_(config),
      report_(std::move(report)),
      refused_(std::move(refused)),
      queue_(config.bound),
      owner_(std::this_thread::get_id()),
      watch_(std::make_shared<LoopWatch>()) {
    if (!report_) report_ = [](const std::string& line) { std::fprintf(stderr, "z90log: %s\n", line.c_str()); };
    where_ = config_.target.host + ":" + std::to_string(config_.target.port);
}

std::unique_ptr<MqttPublisher> MqttPublisher::Start(const MqttConfig& config, std::string& error, Report report,
                                                    Refused refused) {
    static LibraryUse library;
    std::unique_ptr<MqttPublisher> p(new MqttPublisher(config, std::move(report), std::move(refused)));
    const MqttTarget& t = config.target;
    const MqttLogin& login = config.login;
    // A persistent session: the broker keeps it across our disconnections.
    mosquitto* c = p->client_ = mosquitto_new(config.clientId.c_str(), false, p.get());
    if (!c) {
        error = "cannot set up the MQTT client";
        return nullptr;
    }
    const std::string status = StatusTopic(t.topic);
    // A topic the client cannot publish to fails each message too, which
    // is said and counted there.
    int rc = mosquitto_will_set(c, status.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) p->report_(std::string("MQTT: cannot set the will: ") + mosquitto_strerror(rc));
    rc = MOSQ_ERR_SUCCESS;
    if (!login.user.empty())
        rc = mosquitto_username_pw_set(c, login.user.c_str(), login.password.empty() ? nullptr : login.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return nullptr;
    }
    if (t.tls) {
        // No passphrase is asked for: a daemon has no one to ask.
        auto noPassphrase = [](char*, int, int, void*) { return 0; };
        rc = mosquitto_tls_set(c, login.cafile.empty() ? nullptr : login.cafile.c_str(),
                               login.cafile.empty() ? kSystemCaPath : nullptr,
                               login.cert.empty() ? nullptr : login.cert.c_str(),
                               login.key.empty() ? nullptr : login.key.c_str(), noPassphrase);
        // The broker's certificate and its host name are checked, always.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(c, 1 /* SSL_VERIFY_PEER */, "tlsv1.2", nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(c, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            error = std::string("cannot set up TLS for the broker: ") + mosquitto_strerror(rc) +
                    " (--mqtt-cafile, --mqtt-cert, --mqtt-key)";
            return nullptr;
        }
    }
    mosquitto_connect_callback_set(c, &MqttPublisher::OnConnect);
    mosquitto_disconnect_callback_set(c, &MqttPublisher::OnDisconnect);
    mosquitto_publish_callback_set(c, &MqttPublisher::OnPublish);
    mosquitto_message_callback_set(c, &MqttPublisher::OnMessage);
    mosquitto_log_callback_set(c, &MqttPublisher::OnLog);
    mosquitto_max_inflight_messages_set(c, static_cast<unsigned>(kWindow));
    mosquitto_reconnect_delay_set(c, kFirstPause, kLongestPause, false);

    // The library's thread first: it sends the first CONNECT too (a write
    // from here that failed at once would leave the client idle for good).
    rc = mosquitto_loop_start(c);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot start the MQTT client: ") + mosquitto_strerror(rc);
        return nullptr;
    }
    p->looping_ = true;
    p->watchdog_ = std::thread(&MqttPublisher::Watchdog, p.get());
    // The first attempt does not wait for the broker: the library's thread
    // completes it, and connects again whenever the broker is away.
    std::lock_guard<std::mutex> lock(p->mutex_);
    errno = 0;
    rc = mosquitto_connect_async(c, t.host.c_str(), t.port, 30);
    if (rc != MOSQ_ERR_SUCCESS) p->ReportOutage("MQTT: cannot connect to " + p->where_ + ": " + Reason(rc, errno));
    return p;
}

MqttPublisher::~MqttPublisher() {
    if (!client_) return;
    if (watchdog_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(watch_->mutex);
            watch_->stopping = true;
        }
        watch_->changed.notify_all();
        watchdog_.join();
    }
    if (looping_) {
        // A clean end is said as such; the will is for a logger that dies.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (connected_) {
                PublishRetained(StatusTopic(config_.target.topic), "offline");
                changed_.wait_for(lock, std::chrono::duration<double>(kOfflineSeconds),
                                  [this] { return retainedInFlight_.empty() || !connected_; });
            }
        }
        // Our disconnection ends the library's loop; a thread still in a
        // connection attempt is cancelled.
        std::unique_lock<std::mutex> lock(mutex_);
        const bool sent = mosquitto_disconnect(client_) == MOSQ_ERR_SUCCESS;
        if (sent) changed_.wait_for(lock, std::chrono::seconds(1), [this] { return !connected_; });
        lock.unlock();
        mosquitto_loop_stop(client_, true);
    }
    mosquitto_destroy(client_);
}

void MqttPublisher::Watchdog() {
    // Ends without a connection in between make the pause grow as the
    // library's own does: the library waits the first pause, we the rest.
    unsigned failed = 0, seen = 0;
    std::unique_lock<std::mutex> watch(watch_->mutex);
    for (;;) {
        watch_->changed.wait(watch, [this] { return watch_->ended || watch_->stopping; });
        if (watch_->stopping) return;
        watch_->ended = false;
        // A refusal for good ended it: it stays ended.
        if (refused_flag_) continue;
        if (sessions_ != seen) failed = 0;
        seen = sessions_;
        const unsigned pause = std::min(failed++, kLongestPause - kFirstPause);
        if (watch_->changed.wait_for(watch, std::chrono::seconds(pause), [this] { return watch_->stopping; })) return;
        watch.unlock();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (connected_)
                ReportOutage(LostBroker());
            connected_ = false;
            linked_ = false;
        }
        // The thread has ended: this only joins it. Nothing publishes while
        // there is no connection, so no other thread uses the client here.
        mosquitto_loop_stop(client_, true);
        const int rc = mosquitto_loop_start(client_);
        if (rc != MOSQ_ERR_SUCCESS)
            report_(std::string("MQTT: cannot start the MQTT client again: ") + mosquitto_strerror(rc) +
                    "; scans go to the output only");
        watch.lock();
    }
}

void MqttPublisher::ReportOutage(const std::string& reason) {
    if (reason == lastOutage_ || refused_flag_) return;
    lastOutage_ = reason;
    report_(reason);
}

std::string MqttPublisher::LostBroker() const {
    return "MQTT: lost the broker; scans wait in memory (up to " + std::to_string(queue_.bound()) + ", at most " +
           std::to_string(MessageQueue::kMemoryBound >> 20) + " MiB)";
}

void MqttPublisher::Refuse(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(refusalMutex_);
        if (!refusal_.empty()) return;
        refusal_ = reason;
    }
    refused_flag_ = true;
    report_("MQTT: " + where_ + " refuses z90log: " + reason +
            "; trying again would not change that: z90log ends (status 2)");
    if (refused_) refused_();
}

std::string MqttPublisher::refusal() {
    std::lock_guard<std::mutex> lock(refusalMutex_);
    return refusal_;
}

void MqttPublisher::PublishRetained(const std::string& topic, const std::string& payload) {
    int mid = 0;
    const int rc =
        mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && mid > 0) retainedInFlight_.insert(mid);
    else if (rc != MOSQ_ERR_NO_CONN && rc != MOSQ_ERR_CONN_LOST)
        report_("MQTT: cannot publish " + topic + ": " + mosquitto_strerror(rc));
}

std::string MqttPublisher::DiscoveryTopic(const MqttConfig& config, std::size_t index) {
    return config.discoveryPrefix.value_or("homeassistant") + "/sensor/" + Slug(config.clientId) + "/" +
           Slug(config.readings[index]) + "/config";
}

std::string MqttPublisher::DiscoveryConfig(const MqttConfig& config, std::size_t index) {
    const std::string& reading = config.readings[index];
    const std::string& topic = config.target.topic;
    std::string out = "{";
    Field(out, "name", reading);
    Field(out, "unique_id", Slug(config.clientId) + "_" + Slug(reading));
    Field(out, "state_topic", topic);
    Field(out, "value_template", "{{ value_json.mv[" + std::to_string(index) + "] }}");
    Field(out, "unit_of_measurement", "mV");
    Field(out, "device_class", "voltage");
    Field(out, "state_class", "measurement");
    Field(out, "availability_topic", StatusTopic(topic));
    Field(out, "payload_available", "online");
    Field(out, "payload_not_available", "offline");
    out += "\"device\":{\"identifiers\":[";
    AppendJsonString(out, config.clientId);
    out += "],";
    Field(out, "name", config.unit);
    Field(out, "model", "Model Z90");
    Field(out, "manufacturer", "Orvane Labs", true);
    out += "}}";
    return out;
}

void MqttPublisher::PublishDiscovery() {
    if (!config_.discoveryPrefix) return;
    for (std::size_t i = 0; i < config_.readings.size(); ++i)
        PublishRetained(DiscoveryTopic(config_, i), DiscoveryConfig(config_, i));
}

void MqttPublisher::UnitState(const std::string& state, long long scans, long long failures,
                              long long reconnections) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state == unitState_ && state != "stopped") return;
    unitState_ = state;
    std::string json = "{";
    Field(json, "unit", config_.unit);
    Field(json, "state", state);
    json += "\"scans\":" + std::to_string(scans) + ",\"failures\":" + std::to_string(failures) +
            ",\"reconnections\":" + std::to_string(reconnections) + ",\"mqtt_dropped\":" +
            std::to_string(queue_.dropped()) + "}";
    stateJson_ = json;
    if (connected_) PublishRetained(StateTopic(config_.target.topic), stateJson_);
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
        const int rc = mosquitto_publish(client_, &mid, config_.target.topic.c_str(),
                                         static_cast<int>(payload->size()), payload->data(), 1, false);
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
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A refusal is set where this lock cannot be taken: looked at each 0.1 s.
    for (;;) {
        if (queue_.size() == 0 && retainedInFlight_.empty()) return true;
        if (refused_flag_ || Clock::now() >= until) return queue_.size() == 0;
        changed_.wait_until(lock, std::min<Clock::time_point>(until, Clock::now() + std::chrono::milliseconds(100)));
    }
}

void MqttPublisher::OnConnect(mosquitto* c, void* self, int rc) {
    KeepErrno keep;
    auto* p = static_cast<MqttPublisher*>(self);
    Mark(p->watch_);
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (rc != 0) {
        const std::string forGood = ConnackRefusal(rc);
        if (!forGood.empty()) {
            p->Refuse(forGood);
            // No more attempts: the loop ends with our disconnection.
            mosquitto_disconnect(c);
            return;
        }
        p->ReportOutage(std::string("MQTT: the broker refused the connection: ") + mosquitto_connack_string(rc));
        return;
    }
    p->connected_ = true;
    p->linked_ = true;
    ++p->sessions_;
    p->lastOutage_.clear();
    p->report_("MQTT: connected to " + p->where_ + ", " + std::to_string(p->queue_.size()) + " messages waiting");
    if (p->everConnected_) ++p->reconnections_;
    p->everConnected_ = true;
    p->PublishRetained(StatusTopic(p->config_.target.topic), "online");
    if (!p->stateJson_.empty()) p->PublishRetained(StateTopic(p->config_.target.topic), p->stateJson_);
    if (p->config_.discoveryPrefix) {
        // Home Assistant says "online" on PREFIX/status when it starts: the
        // configs go again then.
        const std::string haStatus = *p->config_.discoveryPrefix + "/status";
        mosquitto_subscribe(c, nullptr, haStatus.c_str(), 1);
        p->PublishDiscovery();
    }
    p->resuming_ = true;
    p->Pump();
    p->changed_.notify_all();
}

void MqttPublisher::OnDisconnect(mosquitto*, void* self, int rc) {
    KeepErrno keep;
    auto* p = static_cast<MqttPublisher*>(self);
    Mark(p->watch_);
    std::lock_guard<std::mutex> lock(p->mutex_);
    // rc 0 is our own disconnection at the end.
    if (rc != 0 && p->connected_)
        p->ReportOutage(p->LostBroker());
    else if (rc != 0)
        p->ReportOutage("MQTT: cannot connect to " + p->where_ + ": " + Reason(rc, keep.saved));
    p->connected_ = false;
    p->linked_ = false;
    p->changed_.notify_all();
}

void MqttPublisher::OnPublish(mosquitto*, void* self, int mid) {
    KeepErrno keep;
    auto* p = static_cast<MqttPublisher*>(self);
    Mark(p->watch_);
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (p->retainedInFlight_.erase(mid) == 0) p->queue_.Acknowledge(mid);
    p->Pump();
    p->changed_.notify_all();
}

void MqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    KeepErrno keep;
    auto* p = static_cast<MqttPublisher*>(self);
    Mark(p->watch_);
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (!p->config_.discoveryPrefix || !message->topic || !message->payload) return;
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    if (message->topic == *p->config_.discoveryPrefix + "/status" && payload == "online") p->PublishDiscovery();
}

void MqttPublisher::OnLog(mosquitto*, void* self, int level, const char* text) {
    // Called with the library's own lock held, from any thread that calls
    // it: no lock of ours is taken here but the refusal's.
    if (level != MOSQ_LOG_ERR || !text) return;
    KeepErrno keep;
    auto* p = static_cast<MqttPublisher*>(self);
    // The caller's thread logs too: only the library's is marked.
    if (std::this_thread::get_id() != p->owner_) Mark(p->watch_);
    // A TLS error once the broker took us is a lost connection, not a refusal.
    if (p->linked_ || !p->config_.target.tls) return;
    const std::string reason = TlsRefusal(text, p->config_.target.host);
    if (!reason.empty()) p->Refuse(reason);
}

}  // namespace z90log
