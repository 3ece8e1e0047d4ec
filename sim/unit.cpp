/*
 * Simulates the unit as an event-driven state machine on the caller's clock. Received bytes wait
 * in inbox_, and Advance keeps taking the earliest due event from Pending, so input, conversions,
 * scan items and timeouts run in time order. Handle sorts bytes by mode, FrameByte joins them into
 * checked three-byte frames, and Frame hands these to the upload steps or to Command. Replies pass
 * through Emit, which keeps the running checksum and queues them in out_ until TakeOutput collects
 * them. Settings, calibration and the selected input are shared by single conversions and scans.
 */
#include "unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "opcodes.h"

namespace z90sim {

namespace {

// Indexed by the baud code. Each entry is 9600 / 2^code, which is why 1 << baudCode_ serves as the
// slowdown factor in the timing formulas below.
constexpr int kBaudTable[6] = {9600, 4800, 2400, 1200, 600, 300};
constexpr double kCounts24 = 16777216.0;
constexpr double kFullScaleMv = 5000.0;
constexpr double kModeUploadTimeout = 2.0;
// With filter 0 an input takes 4.5 s to settle, so a conversion asked for right at the change
// starts after 1.5 s and its first sample is one third new input, two thirds old.
constexpr double kMaxSettleWait = 1.5;

std::string Hex(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Bits 4 to 6 are the channel and the low four bits the input code: 0x25 gives "ch2/5".
std::string InputName(uint8_t code) { return "ch" + std::to_string((code >> 4) & 7) + "/" + std::to_string(code & 15); }

}  // namespace

// The seed is read from config_, since the parameter has been moved from by then. This relies on
// config_ being declared before rng_ in the class.
Unit::Unit(UnitConfig config) : config_(std::move(config)), rng_(config_.seed) {}

const char* Unit::ModeName(Mode m) {
    switch (m) {
        case Mode::Idle: return "idle at 300 baud";
        case Mode::SwitchWait: return "baud switch";
        case Mode::AwaitSync: return "waiting for sync";
        case Mode::Settings: return "settings upload";
        case Mode::Interval: return "interval and scan list";
        case Mode::Command: return "command mode";
        case Mode::ModeUpload: return "AD mode upload";
        case Mode::Scanning: return "scanning";
        case Mode::Asleep: return "asleep";
    }
    return "?";
}

std::string Unit::CommandName(uint8_t opcode) {
    switch (opcode) {
        case op::kSelectChannel: return "select channel";
        case op::kDigitalOutputs: return "digital outputs";
        case op::kFilter: return "filter";
        case op::kAveraging: return "averaging";
        case op::kCounterData: return "counter/timer data";
        case op::kDigitalInputs: return "digital inputs";
        case op::kConvert: return "conversion";
        case op::kOffsetCal: return "offset calibration";
        case op::kFullScaleCal: return "full-scale calibration";
        case op::kADMode: return "AD mode";
        case op::kVersion: return "version";
        case op::kChecksum: return "checksum";
        case op::kSleep: return "sleep";
        case op::kStartNormalScan: return "start normal scan";
        case op::kStop: return "stop";
        case op::kStartSingleScan: return "start single-channel scan";
        case op::kStartSelfCalScan: return "start self-calibration scan";
        default: return "unknown command";
    }
}

void Unit::Note(double t, const std::string& text) {
    if (notes_) notes_(t, text);
}

// Queues one output byte. It is stamped with the rate in force now, because baud_ may change
// before the byte is collected.
void Unit::Emit(double t, uint8_t value, ByteKind kind, std::string note) {
    sum_ = (sum_ + value) & 0xFF;
    OutByte b;
    b.value = value;
    b.baud = baud_;
    b.kind = kind;
    b.note = std::move(note);
    if (config_.pacing) {
        // A byte starts when the line is free and is due when its ten bits are through. Two bytes
        // emitted together at 300 baud on a free line are due after 33.3 ms and 66.7 ms.
        const double start = std::max(t, lineFree_);
        lineFree_ = start + 10.0 / baud_;
        b.time = lineFree_;
    } else {
        b.time = t;
    }
    out_.push_back(std::move(b));
}

void Unit::EmitReading(double t, uint32_t code24, const std::string& what) {
    const int w = WordLength();
    // A 16-bit reading is the upper two bytes of the 24-bit code. The note's millivolts are after
    // the gain, not at the input: code 8388608 shows as 2500 mV unipolar and as 0 mV bipolar.
    const uint32_t c = w == 3 ? code24 : code24 >> 8;
    double mv = (w == 3 ? code24 : c * 256.0) * (kFullScaleMv / kCounts24);
    if (Bipolar()) mv = mv * 2 - kFullScaleMv;
    char n[160];
    std::snprintf(n, sizeof n, "%s = %u (%.3f mV)", what.c_str(), c, mv);
    const char* part[3] = {" low", w == 3 ? " mid" : " high", " high"};
    // Readings go out low byte first.
    for (int i = 0; i < w; ++i) Emit(t, (c >> (8 * i)) & 0xFF, ByteKind::Reading, std::string(n) + part[i]);
}

double Unit::SampleRate() const {
    // The divider has 11 bits, the low three of B above the eight of C. The initial 0x87 and 0xA1
    // give 1953, about 10 readings a second. Zero counts as 2048, which also keeps the division
    // valid.
    int divider = ((modeB_ & 7) << 8) | modeC_;
    if (divider == 0) divider = 2048;
    return 19531.25 / divider;
}

double Unit::SettleTime() const {
    switch (filter_) {
        case 0: return 4.5;
        case 1: return 0.56;
        default: return 0.036;
    }
}

double Unit::IntervalClock() const { return (config_.version > 100 ? 4882.8125 : 3906.25) / (1 << baudCode_); }

// A count of n lasts n + 1 ticks, so the interval is never zero. The initial 7811 at 9600 baud and
// version 90 gives 7812 / 3906.25, just under 2 s.
double Unit::IntervalSeconds() const { return (intervalCount_ + 1) / IntervalClock(); }

std::vector<uint8_t> Unit::ScanList() const {
    std::vector<uint8_t> list;
    for (int c = 0; c < 6; ++c) {
        // Each scan code holds the first input in its high four bits and the last in its low four.
        // Code 0x02 for channel 1 lists 0x10, 0x11 and 0x12; a first above the last lists nothing.
        const int first = scanCodes_[c] >> 4, last = scanCodes_[c] & 15;
        for (int k = first; k <= last; ++k) list.push_back(static_cast<uint8_t>(c * 16 + k));
    }
    return list;
}

int Unit::ScanPoints() const { return static_cast<int>(ScanList().size()); }

// The time one scan takes: the longer of converting all points and sending all bytes. With the
// initial settings at 9600 baud and version 90, six points need 0.007 + 6 * 0.3295, about 1.984 s,
// against 0.022 s of sending.
double Unit::ScanTimeNeeded() const {
    const double F = 1 << baudCode_;
    const double S = SettleTime(), R = SampleRate(), A = averaging_;
    const double P = ScanPoints(), W = WordLength();
    // Time per point. PlanScan repeats this formula, and the two must change together, or the fit
    // test would no longer match the planned times.
    const double tp = config_.version < 100 ? 0.82 * S + (A + 2) / R : (A + 2) / R + 0.03;
    double tmin = 0.007 * F + P * tp;
    // W bytes for each point plus the start and end bytes, at 0.0011 s a byte for 9600 baud. Type
    // 2 counts two more readings for its calibrations, and type 0 a single reading without
    // framing.
    double x = 0.0011 * F * (P * W + 2);
    if (scanType_ == 2) {
        tmin += 0.0042 * F + 2 * (S + 4 / R);
        x = 0.0011 * F * (P + 2) * W;
    } else if (scanType_ == 0) {
        tmin = (baudCode_ + 1) * 0.0005 + A / R;
        x = 0.0011 * F * W;
    }
    return std::max(tmin, x);
}

double Unit::Analog(uint8_t code, double t) {
    // The masks ignore bit 7 and keep the channel within 0 to 7 and the input within 0 to 15.
    const Signal& s = config_.inputs[(code >> 4) & 7][code & 15];
    const int gain = Gain();
    return s.Sample(t, gain, rng_) * gain;
}

// Turns millivolts after the gain into a 24-bit code, applying the calibration first. Uncalibrated
// and bipolar, 0 mV gives 8388608; 5000 mV would give 16777216 and is held at 16777215.
uint32_t Unit::CodeFor(double x) const {
    const double y = (x - zeroMv_) * scale_;
    double c = Bipolar() ? (y + kFullScaleMv) / (2 * kFullScaleMv) * kCounts24 : y / kFullScaleMv * kCounts24;
    c = std::floor(c + 0.5);
    // Written as a negation so that a NaN also becomes 0; converting a NaN to an integer is
    // undefined.
    if (!(c >= 0)) c = 0;
    if (c > kCounts24 - 1) c = kCounts24 - 1;
    return static_cast<uint32_t>(c);
}

// Averages codes, not voltages, so each sample is clipped to the code range before it enters the
// mean. Samples lie 1 / R apart, starting at t. averaging_ is at least 1 wherever it is set, so
// the division holds.
uint32_t Unit::ConvertAt(uint8_t code, double t) {
    const double R = SampleRate();
    double total = 0;
    for (int i = 0; i < averaging_; ++i) {
        const double ts = t + i / R;
        double x = Analog(code, ts);
        // Before the filter settled the reading still holds some of the old input.
        if (mode_ != Mode::Scanning && code == chanCode_ && ts < settledAt_ && settledAt_ > changeAt_) {
            // f is the share of the new input, rising linearly from 0 at the change to 1 when
            // settled. Scan readings skip the blend, as they take their codes from the plan and
            // not through SelectInput.
            const double f = std::clamp((ts - changeAt_) / (settledAt_ - changeAt_), 0.0, 1.0);
            x = Analog(prevCode_, ts) * (1 - f) + x * f;
        }
        total += CodeFor(x);
    }
    return static_cast<uint32_t>(std::floor(total / averaging_ + 0.5));
}

// Takes the mean of the four samples leading up to t as the new zero point or full-scale point.
// Full scale is measured from the current zero, so the offset has to be calibrated first.
void Unit::Calibrate(double t, bool fullScale, uint8_t code) {
    const double R = SampleRate();
    double x = 0;
    for (int i = 0; i < 4; ++i) x += Analog(code, t - (4 - i) / R);
    x /= 4;
    // Taken before zeroMv_ or scale_ changes: the reply shows the input as read with the old
    // calibration.
    const uint32_t before = CodeFor(x);
    const std::string what = std::string(fullScale ? "full-scale" : "offset") + " calibration on " + InputName(code);
    if (!fullScale) {
        zeroMv_ = x;
    } else if (x - zeroMv_ > 1e-3) {
        // With the zero at 100 mV and 4100 mV at the input, the scale becomes 5000 / 4000 = 1.25.
        // The branch condition keeps the divisor positive.
        scale_ = kFullScaleMv / (x - zeroMv_);
    } else {
        Note(t, what + ": input at or below the zero point, scale kept");
    }
    EmitReading(t, before, what);
}

void Unit::SelectInput(double t, uint8_t code) {
    // Selecting the current input again does not restart the settling time.
    if (code != chanCode_) {
        prevCode_ = chanCode_;
        changeAt_ = t;
        settledAt_ = t + SettleTime();
    }
    chanCode_ = code;
}

// Returns the unit to its 300 baud start state and drops queued input, a partial frame, a scan and
// a running action. Settings, calibration and the checksum are kept.
void Unit::GoIdle(double t, const std::string& why) {
    inbox_.clear();
    frame_.clear();
    scanItems_.clear();
    action_ = Action::None;
    // A reset drops what the transmitter had not yet begun to send.
    while (!out_.empty() && out_.back().time - (config_.pacing ? 10.0 / out_.back().baud : 0) > t) out_.pop_back();
    // A byte already under way still finishes, and later replies queue behind it.
    lineFree_ = out_.empty() ? t : std::max(t, out_.back().time);
    mode_ = Mode::Idle;
    baud_ = 300;
    Note(t, why + "; now idle at 300 baud");
}

void Unit::Receive(double now, int hostBaud, uint8_t byte) {
    // Brings the unit up to date first, so the byte meets the mode and rate in force at its
    // arrival, after timeouts that are already due.
    Advance(now);
    if (hostBaud != baud_) {
        // This test comes before the one for sleep, so it also wakes a unit that fell asleep at a
        // higher rate. At 300 baud the branch for sleep does it. Neither sends an answer; a
        // further 0x00 in idle mode gets one.
        if (byte == op::kWake && hostBaud == 300 && baud_ > 300) {
            GoIdle(now, "0x00 at 300 baud while the unit runs at " + std::to_string(baud_) + ": break");
        } else {
            Note(now, "byte " + Hex(byte) + " lost: host at " + std::to_string(hostBaud) + " baud, unit at " +
                          std::to_string(baud_));
        }
        return;
    }
    if (mode_ == Mode::Asleep) {
        if (byte == op::kWake && baud_ == 300)
            GoIdle(now, "woken from sleep");
        else
            Note(now, "asleep: " + Hex(byte) + " ignored");
        return;
    }
    inbox_.push_back({now, byte});
    // Handles the byte at once, unless a conversion or calibration is running; then it stays in
    // inbox_ until that has finished.
    Advance(now);
}

Unit::PendingList Unit::Pending() const {
    // Each kind of event is added at most once, so six entries suffice. A new kind needs a larger
    // array in PendingList.
    PendingList list;
    auto add = [&](Event what, double time) { list.events[list.count++] = {what, time}; };
    if (action_ != Action::None) add(Event::Action, actionAt_);
    if (!scanItems_.empty()) add(Event::Scan, scanItems_.front().time);
    // A byte that waited for an action is handled when the action ends, not at its arrival: one
    // that came at 1.0 s during a conversion ending at 1.5 s is due at 1.5 s.
    if (!inbox_.empty() && action_ == Action::None) add(Event::Inbox, std::max(inbox_.front().time, lastTime_));
    if (!frame_.empty()) add(Event::Stale, frameTime_ + StaleTimeout());
    if (mode_ == Mode::ModeUpload) add(Event::ModeTimeout, modeUploadSince_ + kModeUploadTimeout);
    if (!out_.empty()) add(Event::Output, out_.front().time);
    return list;
}

double Unit::NextEventTime() const {
    double next = -1;
    // Output counts here although Advance passes over it, so the caller also learns when to call
    // TakeOutput.
    const PendingList list = Pending();
    for (int i = 0; i < list.count; ++i)
        if (next < 0 || list.events[i].time < next) next = list.events[i].time;
    return next;
}

void Unit::Advance(double now) {
    for (;;) {
        // The earliest event due by `now`; output is taken by TakeOutput.
        Event what = Event::None;
        double t = 0;
        // Rebuilt on every turn, since handling one event can add, move or cancel others.
        const PendingList list = Pending();
        for (int i = 0; i < list.count; ++i) {
            const PendingEvent& e = list.events[i];
            // The strict comparison lets the earlier entry win a tie, so an action finishes before
            // a scan item, input or a timeout due at the same moment.
            if (e.what != Event::Output && e.time <= now && (what == Event::None || e.time < t)) {
                what = e.what;
                t = e.time;
            }
        }
        if (what == Event::None) break;
        lastTime_ = std::max(lastTime_, t);
        switch (what) {
            case Event::Action: Finish(t); break;
            case Event::Scan: {
                // Copied and removed before it runs, because RunScanItem may append the next scan
                // to scanItems_ or clear it.
                const ScanItem item = scanItems_.front();
                scanItems_.pop_front();
                RunScanItem(item);
                break;
            }
            case Event::Inbox: {
                const uint8_t b = inbox_.front().value;
                inbox_.pop_front();
                Handle(t, b);
                break;
            }
            case Event::Stale:
                if (frame_.size() == 1 && frame_[0] == op::kWake && baud_ == 300) {
                    // GoIdle has to come before Emit: it drops output not yet begun and sets the
                    // rate the answer is sent at.
                    GoIdle(t, "lone 0x00 at 300 baud: wake-up");
                    Emit(t, op::kAwake, ByteKind::Reply, "wake-up answer");
                } else {
                    std::string s;
                    // Appended piecewise: GCC 12 at -O3 warns falsely
                    // (-Wrestrict) on " " + std::string&&.
                    for (uint8_t b : frame_) {
                        s += ' ';
                        s += Hex(b);
                    }
                    Note(t, "incomplete frame" + s + " discarded");
                    frame_.clear();
                }
                break;
            // The time runs from the command itself; a first mode frame does not extend it.
            case Event::ModeTimeout:
                mode_ = Mode::Command;
                Note(t, "AD mode frames did not come; back to command mode");
                break;
            case Event::None:
            case Event::Output: break;
        }
    }
    lastTime_ = std::max(lastTime_, now);
}

std::vector<Unit::Delivery> Unit::TakeOutput(double now, int hostBaud) {
    std::vector<Delivery> out;
    // Stops at the first byte not yet due, which keeps the order of sending.
    while (!out_.empty() && out_.front().time <= now) {
        Delivery d;
        d.byte = std::move(out_.front());
        d.lost = d.byte.baud != hostBaud;
        out_.pop_front();
        out.push_back(std::move(d));
    }
    return out;
}

void Unit::Handle(double t, uint8_t byte) {
    switch (mode_) {
        case Mode::Idle:
            if (byte == op::kWake) {
                Emit(t, op::kAwake, ByteKind::Reply, "wake-up answer");
            } else if (byte == op::kBaudSwitch) {
                mode_ = Mode::SwitchWait;
                Note(t, "baud switch requested");
            } else {
                Note(t, "idle: " + Hex(byte) + " ignored");
            }
            break;
        case Mode::SwitchWait:
            if (byte <= 5) {
                // Cleared before the echo, so the echo is the first byte of the new checksum.
                sum_ = 0;
                Emit(t, byte, ByteKind::Reply, "baud code echo");
                // Changed only after the echo was queued, so the host gets the echo at the old
                // rate.
                baud_ = kBaudTable[byte];
                baudCode_ = byte;
                mode_ = Mode::AwaitSync;
                framesSeen_ = 0;
                Note(t, "now at " + std::to_string(baud_) + " baud");
            } else {
                mode_ = Mode::Idle;
                Note(t, "bad baud code " + Hex(byte) + ": back to idle");
            }
            break;
        case Mode::AwaitSync:
            mode_ = Mode::Settings;
            framesSeen_ = 0;
            if (byte == op::kWake) {
                Note(t, "sync");
            } else {
                Note(t, "no sync byte; taking " + Hex(byte) + " as a frame");
                FrameByte(t, byte);
            }
            break;
        // Receive turns bytes away during sleep, but some may have queued behind an action ahead
        // of the sleep command; they are dropped here.
        case Mode::Asleep: break;
        default: FrameByte(t, byte); break;
    }
}

// Collects three bytes, the third being the sum of the first two modulo 256. On a mismatch only
// the oldest byte goes, so the next one completes another try: 05 90 80 fails, and a following 10
// makes 90 80 10, which fits.
void Unit::FrameByte(double t, uint8_t byte) {
    frame_.push_back(byte);
    frameTime_ = t;
    if (frame_.size() < 3) return;
    const uint8_t b0 = frame_[0], b1 = frame_[1], b2 = frame_[2];
    if (static_cast<uint8_t>(b0 + b1) == b2) {
        frame_.clear();
        Frame(t, b0, b1);
    } else {
        Note(t, "frame " + Hex(b0) + " " + Hex(b1) + " " + Hex(b2) + ": bad check byte, dropping " + Hex(b0) +
                    " to resynchronise");
        frame_.erase(frame_.begin());
    }
}

void Unit::TakeModeAB(double t, const std::string& raw, uint8_t a, uint8_t b) {
    pendingA_ = a;
    pendingB_ = b;
    Note(t, "frame " + raw + ": mode bytes A, B");
}

void Unit::ApplyMode(uint8_t c) {
    modeA_ = pendingA_;
    modeB_ = pendingB_;
    modeC_ = c;
    // Bits 2 to 4 of A are the gain as a power of two: 0x0C holds 3, a gain of 8.
    gainCode_ = (modeA_ >> 2) & 7;
}

void Unit::ReadBackMode(double t) {
    // The unit keeps its own flags in bits 5 to 7 of A and reports them as 0.
    Emit(t, modeA_ & 0x1F, ByteKind::Reply, "read-back A");
    Emit(t, modeB_, ByteKind::Reply, "read-back B");
    Emit(t, modeC_, ByteKind::Reply, "read-back C");
}

void Unit::Frame(double t, uint8_t b0, uint8_t b1) {
    const std::string raw = Hex(b0) + " " + Hex(b1) + " " + Hex(static_cast<uint8_t>(b0 + b1));
    switch (mode_) {
        case Mode::Settings: SettingsFrame(t, raw, b0, b1); break;
        case Mode::Interval: IntervalFrame(t, raw, b0, b1); break;
        case Mode::ModeUpload: ModeUploadFrame(t, raw, b0, b1); break;
        case Mode::Scanning: ScanningFrame(t, raw, b0); break;
        // Only command mode gets here, since Handle keeps idle, switching and sleeping units away
        // from FrameByte.
        default:
            Note(t, "frame " + raw + ": " + CommandName(b0));
            Command(t, b0, b1);
            break;
    }
}

// After sign-on's settings opcode: mode bytes A and B, mode byte C, the
// averaging and the filter, then an end frame that the mode is read back on.
void Unit::SettingsFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1) {
    const int i = framesSeen_++;
    if (i == 0) {
        TakeModeAB(t, raw, b0, b1);
    } else if (i == 1) {
        ApplyMode(b0);
        Note(t, "frame " + raw + ": mode byte C");
    } else if (i == 2) {
        // Here the byte is the number of samples itself, with 0 for 256. The averaging command
        // takes a power of two instead.
        averaging_ = b0 ? b0 : 256;
        filter_ = b1;
        Note(t, "frame " + raw + ": averaging " + std::to_string(averaging_) + ", filter " + std::to_string(b1));
    } else {
        // The contents of this frame are not looked at; any frame with a valid check byte ends the
        // settings.
        Note(t, "frame " + raw + ": end of settings");
        ReadBackMode(t);
        mode_ = Mode::Interval;
        framesSeen_ = 0;
    }
}

// The interval count, low byte first, and the six scan codes.
void Unit::IntervalFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1) {
    const int i = framesSeen_++;
    if (i == 0) {
        // The first frame replaces the whole count, clearing the old high byte. Bytes 0x83, 0x1E
        // and then 0x00 give 7811.
        intervalCount_ = b0 | (b1 << 8);
        Note(t, "frame " + raw + ": interval lo, mid");
    } else if (i == 1) {
        intervalCount_ = (intervalCount_ & 0xFFFF) | (static_cast<uint32_t>(b0) << 16);
        scanCodes_[0] = b1;
        Note(t, "frame " + raw + ": interval hi, scan code 0");
    } else if (i == 2 || i == 3) {
        // Frame 2 carries scan codes 1 and 2, frame 3 carries 3 and 4.
        scanCodes_[2 * i - 3] = b0;
        scanCodes_[2 * i - 2] = b1;
        Note(t, "frame " + raw + ": scan codes " + std::to_string(2 * i - 3) + ", " + std::to_string(2 * i - 2));
    } else {
        scanCodes_[5] = b0;
        mode_ = Mode::Command;
        char s[160];
        std::snprintf(s, sizeof s, "frame %s: scan code 5; interval %.6f s, %d points; command mode",
                      raw.c_str(), IntervalSeconds(), ScanPoints());
        Note(t, s);
    }
}

// Mode bytes A and B, then C; the mode is read back after C.
void Unit::ModeUploadFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1) {
    // Tested on the first frame only, because mode byte C in the second may have any value.
    if (framesSeen_ == 0 && b0 >= 32) {
        // Mode byte A is below 32: this is a command, the host gave the upload up.
        mode_ = Mode::Command;
        Note(t, "AD mode upload abandoned");
        // The mode is command mode by now, so this second pass through Frame runs the command and
        // does not come back here.
        Frame(t, b0, b1);
        return;
    }
    if (framesSeen_++ == 0) {
        TakeModeAB(t, raw, b0, b1);
    } else {
        ApplyMode(b0);
        char s[160];
        std::snprintf(s, sizeof s, "frame %s: mode byte C; gain %d, %s, %d-bit, %.4f/s", raw.c_str(), Gain(),
                      Bipolar() ? "bipolar" : "unipolar", WordLength() * 8, SampleRate());
        Note(t, s);
        ReadBackMode(t);
        mode_ = Mode::Command;
    }
}

// While scanning, only a stop is obeyed.
void Unit::ScanningFrame(double t, const std::string& raw, uint8_t b0) {
    if (b0 == op::kStop) {
        Note(t, "frame " + raw + ": stop");
        StopScan(t, b0 == wrongEchoOp_ ? wrongEcho_ : b0);
    } else {
        Note(t, "frame " + raw + ": " + CommandName(b0) + " ignored while scanning");
    }
}

// Bit 7 of the operand selects a counter/timer register (above version 100),
// else an input.
void Unit::Select(double t, uint8_t arg) {
    if (arg & 0x80) {
        if (config_.version > 100) {
            selectedRegister_ = arg & 3;
            // A new selection restarts a low and high byte pair at the low byte.
            if (selectedRegister_ < 3) counters_[selectedRegister_].highNext = false;
            Note(t, "counter/timer register " + std::to_string(selectedRegister_) + " selected");
        } else {
            Note(t, "no counter/timer on version " + std::to_string(config_.version) + "; ignored");
        }
    } else {
        SelectInput(t, arg);
        Note(t, "input " + InputName(arg));
    }
}

// A byte for the selected counter/timer register: register 3 takes control
// words, the others their counts, low byte and high byte as the control
// word of their counter asks.
void Unit::CounterData(double t, uint8_t arg) {
    if (config_.version <= 100 || selectedRegister_ < 0) {
        Note(t, "counter/timer data ignored");
        return;
    }
    if (selectedRegister_ == 3) {
        // The top two bits name the counter, and 3 is ignored. 0x76 goes to counter 1, with low
        // then high byte loading and mode 3.
        const int which = arg >> 6;
        if (which < 3) {
            counters_[which].control = arg;
            counters_[which].highNext = false;
            Note(t, "counter " + std::to_string(which) + " control word " + Hex(arg) + " (mode " +
                        std::to_string((arg >> 1) & 7) + ")");
        }
        return;
    }
    Counter& c = counters_[selectedRegister_];
    const int rw = (c.control >> 4) & 3;
    // Access 1 writes the low byte only, 3 the low and then the high byte, and the rest the high
    // byte. With access 3, 0x34 followed by 0x12 gives 0x1234.
    if (rw == 1 || (rw == 3 && !c.highNext)) {
        c.value = static_cast<uint16_t>((c.value & 0xFF00) | arg);
        if (rw == 3) c.highNext = true;
    } else {
        c.value = static_cast<uint16_t>((c.value & 0x00FF) | (arg << 8));
        c.highNext = false;
    }
    Note(t, "counter " + std::to_string(selectedRegister_) + " = " + std::to_string(c.value));
}

void Unit::Command(double t, uint8_t opcode, uint8_t arg) {
    // wrongEchoOp_ starts at -1, which no opcode byte equals, so echoes are true until
    // SetWrongEcho is called.
    const uint8_t echo = (opcode == wrongEchoOp_) ? wrongEcho_ : opcode;
    const std::string name = CommandName(opcode);
    switch (opcode) {
        case op::kSelectChannel: Select(t, arg); break;
        case op::kDigitalOutputs: digOut_ = arg; break;
        case op::kFilter:
            filter_ = arg;
            // The same input as old and new: a filter change makes a conversion wait for settling
            // but blends in no other input.
            prevCode_ = chanCode_;
            changeAt_ = t;
            settledAt_ = t + SettleTime();
            break;
        // The operand is an exponent, held at 15: 3 gives 8 samples, 15 and above give 32768.
        case op::kAveraging: averaging_ = 1 << std::min<int>(arg, 15); break;
        case op::kCounterData: CounterData(t, arg); break;
        case op::kDigitalInputs:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, config_.digitalInputs, ByteKind::Reply, "digital inputs");
            break;
        case op::kConvert:
            // The echo goes out now; the reading follows from Finish at actionAt_, and input waits
            // until then.
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            action_ = Action::Conversion;
            // Wait for the filter, but answer within the host's averaging / rate + 2 s.
            actionStart_ = std::max(t, std::min(settledAt_, t + kMaxSettleWait));
            actionAt_ = actionStart_ + averaging_ / SampleRate();
            actionCode_ = chanCode_;
            break;
        case op::kOffsetCal:
        case op::kFullScaleCal:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            SelectInput(t, arg);
            action_ = opcode == op::kOffsetCal ? Action::OffsetCal : Action::FullScaleCal;
            actionStart_ = t;
            // Covers the four samples that Calibrate looks back on from its time of running.
            actionAt_ = t + 4 / SampleRate();
            actionCode_ = arg;
            break;
        case op::kADMode:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            mode_ = Mode::ModeUpload;
            modeUploadSince_ = t;
            framesSeen_ = 0;
            break;
        case op::kVersion:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, static_cast<uint8_t>(config_.version), ByteKind::Reply, "version");
            break;
        case op::kChecksum: {
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            // Read after the echo, which therefore counts, and before the checksum byte is
            // emitted, which would change sum_. The next sum starts from zero.
            const uint8_t c = static_cast<uint8_t>(sum_);
            Emit(t, c, ByteKind::Reply, "checksum");
            sum_ = 0;
            break;
        }
        case op::kSleep:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, op::kAsleep, ByteKind::Reply, "asleep");
            mode_ = Mode::Asleep;
            break;
        // Scan types: 1 is a normal scan, 0 a single-channel scan, 2 a scan that calibrates itself
        // first.
        case op::kStartNormalScan: StartScan(t, 1, echo); break;
        case op::kStartSingleScan: StartScan(t, 0, echo); break;
        case op::kStartSelfCalScan: StartScan(t, 2, echo); break;
        case op::kStop: Emit(t, echo, ByteKind::Reply, "echo " + name); break;
        default: Note(t, opcode < 128 ? "no answer below 128" : "unknown command: no answer"); break;
    }
}

void Unit::Finish(double t) {
    const Action a = action_;
    // Cleared first, so that Pending lets the waiting input through again.
    action_ = Action::None;
    switch (a) {
        case Action::Conversion:
            EmitReading(t, ConvertAt(actionCode_, actionStart_), "reading " + InputName(actionCode_));
            break;
        case Action::OffsetCal: Calibrate(t, false, actionCode_); break;
        case Action::FullScaleCal: Calibrate(t, true, actionCode_); break;
        case Action::None: break;
    }
}

void Unit::StartScan(double t, int type, uint8_t echo) {
    scanType_ = type;
    const uint8_t start = type == 0 ? op::kStartSingleScan : type == 2 ? op::kStartSelfCalScan : op::kStartNormalScan;
    Emit(t, echo, ByteKind::Reply, "echo " + CommandName(start));
    mode_ = Mode::Scanning;
    scanItems_.clear();
    char s[120];
    std::snprintf(s, sizeof s, "scanning: type %d, %d points, every %.6f s (needs %.6f s)", type, ScanPoints(),
                  IntervalSeconds(), ScanTimeNeeded());
    Note(t, s);
    PlanScan(t);
}

// Plans one scan in time order. Its last item then plans the next, or ends scanning if the
// interval is too short.
void Unit::PlanScan(double start) {
    scanStart_ = start;
    const double F = 1 << baudCode_;
    const double S = SettleTime(), R = SampleRate(), A = averaging_;
    const double interval = IntervalSeconds();
    const double H = IntervalClock();
    // The needed time is cut to whole ticks, like the interval it is compared with. 1.984 s at
    // 3906.25 ticks a second is 7750 ticks, which fits an interval of 7812.
    const double needTicks = std::trunc((ScanTimeNeeded() + 0.00005) * H) / H;
    const bool tooFast = interval + 1e-9 < needTicks;
    const auto list = ScanList();
    const double tp = config_.version < 100 ? 0.82 * S + (A + 2) / R : (A + 2) / R + 0.03;

    std::vector<ScanItem> items;
    using W = ScanItem::What;
    if (scanType_ == 0) {
        items.push_back({start + (baudCode_ + 1) * 0.0005 + A / R, W::Reading, chanCode_});
    } else {
        items.push_back({start, W::Start, 0});
        double t = start;
        if (scanType_ == 2) {
            // The offset comes before the full scale, as the scale is worked out from the zero
            // point.
            t += 0.0042 * F + S + 4 / R;
            items.push_back({t, W::OffsetCal, op::kSysCalOffsetInput});
            t += S + 4 / R;
            items.push_back({t, W::FullScaleCal, op::kSysCalFullScaleInput});
        }
        t += 0.007 * F;
        for (uint8_t code : list) {
            t += tp;
            items.push_back({t, W::Reading, code});
        }
        // Due at the same time as the last reading; its place in the queue keeps it behind.
        items.push_back({t, W::End, 0});
    }
    if (tooFast) {
        // Keep what fits into the interval, always less than a whole scan.
        std::vector<ScanItem> kept;
        // The + 2 leaves out the last reading and the end mark, even if their times would fall
        // inside the interval.
        for (size_t i = 0; i + 2 < items.size() && items[i].time < start + interval; ++i) kept.push_back(items[i]);
        if (scanType_ == 0 || list.empty()) kept.clear();
        kept.push_back({start + interval, W::TooFast, 0});
        items = kept;
    }
    // A faster scan clock compresses the whole scan towards its start.
    for (auto& i : items) i.time = start + (i.time - start) / config_.scanSpeed;
    for (const auto& i : items) scanItems_.push_back(i);
}

void Unit::RunScanItem(const ScanItem& item) {
    const double t = item.time;
    const double A = averaging_, R = SampleRate();
    using W = ScanItem::What;
    switch (item.what) {
        case W::Start: Emit(t, op::kScanStart, ByteKind::Framing, "scan start"); break;
        case W::Reading:
            // Sampling starts A / R earlier, so the samples lie before the time the reading is
            // sent.
            EmitReading(t, ConvertAt(item.code, t - A / R), "scan reading " + InputName(item.code));
            // A single-channel scan has no end item, so its reading plans the next one.
            if (scanType_ == 0) PlanScan(scanStart_ + IntervalSeconds() / config_.scanSpeed);
            break;
        case W::OffsetCal: Calibrate(t, false, item.code); break;
        case W::FullScaleCal: Calibrate(t, true, item.code); break;
        case W::End:
            Emit(t, op::kScanEnd, ByteKind::Framing, "scan end");
            // Counted from the planned start and not from this item's time, so the scans keep an
            // even spacing.
            PlanScan(scanStart_ + IntervalSeconds() / config_.scanSpeed);
            break;
        case W::TooFast:
            Emit(t, op::kScanTooFast, ByteKind::Framing, "scan too fast");
            scanItems_.clear();
            mode_ = Mode::Command;
            Note(t, "the scan does not fit its interval; back to command mode");
            break;
    }
}

void Unit::StopScan(double t, uint8_t echo) {
    // Needed because Pending goes by scanItems_ and not by the mode: items left here would still
    // run in command mode. Bytes already in out_ are still delivered, ahead of the echo.
    scanItems_.clear();
    mode_ = Mode::Command;
    Emit(t, echo, ByteKind::Reply, "echo stop");
}

}  // namespace z90sim
