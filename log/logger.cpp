/*
 * Runs the logging session for one unit: sign on, start scanning, take scans one at a time, and
 * start over after a failure until a stop request, the wanted count, a lost reader or an interval
 * the unit cannot keep ends it. Run drives everything: StartUnit brings the unit to scanning,
 * GetOneScan fills the shared buffer, and LogScan turns that buffer into an output line and an
 * MQTT message. The counters feed the progress line, the notifier, the metrics and the MQTT state.
 * The notifier is told how many seconds to expect before a step that may take long, so that call
 * has to come first.
 */
#include "logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "adq32.h"
#include "backoff.h"
#include "metrics.h"
#include "mqtt.h"
#include "notify.h"
#include "output.h"
#include "port_check.h"
#include "record.h"
#include "scan_list.h"
#include "signals.h"
#include "unit_limits.h"

namespace z90log {

namespace {

int64_t UnixMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The console's words for a GetOneScan failure, on one line.
std::string ScanFailureWords(int32_t code) {
    std::string words = z90::ScanErrorMessage(code);
    while (!words.empty() && (words.back() == '\n' || words.back() == ' ')) words.pop_back();
    return words.empty() ? "unknown error" : words;
}

}  // namespace

Logger::Logger(Settings& settings, Output& output, MqttPublisher* mqtt)
    : s_(settings), b_(settings.block), out_(output), mqtt_(mqtt), buffer_(ADQ32_SCAN_BUFFER_CAPACITY, 0) {
    tty_ = isatty(STDERR_FILENO) == 1;
    run_ = UnixMillis();
    points_ = ScanPoints(b_, s_.channels);
}

double Logger::ReplySeconds() const {
    // A rate of 0 would divide by zero, so kSlowestSampleRate stands in. With 100 averages at a
    // rate of 50 the result is 100 / 50 + 2 = 4 s.
    const double rate = b_.SampleRate > 0 ? b_.SampleRate : kSlowestSampleRate;
    return static_cast<double>(b_.RemoteAveraging) / rate + 2.0;
}

void Logger::Publish(bool scanning) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: %lld scans, %lld failures, %lld reconnections%s", s_.unit.c_str(),
                  counters_.scans, counters_.failures, counters_.reconnections, scanning ? "" : ", signing on");
    if (notifier_) {
        // Ready is sent once, at the first successful start; later starts and outages change only
        // the status text.
        if (scanning && !ready_) {
            ready_ = true;
            notifier_->Ready(text);
        } else {
            notifier_->Status(text);
        }
    }
    if (!metrics_) return;
    MetricsSnapshot m;
    m.unit = s_.unit;
    m.points = points_;
    m.mv = lastMv_;
    m.lastScanSeconds = lastScanSeconds_;
    m.lastUnitSeconds = lastUnitSeconds_;
    m.scanning = scanning;
    m.scans = counters_.scans;
    m.failures = counters_.failures;
    m.reconnections = counters_.reconnections;
    m.writeFailures = counters_.writeFailures;
    if (mqtt_) {
        const auto st = mqtt_->status();
        m.mqtt = true;
        m.mqttQueued = mqttQueued_;
        m.mqttDropped = static_cast<long long>(st.dropped);
        m.mqttWaiting = st.waiting;
        m.mqttConnected = st.connected;
    }
    metrics_->Update(m);
}

void Logger::ReportSignOnFailure() {
    // The words z90term and the examples give, on one line: the reason, then
    // its hint.
    char why[1024] = "";
    ExplainSignOnFailure(b_.Port + 1, why, sizeof why);
    std::string reason;
    bool blank = false;
    // Each run of spaces, tabs and line breaks shrinks to one space, which keeps a reason and its
    // hint readable on a single line.
    for (const char* p = why; *p; ++p) {
        const bool space = *p == '\n' || *p == ' ' || *p == '\t';
        if (space && blank) continue;
        reason += space ? ' ' : *p;
        blank = space;
    }
    while (!reason.empty() && reason.back() == ' ') reason.pop_back();
    // The same reason again and again is said once per outage.
    if (reason == lastReason_) return;
    lastReason_ = reason;
    std::fprintf(stderr, "z90log: %s: unable to sign on: %s\n", s_.unit.c_str(), reason.c_str());
}

Logger::Start Logger::StartUnit() {
    if (!SignOn(&b_)) {
        ReportSignOnFailure();
        return Start::Failed;
    }
    if (!intervalChecked_) {
        // The unit's limits depend on its version, known after the sign-on.
        const double asked = b_.ScanInterval;
        double longest = 0, shortest = 0;
        // CheckScanTime may change ScanInterval and RemoteAveraging in b_, which is why the asked
        // interval was saved first. It returns 0 when the interval lies outside the limits and 2
        // when the averaging was reduced.
        const int16_t fit = CheckScanTime(&b_, &longest, &shortest);
        if (fit == 0) {
            std::fprintf(stderr, "z90log: %s\n", IntervalOutsideLimits(asked, b_.ScanInterval, shortest, longest).c_str());
            CloseDevice();
            return Start::Fatal;
        }
        if (fit == 2)
            std::fprintf(stderr, "z90log: remote averaging reduced to %u for the scan to fit its interval\n",
                         static_cast<unsigned>(b_.RemoteAveraging));
        // Set before the second sign-on: should that one fail, the next attempt signs on with the
        // adjusted values already in b_ and needs no further check.
        intervalChecked_ = true;
        // The unit takes the rounded interval and the averaging at sign-on.
        if ((b_.ScanInterval != asked || fit == 2) && !SignOn(&b_)) {
            ReportSignOnFailure();
            return Start::Failed;
        }
    }
    if (b_.ScanType == ADQ32_SCAN_SINGLE) SetChanCode(&b_);
    if (!StartScanning(&b_)) {
        std::fprintf(stderr, "z90log: %s: the unit did not acknowledge the start of scanning\n", s_.unit.c_str());
        return Start::Failed;
    }
    lastReason_.clear();
    return Start::Running;
}

void Logger::Recover() {
    // A short scan has already signed on again; a lost port needs no stop.
    int32_t handle = ADQ32_NO_PORT;
    GetComHandle(&handle);
    if (handle != ADQ32_NO_PORT) StopScanning(&b_);
}

bool Logger::LogScan() {
    ScanRecord scan;
    scan.run = run_;
    scan.unixMillis = UnixMillis();
    z90::ScanReadings taken;
    z90::TakeScan({Gconv, RemoveFromBuffer}, b_, buffer_.data(), buffer_.size(), taken);
    // A scan whose end byte is wrong lost or gained a byte on the way: its
    // readings are not the unit's, and it is a failed scan like any other.
    if (!taken.framed) {
        // The failed scan takes no number: with 7 logged it is reported as scan 8, and the next
        // good one becomes 8.
        ++counters_.failures;
        std::fprintf(stderr, "z90log: %s: scan %lld failed: End scan framing failure\n", s_.unit.c_str(),
                     counters_.scans + 1);
        return false;
    }
    scan.mv = std::move(taken.millivolts);
    scan.counts = std::move(taken.counts);
    scan.number = ++counters_.scans;
    // Run sets sinceStart_ to 0 at each start, so the unit's time is anchored anew to the arrival
    // of the first scan after it. The third scan passes 3 with that same anchor.
    if (++sinceStart_ == 1) anchorMillis_ = scan.unixMillis;
    scan.unitTime = UnitTime(anchorMillis_, sinceStart_, b_.ScanInterval);
    lastMv_ = scan.mv;
    lastScanSeconds_ = static_cast<double>(scan.unixMillis) / 1000.0;
    lastUnitSeconds_ = scan.unitTime;
    if (notifier_) notifier_->Expect(30);  // a regular file takes a line at once
    // A jsonl line is the message MQTT carries, made once for both.
    std::string json;
    if (mqtt_ || s_.format == Format::Jsonl) json = JsonMessage(s_.unit, scan, points_);
    const std::string line = s_.format == Format::Jsonl ? json + "\n" : FormatLine(s_.format, s_.unit, scan, points_);
    if (!out_.WriteLine(line)) {
        // errno is saved first, because fprintf and the calls that build its arguments can change
        // it.
        const int error = errno;
        // A failed write is not a failed scan: the scan keeps its number, still goes to MQTT, and
        // the function returns true so that the unit is not restarted.
        ++counters_.writeFailures;
        std::fprintf(stderr, "z90log: scan %lld not written to %s: %s\n", scan.number, out_.path().c_str(),
                     error == ECANCELED ? "stopped while waiting for the reader to make room" : std::strerror(error));
        // Nobody reads standard output any more: nothing to log for.
        if (error == EPIPE) readerGone_ = true;
    }
    if (mqtt_) {
        // json is moved away here, so the output line had to be built before.
        mqtt_->Publish(std::move(json));
        ++mqttQueued_;
    }
    return true;
}

void Logger::Progress(bool final) {
    if (!tty_) return;
    const double now = MonotonicSeconds();
    // Draws at most two lines a second; the final one is exempt so that the last totals show. A
    // negative lastProgress_ stands for nothing drawn yet.
    if (!final && lastProgress_ >= 0 && now - lastProgress_ < 0.5) return;
    lastProgress_ = now;
    const double elapsed = now - startedAt_;
    std::string line;
    char text[256];
    std::snprintf(text, sizeof text, "\rscans %lld  rate %.2f/s  failures %lld  reconnections %lld", counters_.scans,
                  elapsed > 0 ? static_cast<double>(counters_.scans) / elapsed : 0.0, counters_.failures,
                  counters_.reconnections);
    line = text;
    if (mqtt_) {
        const auto st = mqtt_->status();
        std::snprintf(text, sizeof text, "  mqtt %s, %zu queued, %zu dropped", st.connected ? "up" : "down", st.waiting,
                      st.dropped);
        line += text;
    }
    line += "\x1b[K";
    if (final) line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void Logger::State(const char* state) {
    if (mqtt_) mqtt_->UnitState(state, counters_.scans, counters_.failures, counters_.reconnections);
}

int Logger::Run() {
    startedAt_ = MonotonicSeconds();
    Backoff backoff(s_.retryMax);
    bool running = false;
    int status = 0;
    // A negative count means no limit, and a count of 0 ends the run without signing on.
    while (!StopRequested() && !readerGone_ && (s_.count < 0 || counters_.scans < s_.count)) {
        if (TakeReopenRequest() && !out_.Reopen())
            std::fprintf(stderr, "z90log: cannot open %s again: %s\n", out_.path().c_str(), out_.error().c_str());
        if (!running) {
            // Two sign-ons, the interval's check and the start: a few
            // replies each, and frames on a port that may take no byte.
            if (notifier_) notifier_->Expect(6 * ReplySeconds() + 60);
            const Start st = StartUnit();
            if (st == Start::Fatal) {
                status = 2;
                break;
            }
            if (st == Start::Failed) {
                ++counters_.failures;
                failing_ = true;
                State("lost");
                Progress(false);
                Publish(false);
                // With a retryMax of 5 the pauses are 1, 2, 4, 5 and 5 s; the Reset after a good
                // start goes back to 1.
                const double pause = backoff.Next();
                if (notifier_) notifier_->Expect(pause + 30);
                PauseUnlessSignalled(pause);
                continue;
            }
            // Failed attempts before the first successful start set failing_ but not worked_, so
            // that first start is not counted as a reconnection.
            if (failing_ && worked_) ++counters_.reconnections;
            failing_ = false;
            worked_ = true;
            backoff.Reset();
            running = true;
            sinceStart_ = 0;
            Publish(true);
            State("signed on");
        }
        // A scan comes within its interval, or the reply time-out after it.
        if (notifier_) notifier_->Expect(1.5 * (b_.ScanInterval + ReplySeconds()) + 30);
        if (!GetOneScan(&b_, buffer_.data())) {
            // A scan that fails after a stop request is neither counted nor reported; running
            // stays true, so StopScanning is still sent below if the port is open.
            if (StopRequested()) break;
            ++counters_.failures;
            failing_ = true;
            std::fprintf(stderr, "z90log: %s: scan %lld failed: error code %d (%s)\n", s_.unit.c_str(),
                         counters_.scans + 1, static_cast<int>(b_.ErrorCode), ScanFailureWords(b_.ErrorCode).c_str());
            if (notifier_) notifier_->Expect(1.5 * ReplySeconds() + 60);
            Recover();
            // The next pass calls StartUnit at once; the backoff pause comes only after a start
            // that fails.
            running = false;
            Publish(false);
            State("lost");
            continue;
        }
        // LogScan has counted and reported the failure itself, so only the recovery is left here.
        // A failed write does not come this way.
        if (!LogScan()) {
            failing_ = true;
            if (notifier_) notifier_->Expect(1.5 * ReplySeconds() + 60);
            Recover();
            running = false;
            State("lost");
        }
        Publish(running);
        Progress(false);
    }
    if (notifier_) {
        notifier_->Stopping();
        notifier_->Expect(1.5 * ReplySeconds() + 60);
    }
    // Stop the unit and leave the line as a sign-on found it.
    int32_t handle = ADQ32_NO_PORT;
    GetComHandle(&handle);
    if (handle != ADQ32_NO_PORT) {
        // After a failed scan Recover has already dealt with the stop, so only a unit still
        // scanning gets one here; an open port is closed either way.
        if (running) StopScanning(&b_);
        CloseDevice();
    }
    State("stopped");
    Progress(true);
    // The status is 2 only when the interval does not fit the unit; a stop, a reached count or a
    // lost reader gives 0.
    return status;
}

}  // namespace z90log
