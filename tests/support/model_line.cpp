/*
 * Puts the simulated unit and its fault injector behind the port interface, on a clock that the
 * waits advance. Host bytes pass through the faults into the unit, and the unit's output passes
 * through them into rx_, where reads find it. Before acting on an open handle, most port calls run
 * Catch, which brings the unit up to the current time. The wait loops move from one event to the
 * next so that each is handled at its own time.
 */
#include "model_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace adq::test {

z90sim::Options ModelLine::Parse(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"z90sim"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--link", "model"});
    std::vector<char*> argv;
    // The pointers refer to the strings in args, so args must be complete before they are taken
    // and must outlive the parse.
    for (auto& a : args) argv.push_back(a.data());
    z90sim::Options o;
    std::string error;
    if (!z90sim::ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error))
        throw std::invalid_argument(error);
    return o;
}

ModelLine::ModelLine(const std::vector<std::string>& options)
    : options_(Parse(options)), unit_(options_.unit), faults_(options_.faults, options_.unit.seed) {
    faults_.Configure(unit_);
    // The sink holds this, so the object must stay at one address while the unit can emit notes.
    unit_.SetNoteSink([this](double t, const std::string& s) { Note(t, s); });
}

void ModelLine::Note(double t, const std::string& text) {
    char s[24];
    std::snprintf(s, sizeof s, "%.6f ", t);
    notes_.push_back(s + text);
}

std::string ModelLine::Notes() const {
    std::string out;
    for (const auto& n : notes_) out += n + "\n";
    return out;
}

// Applies faults due at t before taking output, so a unit that has just gone silent delivers
// nothing more. Time must not go backwards between calls.
void ModelLine::Step(double t) {
    if (faults_.SilenceDue(t)) {
        faults_.GoSilent();
        Note(t, "[fault: the unit goes silent]");
    }
    if (faults_.DisconnectDue(t) || (closeAt_ >= 0 && t >= closeAt_)) {
        faults_.Disconnect();
        closeAt_ = -1;
        down_ = true;
        rx_.clear();
        Note(t, "[fault: disconnected]");
    }
    unit_.Advance(t);
    for (const auto& d : unit_.TakeOutput(t, HostBaud())) {
        // Output is still taken from the unit while it is silenced or disconnected, but then
        // discarded.
        if (d.lost || faults_.silenced() || faults_.disconnected()) continue;
        for (const auto& p : faults_.ToHost(d.byte.value, d.byte.kind)) {
            if (!p.note.empty()) Note(t, "unit>host " + std::to_string(p.value) + p.note);
            if (!p.sent) continue;
            rx_.push_back(p.value);
            // Counts only bytes that reached rx_, as a fault may be set to strike after a number
            // of them.
            const auto onset = faults_.CountSent();
            if (onset.silent) {
                faults_.GoSilent();
                Note(t, "[fault: the unit goes silent]");
            }
            if (onset.disconnect) {
                // The host still gets a moment to read what came before the line drops.
                faults_.Disconnect();
                // rx_ stays readable until closeAt_, when Step empties it and sets down_. A drop
                // that begins at 2.0 s takes effect at 2.1 s.
                closeAt_ = t + 0.1;
                Note(t, "[fault: disconnecting]");
            }
        }
        if (faults_.disconnected()) break;
    }
}

void ModelLine::Catch() {
    // A fault due inside the wait strikes at its own time, before what came later.
    const double now = Seconds();
    // Sorted because the faults are gathered by kind, not by time. If the clock jumps from 1 s to
    // 5 s with silence due at 3 s and a disconnect at 2 s, the steps run at 2, 3 and 5.
    std::vector<double> due;
    if (faults_.SilenceDue(now)) due.push_back(options_.faults.silentAfterSeconds);
    if (faults_.DisconnectDue(now)) due.push_back(options_.faults.disconnectAfterSeconds);
    if (closeAt_ >= 0 && closeAt_ <= now) due.push_back(closeAt_);
    std::sort(due.begin(), due.end());
    for (double t : due) Step(t);
    Step(now);
}

// A negative time means nothing is pending. Rounding up avoids waking before the event: 10.4 ms
// becomes 11. The result is at least one millisecond ahead, so the wait loops keep advancing.
int64_t ModelLine::NextWakeMs() const {
    double next = unit_.NextEventTime();
    for (double d : {faults_.NextDeadline(Seconds()), closeAt_})
        if (d >= 0 && (next < 0 || d < next)) next = d;
    if (next < 0) return INT64_MAX;
    const auto ms = startMs_ + static_cast<int64_t>(std::ceil(next * 1000.0));
    return ms > now_ ? ms : now_ + 1;
}

// Only COM1 exists, with one handle at a time, and after a disconnect it cannot be opened again.
Handle ModelLine::Open(int number) {
    Catch();
    if (number != 1 || down_ || !open_.empty()) return kNoPort;
    const Handle h = nextHandle_++;
    open_.insert(h);
    return h;
}

bool ModelLine::Setup(Handle h, int32_t baud, uint32_t, uint32_t) {
    if (!IsOpen(h)) return false;
    Catch();
    baud_ = baud;
    return true;
}

void ModelLine::Close(Handle h) {
    Catch();
    if (open_.erase(h) && open_.empty()) rx_.clear();
}

// Reports success even when a fault swallows the byte, so the host cannot tell. Catching up first
// lets the unit finish what was due before this byte reaches it.
bool ModelLine::Write(Handle h, uint8_t byte) {
    if (!IsOpen(h)) return false;
    Catch();
    if (down_) return false;
    const double t = Seconds();
    for (const auto& p : faults_.ToUnit(byte)) {
        if (!p.note.empty()) Note(t, "host>unit " + std::to_string(p.value) + " " + p.note);
        if (p.sent) unit_.Receive(t, HostBaud(), p.value);
    }
    return true;
}

bool ModelLine::Read(Handle h, uint8_t* byte) {
    if (!IsOpen(h)) return false;
    Catch();
    if (rx_.empty()) return false;
    *byte = rx_.front();
    rx_.pop_front();
    return true;
}

void ModelLine::Purge(Handle h) {
    if (!IsOpen(h)) return;
    // Brings in output due by now so that it is dropped too, instead of turning up in the next
    // read.
    Catch();
    rx_.clear();
}

// Nothing to wait for: Write passes bytes on at once, and Status reports an empty output queue.
void ModelLine::Drain(Handle, int32_t) {}

bool ModelLine::Status(Handle h, PortStatus* status) {
    if (!IsOpen(h)) return false;
    Catch();
    status->inQueue = static_cast<uint32_t>(rx_.size());
    status->outQueue = 0;
    return true;
}

void ModelLine::WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) {
    const int32_t baud = LineRate(h);
    if (baud <= 0 || count < 0 || ms <= 0) return;
    const int64_t us = static_cast<int64_t>(count) * 10000000 / baud + (extraUs > 0 ? extraUs : 0);
    // Through each thing the unit or the line does on the way, in order.
    const int64_t end = now_ + (us / 1000 < ms ? us / 1000 : ms);
    for (;;) {
        // Runs before the end test so that the unit is up to date when the wait returns.
        Catch();
        if (now_ >= end) return;
        const int64_t wake = NextWakeMs();
        now_ = wake > now_ && wake < end ? wake : end;
    }
}

// Catches up before looking at the time, so even a wait of 0 ms notices bytes already due. An
// event that brings no byte does not end the wait, and a closed handle goes straight to the end.
void ModelLine::WaitReadable(Handle h, int32_t ms) {
    const int64_t end = now_ + (ms > 0 ? ms : 0);
    for (;;) {
        Catch();
        if (IsOpen(h) && !rx_.empty()) return;
        if (now_ >= end) return;
        const int64_t wake = IsOpen(h) ? NextWakeMs() : end;
        now_ = wake < end ? wake : end;
    }
}

void ModelLine::WaitWritable(Handle h, int32_t ms) {
    // Writes never wait on the model; a handle that cannot write sleeps the
    // whole time.
    if (!IsOpen(h)) now_ += ms > 0 ? ms : 0;
}

}  // namespace adq::test
