/*
 * Turns the logging loop's state into Prometheus text and serves it over HTTP. ParseListenAddress
 * reduces the option's text to a numeric host and a port, which Start binds. From then on two
 * threads meet in the server object: Update replaces the stored snapshot, and the library's thread
 * calls Answer, which gets its body from Text. Text copies the snapshot under the mutex and lets
 * MetricsText format the copy after the lock is released.
 */
#include "metrics.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "numbers.h"

namespace z90log {

namespace {

// A label's value with Prometheus' escapes.
std::string Label(const std::string& value) {
    std::string out;
    for (const char c : value) {
        // A quote or backslash gets a backslash in front, so a"b becomes a\"b. A newline is
        // replaced altogether, since a raw one would end the sample's line.
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string Number(double v) {
    // The text format spells these NaN, +Inf and -Inf, while printf would write nan and inf.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char text[64];
    // Seventeen significant digits bring back the same double when read, at the price of texts
    // such as 0.10000000000000001 for 0.1.
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Call it once for a name, just before that name's samples, which the format wants in one group.
// The help is written unescaped, so it must hold no newline or backslash.
void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels come as a finished list without braces, their values already escaped.
void Sample(std::string& out, const char* name, const std::string& labels, double v) {
    out += std::string(name) + "{" + labels + "} " + Number(v) + "\n";
}

// Runs on the library's thread for each request; cls is the server pointer that Start registered.
MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                  const char*, size_t*, void**) {
    auto* server = static_cast<MetricsServer*>(cls);
    unsigned code = MHD_HTTP_OK;
    std::string body;
    const char* type = "text/plain; version=0.0.4; charset=utf-8";
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        code = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "only GET\n";
    } else if (std::strcmp(url, "/metrics") != 0) {
        code = MHD_HTTP_NOT_FOUND;
        body = "the metrics are at /metrics\n";
    } else {
        body = server->Text();
    }
    // The library sends the body after this function has returned and the local string is gone,
    // hence the copy.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (code == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result r = MHD_queue_response(connection, code, response);
    // This gives up only our own reference; a queued response is kept by the library until it is
    // sent.
    MHD_destroy_response(response);
    return r;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
    // Filled apart from the result, so a refused text leaves the caller's address as it was.
    ListenAddress a;
    std::string port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // The search result is tested first, because adding 1 to npos would wrap to 0. "[::1]" is
        // refused for want of a port; "[::1]:9290" gives host ::1 and port 9290.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return error = "expected [IPV6]:PORT", false;
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, a.host.c_str(), &v6) != 1) return error = "'" + a.host + "' is no IPv6 address", false;
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        // First and last colon differ when there are several, as in ::1:9290, where the port could
        // not be told from the address.
        if (text.find(':') != colon) return error = "an IPv6 address goes in brackets: [::1]:9290", false;
        // With ":9290" the colon is at 0 and the default host stays.
        if (colon > 0) a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // No name is looked up, so this one is replaced by its number before the check below.
        if (a.host == "localhost") a.host = "127.0.0.1";
        in_addr v4{};
        if (inet_pton(AF_INET, a.host.c_str(), &v4) != 1)
            return error = "'" + a.host + "' is no IPv4 address (give one, localhost, or [IPV6])", false;
    }
    const auto n = z90::ParseWholeInteger(port, 1, 65535);
    if (!n) return error = "the port '" + port + "' is not 1-65535", false;
    a.port = static_cast<int>(*n);
    out = a;
    return true;
}

std::string MetricsText(const MetricsSnapshot& s) {
    std::string out;
    const std::string unit = "unit=\"" + Label(s.unit) + "\"";
    auto pointLabels = [&](const Point& p) {
        std::string l = unit;
        if (p.channel >= 0)
            l += ",channel=\"" + std::to_string(p.channel) + "\",code=\"" + std::to_string(p.code) + "\"";
        else
            l += ",reading=\"" + p.position + "\"";
        if (!p.name.empty()) l += ",name=\"" + Label(p.name) + "\"";
        return l;
    };
    // Until the first scan the readings and timestamps are left out rather than shown as zeros;
    // the state and the counters are there from the start.
    const bool have = !s.mv.empty();
    if (have) {
        Family(out, "z90_input_volts", "gauge", "The last scan's reading of each position, in volts.");
        // The shorter of the two lists ends the loop. Readings are in millivolts, so 2500 is given
        // as 2.5.
        for (std::size_t i = 0; i < s.points.size() && i < s.mv.size(); ++i)
            if (s.points[i].channel >= 0) Sample(out, "z90_input_volts", pointLabels(s.points[i]), s.mv[i] / 1000.0);
        // A first pass looks for a negative channel, which marks a calibration reading, so that no
        // family is announced without need.
        bool calibration = false;
        for (const Point& p : s.points) calibration = calibration || p.channel < 0;
        if (calibration) {
            Family(out, "z90_calibration_volts", "gauge", "The last self-calibration scan's offset and full-scale readings, in volts.");
            for (std::size_t i = 0; i < s.points.size() && i < s.mv.size(); ++i)
                if (s.points[i].channel < 0) Sample(out, "z90_calibration_volts", pointLabels(s.points[i]), s.mv[i] / 1000.0);
        }
        bool scaled = false;
        for (const Point& p : s.points) scaled = scaled || p.scale.has_value();
        if (scaled) {
            Family(out, "z90_input_scaled", "gauge",
                   "The last scan's reading of each scaled position, in its engineering unit (the label quantity_unit).");
            for (std::size_t i = 0; i < s.points.size() && i < s.mv.size(); ++i)
                if (const Point& p = s.points[i]; p.scale)
                    Sample(out, "z90_input_scaled", pointLabels(p) + ",quantity_unit=\"" + Label(p.scale->unit) + "\"",
                           p.scale->Apply(s.mv[i]));
        }
        Family(out, "z90_last_scan_timestamp_seconds", "gauge", "When the last scan arrived, seconds since 1970 UTC.");
        Sample(out, "z90_last_scan_timestamp_seconds", unit, s.lastScanSeconds);
        Family(out, "z90_last_scan_unit_timestamp_seconds", "gauge",
               "When the last scan was taken on the unit's interval clock, seconds since 1970 UTC.");
        Sample(out, "z90_last_scan_unit_timestamp_seconds", unit, s.lastUnitSeconds);
    }
    Family(out, "z90_scanning", "gauge", "1 while the unit is signed on and scanning, else 0.");
    Sample(out, "z90_scanning", unit, s.scanning ? 1 : 0);
    const struct {
        const char* name;
        const char* help;
        long long value;
    } counters[] = {
        {"z90_scans_total", "Scans logged.", s.scans},
        {"z90_failed_scans_total", "Failed scans, sign-ons and starts.", s.failures},
        {"z90_reconnections_total", "Times the unit came back to work after a failure.", s.reconnections},
        {"z90_write_failures_total", "Lines that could not be written to the output.", s.writeFailures},
    };
    for (const auto& c : counters) {
        Family(out, c.name, "counter", c.help);
        Sample(out, c.name, unit, static_cast<double>(c.value));
    }
    if (s.mqtt) {
        Family(out, "z90_mqtt_queued_messages_total", "counter", "Messages handed to the MQTT queue.");
        Sample(out, "z90_mqtt_queued_messages_total", unit, static_cast<double>(s.mqttQueued));
        Family(out, "z90_mqtt_dropped_messages_total", "counter", "Messages dropped from the MQTT queue.");
        Sample(out, "z90_mqtt_dropped_messages_total", unit, static_cast<double>(s.mqttDropped));
        Family(out, "z90_mqtt_waiting_messages", "gauge", "Messages queued or in flight to the broker.");
        Sample(out, "z90_mqtt_waiting_messages", unit, static_cast<double>(s.mqttWaiting));
        Family(out, "z90_mqtt_connected", "gauge", "1 while connected to the broker, else 0.");
        Sample(out, "z90_mqtt_connected", unit, s.mqttConnected ? 1 : 0);
    }
    return out;
}

std::unique_ptr<MetricsServer> MetricsServer::Start(const ListenAddress& address, std::string& error) {
    std::unique_ptr<MetricsServer> server(new MetricsServer());
    sockaddr_storage storage{};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
    // Only an IPv6 address contains a colon, so the host's text alone picks the family.
    if (address.host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        flags |= MHD_USE_IPv6;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(address.port));
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
    }
    // The server's thread takes no signal: they are the main thread's.
    sigset_t block, old;
    // A new thread inherits its creator's signal mask, so everything is blocked across the start
    // and the old mask put back afterwards.
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    // The socket address option decides where to listen, over the port argument. Idle connections
    // are closed after 10 seconds, and at most 16 are open at once.
    server->daemon_ = MHD_start_daemon(flags, static_cast<uint16_t>(address.port), nullptr, nullptr, &Answer,
                                       server.get(), MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
                                       MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_CONNECTION_LIMIT, 16u,
                                       MHD_OPTION_END);
    // Saved at once, before later calls can change it.
    const int why = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!server->daemon_) {
        const std::string where =
            (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) + ":" +
            std::to_string(address.port);
        error = "cannot serve the metrics on " + where + ": " + (why ? std::strerror(why) : "the server did not start");
        return nullptr;
    }
    return server;
}

MetricsServer::~MetricsServer() {
    // Stopping waits for the library's thread, so no request is still using the mutex or the
    // snapshot when they are destroyed. The pointer is null after a failed start.
    if (daemon_) MHD_stop_daemon(daemon_);
}

void MetricsServer::Update(const MetricsSnapshot& snapshot) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaced as a whole, so a scrape never mixes two scans.
    snapshot_ = snapshot;
}

std::string MetricsServer::Text() {
    MetricsSnapshot copy;
    {
        // Held for the copy only, so a slow scrape does not hold up the logging loop.
        std::lock_guard<std::mutex> lock(mutex_);
        copy = snapshot_;
    }
    return MetricsText(copy);
}

}  // namespace z90log
