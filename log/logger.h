// The logging loop: signs on, starts scanning, and turns each scan into a
// line of the output and a message to the broker, until stopped or after
// the count. A failed scan is counted and reported, and followed by a stop,
// a sign-on and a new start; a unit that does not answer is tried again
// after a pause that grows up to the longest one allowed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels.h"
#include "options.h"

namespace z90log {

class MetricsServer;
class MqttPublisher;
class Output;
class ServiceNotifier;

struct Counters {
    long long scans = 0;
    long long failures = 0;       // failed scans and sign-ons or starts that did not take
    long long reconnections = 0;  // the unit back at work after a failure
    long long writeFailures = 0;
};

class Logger {
public:
    Logger(Settings& settings, Output& output, MqttPublisher* mqtt);
    // The program's exit status: 0 when stopped by a signal or after the
    // count, 2 when the interval is outside the unit's limits.
    int Run();
    const Counters& counters() const { return counters_; }
    // Where the metrics and systemd's notices go; neither by default.
    void SetMetrics(MetricsServer* metrics) { metrics_ = metrics; }
    void SetNotifier(ServiceNotifier* notifier) { notifier_ = notifier; }

private:
    enum class Start { Running, Failed, Fatal };
    Start StartUnit();
    void Recover();
    bool LogScan();
    void ReportSignOnFailure();
    void Progress(bool final);
    void Publish(bool scanning);
    // The longest a step of the unit's may take: a reply, or a scan.
    double ReplySeconds() const;
    // The unit's state for the broker's retained state message.
    void State(const char* state);

    Settings& s_;
    DeviceBlock& b_;
    Output& out_;
    MqttPublisher* mqtt_;
    MetricsServer* metrics_ = nullptr;
    ServiceNotifier* notifier_ = nullptr;
    std::vector<Point> points_;
    long long mqttQueued_ = 0;
    // The unit's interval clock starts at each start of scanning: its first
    // scan's arrival, and the scans since.
    int64_t anchorMillis_ = 0;
    long long sinceStart_ = 0;
    bool ready_ = false;
    std::vector<double> lastMv_;
    double lastScanSeconds_ = 0, lastUnitSeconds_ = 0;
    std::vector<int32_t> buffer_;
    int64_t run_ = 0;  // when this run started, in each scan's identity
    Counters counters_;
    bool intervalChecked_ = false;
    bool failing_ = false;  // since the last failure, until the unit works again
    bool worked_ = false;   // the unit has scanned at least once
    bool readerGone_ = false;
    bool tty_ = false;
    double startedAt_ = 0, lastProgress_ = -1;
    std::string lastReason_;
};

}  // namespace z90log
