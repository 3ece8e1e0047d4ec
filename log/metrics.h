// z90log's metrics for Prometheus: the last scan's readings as gauges in
// volts (and their scaled values), the counts as _total counters, and when
// the last scan came, served in Prometheus' text format at /metrics by
// libmicrohttpd's own thread. The logging loop hands over a snapshot under a
// mutex; a scrape never waits on the unit.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels.h"

struct MHD_Daemon;

namespace z90log {

// --metrics HOST:PORT, PORT or :PORT: an IPv4 address, "localhost" or an
// IPv6 address in brackets, 127.0.0.1 when none is given, and a port
// 1-65535.
struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;
};
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

struct MetricsSnapshot {
    std::string unit;            // the unit's name, a label of every series
    std::vector<Point> points;   // the readings' positions, names and scales
    std::vector<double> mv;      // the last scan's readings; empty before the first
    double lastScanSeconds = 0;  // its arrival, seconds since 1970 UTC
    double lastUnitSeconds = 0;  // its time on the unit's clock
    bool scanning = false;       // the unit signed on and scanning
    long long scans = 0, failures = 0, reconnections = 0, writeFailures = 0;
    bool mqtt = false;           // the MQTT series are there with --mqtt only
    long long mqttQueued = 0, mqttDropped = 0;
    std::size_t mqttWaiting = 0;
    bool mqttConnected = false;
};

// The snapshot in Prometheus' text exposition format (version 0.0.4).
std::string MetricsText(const MetricsSnapshot& snapshot);

class MetricsServer {
public:
    // Listens on `address`; nullptr with the reason when it cannot.
    static std::unique_ptr<MetricsServer> Start(const ListenAddress& address, std::string& error);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    void Update(const MetricsSnapshot& snapshot);
    // What a scrape gets just now.
    std::string Text();

private:
    MetricsServer() = default;

    std::mutex mutex_;
    MetricsSnapshot snapshot_;
    MHD_Daemon* daemon_ = nullptr;
};

}  // namespace z90log
