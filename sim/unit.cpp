#include "unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace z90sim {

namespace {

constexpr int kBaudTable[6] = {9600, 4800, 2400, 1200, 600, 300};
constexpr double kCounts24 = 16777216.0;
constexpr double kFullScaleMv = 5000.0;
constexpr double kModeUploadTimeout = 2.0;
constexpr double kMaxSettleWait = 1.5;

std::string Hex(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

std::string InputName(uint8_t code) { return "ch" + std::to_string((code >> 4) & 7) + "/" + std::to_string(code & 15); }

}  // namespace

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

std::string Unit::CommandName(uint8_t op) {
    switch (op) {
        case 1: return "select channel";
        case 2: return "digital outputs";
        case 3: return "filter";
        case 4: return "averaging";
        case 7: return "counter/timer data";
        case 128: return "digital inputs";
        case 129: return "conversion";
        case 130: return "offset calibration";
        case 131: return "full-scale calibration";
        case 132: return "AD mode";
        case 134: return "version";
        case 135: return "checksum";
        case 136: return "sleep";
        case 137: return "start normal scan";
        case 138: return "stop";
        case 139: return "start single-channel scan";
        case 140: return "start self-calibration scan";
        default: return "unknown command";
    }
}

void Unit::Note(double t, const std::string& text) {
    if (notes_) notes_(t, text);
}

void Unit::Emit(double t, uint8_t value, ByteKind kind, std::string note) {
    sum_ = (sum_ + value) & 0xFF;
    OutByte b;
    b.value = value;
    b.baud = baud_;
    b.kind = kind;
    b.note = std::move(note);
    if (config_.pacing) {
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
    const uint32_t c = w == 3 ? code24 : code24 >> 8;
    double mv = (w == 3 ? code24 : c * 256.0) * (kFullScaleMv / kCounts24);
    if (Bipolar()) mv = mv * 2 - kFullScaleMv;
    char n[160];
    std::snprintf(n, sizeof n, "%s = %u (%.3f mV)", what.c_str(), c, mv);
    const char* part[3] = {" low", w == 3 ? " mid" : " high", " high"};
    for (int i = 0; i < w; ++i) Emit(t, (c >> (8 * i)) & 0xFF, ByteKind::Reading, std::string(n) + part[i]);
}

double Unit::SampleRate() const {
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

double Unit::IntervalSeconds() const { return (intervalCount_ + 1) / IntervalClock(); }

std::vector<uint8_t> Unit::ScanList() const {
    std::vector<uint8_t> list;
    for (int c = 0; c < 6; ++c) {
        const int first = scanCodes_[c] >> 4, last = scanCodes_[c] & 15;
        for (int k = first; k <= last; ++k) list.push_back(static_cast<uint8_t>(c * 16 + k));
    }
    return list;
}

int Unit::ScanPoints() const { return static_cast<int>(ScanList().size()); }

double Unit::ScanTimeNeeded() const {
    const double F = 1 << baudCode_;
    const double S = SettleTime(), R = SampleRate(), A = averaging_;
    const double P = ScanPoints(), W = WordLength();
    const double tp = config_.version < 100 ? 0.82 * S + (A + 2) / R : (A + 2) / R + 0.03;
    double tmin = 0.007 * F + P * tp;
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
    const Signal& s = config_.inputs[(code >> 4) & 7][code & 15];
    const int gain = Gain();
    return s.Sample(t, gain, rng_) * gain;
}

uint32_t Unit::CodeFor(double x) const {
    const double y = (x - zeroMv_) * scale_;
    double c = Bipolar() ? (y + kFullScaleMv) / (2 * kFullScaleMv) * kCounts24 : y / kFullScaleMv * kCounts24;
    c = std::floor(c + 0.5);
    if (!(c >= 0)) c = 0;
    if (c > kCounts24 - 1) c = kCounts24 - 1;
    return static_cast<uint32_t>(c);
}

uint32_t Unit::ConvertAt(uint8_t code, double t) {
    const double R = SampleRate();
    double total = 0;
    for (int i = 0; i < averaging_; ++i) {
        const double ts = t + i / R;
        double x = Analog(code, ts);
        // Before the filter settled the reading still holds some of the old input.
        if (mode_ != Mode::Scanning && code == chanCode_ && ts < settledAt_ && settledAt_ > changeAt_) {
            const double f = std::clamp((ts - changeAt_) / (settledAt_ - changeAt_), 0.0, 1.0);
            x = Analog(prevCode_, ts) * (1 - f) + x * f;
        }
        total += CodeFor(x);
    }
    return static_cast<uint32_t>(std::floor(total / averaging_ + 0.5));
}

void Unit::Calibrate(double t, bool fullScale, uint8_t code) {
    const double R = SampleRate();
    double x = 0;
    for (int i = 0; i < 4; ++i) x += Analog(code, t - (4 - i) / R);
    x /= 4;
    const uint32_t before = CodeFor(x);
    const std::string what = std::string(fullScale ? "full-scale" : "offset") + " calibration on " + InputName(code);
    if (!fullScale) {
        zeroMv_ = x;
    } else if (x - zeroMv_ > 1e-3) {
        scale_ = kFullScaleMv / (x - zeroMv_);
    } else {
        Note(t, what + ": input at or below the zero point, scale kept");
    }
    EmitReading(t, before, what);
}

void Unit::SelectInput(double t, uint8_t code) {
    if (code != chanCode_) {
        prevCode_ = chanCode_;
        changeAt_ = t;
        settledAt_ = t + SettleTime();
    }
    chanCode_ = code;
}

void Unit::GoIdle(double t, const std::string& why) {
    inbox_.clear();
    frame_.clear();
    scanItems_.clear();
    action_ = Action::None;
    // A reset drops what the transmitter had not yet begun to send.
    while (!out_.empty() && out_.back().time - (config_.pacing ? 10.0 / out_.back().baud : 0) > t) out_.pop_back();
    lineFree_ = out_.empty() ? t : std::max(t, out_.back().time);
    mode_ = Mode::Idle;
    baud_ = 300;
    Note(t, why + "; now idle at 300 baud");
}

void Unit::Receive(double now, int hostBaud, uint8_t byte) {
    Advance(now);
    if (hostBaud != baud_) {
        if (byte == 0 && hostBaud == 300 && baud_ > 300) {
            GoIdle(now, "0x00 at 300 baud while the unit runs at " + std::to_string(baud_) + ": break");
        } else {
            Note(now, "byte " + Hex(byte) + " lost: host at " + std::to_string(hostBaud) + " baud, unit at " +
                          std::to_string(baud_));
        }
        return;
    }
    if (mode_ == Mode::Asleep) {
        if (byte == 0 && baud_ == 300)
            GoIdle(now, "woken from sleep");
        else
            Note(now, "asleep: " + Hex(byte) + " ignored");
        return;
    }
    inbox_.push_back({now, byte});
    Advance(now);
}

double Unit::NextEventTime() const {
    double next = -1;
    auto take = [&](double t) {
        if (next < 0 || t < next) next = t;
    };
    if (action_ != Action::None) take(actionAt_);
    if (!scanItems_.empty()) take(scanItems_.front().time);
    if (!inbox_.empty() && action_ == Action::None) take(std::max(inbox_.front().time, lastTime_));
    if (!frame_.empty()) take(frameTime_ + StaleTimeout());
    if (!out_.empty()) take(out_.front().time);
    if (mode_ == Mode::ModeUpload) take(modeUploadSince_ + kModeUploadTimeout);
    return next;
}

void Unit::Advance(double now) {
    for (;;) {
        enum class What { None, Action, Scan, Inbox, Stale, ModeTimeout } what = What::None;
        double t = 0;
        auto consider = [&](What w, double when) {
            if (when <= now && (what == What::None || when < t)) {
                what = w;
                t = when;
            }
        };
        if (action_ != Action::None) consider(What::Action, actionAt_);
        if (!scanItems_.empty()) consider(What::Scan, scanItems_.front().time);
        if (!inbox_.empty() && action_ == Action::None) consider(What::Inbox, std::max(inbox_.front().time, lastTime_));
        if (!frame_.empty()) consider(What::Stale, frameTime_ + StaleTimeout());
        if (mode_ == Mode::ModeUpload) consider(What::ModeTimeout, modeUploadSince_ + kModeUploadTimeout);
        if (what == What::None) break;
        lastTime_ = std::max(lastTime_, t);
        switch (what) {
            case What::Action: Finish(t); break;
            case What::Scan: {
                const ScanItem item = scanItems_.front();
                scanItems_.pop_front();
                RunScanItem(item);
                break;
            }
            case What::Inbox: {
                const uint8_t b = inbox_.front().value;
                inbox_.pop_front();
                Handle(t, b);
                break;
            }
            case What::Stale:
                if (frame_.size() == 1 && frame_[0] == 0 && baud_ == 300) {
                    GoIdle(t, "lone 0x00 at 300 baud: wake-up");
                    Emit(t, 0x03, ByteKind::Reply, "wake-up answer");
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
            case What::ModeTimeout:
                mode_ = Mode::Command;
                Note(t, "AD mode frames did not come; back to command mode");
                break;
            case What::None: break;
        }
    }
    lastTime_ = std::max(lastTime_, now);
}

std::vector<Unit::Delivery> Unit::TakeOutput(double now, int hostBaud) {
    std::vector<Delivery> out;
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
            if (byte == 0x00) {
                Emit(t, 0x03, ByteKind::Reply, "wake-up answer");
            } else if (byte == 0x88) {
                mode_ = Mode::SwitchWait;
                Note(t, "baud switch requested");
            } else {
                Note(t, "idle: " + Hex(byte) + " ignored");
            }
            break;
        case Mode::SwitchWait:
            if (byte <= 5) {
                sum_ = 0;
                Emit(t, byte, ByteKind::Reply, "baud code echo");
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
            if (byte == 0) {
                Note(t, "sync");
            } else {
                Note(t, "no sync byte; taking " + Hex(byte) + " as a frame");
                FrameByte(t, byte);
            }
            break;
        case Mode::Asleep: break;
        default: FrameByte(t, byte); break;
    }
}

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

void Unit::Frame(double t, uint8_t b0, uint8_t b1) {
    const std::string raw = Hex(b0) + " " + Hex(b1) + " " + Hex(static_cast<uint8_t>(b0 + b1));
    switch (mode_) {
        case Mode::Settings: {
            const int i = framesSeen_++;
            if (i == 0) {
                pendingA_ = b0;
                pendingB_ = b1;
                Note(t, "frame " + raw + ": mode bytes A, B");
            } else if (i == 1) {
                modeA_ = pendingA_;
                modeB_ = pendingB_;
                modeC_ = b0;
                gainCode_ = (modeA_ >> 2) & 7;
                Note(t, "frame " + raw + ": mode byte C");
            } else if (i == 2) {
                averaging_ = b0 ? b0 : 256;
                filter_ = b1;
                Note(t, "frame " + raw + ": averaging " + std::to_string(averaging_) + ", filter " + std::to_string(b1));
            } else {
                Note(t, "frame " + raw + ": end of settings");
                Emit(t, modeA_ & 0x1F, ByteKind::Reply, "read-back A");
                Emit(t, modeB_, ByteKind::Reply, "read-back B");
                Emit(t, modeC_, ByteKind::Reply, "read-back C");
                mode_ = Mode::Interval;
                framesSeen_ = 0;
            }
            break;
        }
        case Mode::Interval: {
            const int i = framesSeen_++;
            if (i == 0) {
                intervalCount_ = b0 | (b1 << 8);
                Note(t, "frame " + raw + ": interval lo, mid");
            } else if (i == 1) {
                intervalCount_ = (intervalCount_ & 0xFFFF) | (static_cast<uint32_t>(b0) << 16);
                scanCodes_[0] = b1;
                Note(t, "frame " + raw + ": interval hi, scan code 0");
            } else if (i == 2 || i == 3) {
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
            break;
        }
        case Mode::ModeUpload:
            if (framesSeen_ == 0 && b0 >= 32) {
                // Mode byte A is below 32: this is a command, the host gave the upload up.
                mode_ = Mode::Command;
                Note(t, "AD mode upload abandoned");
                Frame(t, b0, b1);
                break;
            }
            if (framesSeen_++ == 0) {
                pendingA_ = b0;
                pendingB_ = b1;
                Note(t, "frame " + raw + ": mode bytes A, B");
            } else {
                modeA_ = pendingA_;
                modeB_ = pendingB_;
                modeC_ = b0;
                gainCode_ = (modeA_ >> 2) & 7;
                char s[160];
                std::snprintf(s, sizeof s, "frame %s: mode byte C; gain %d, %s, %d-bit, %.4f/s", raw.c_str(), Gain(),
                              Bipolar() ? "bipolar" : "unipolar", WordLength() * 8, SampleRate());
                Note(t, s);
                Emit(t, modeA_ & 0x1F, ByteKind::Reply, "read-back A");
                Emit(t, modeB_, ByteKind::Reply, "read-back B");
                Emit(t, modeC_, ByteKind::Reply, "read-back C");
                mode_ = Mode::Command;
            }
            break;
        case Mode::Scanning:
            if (b0 == 138) {
                Note(t, "frame " + raw + ": stop");
                StopScan(t, b0 == wrongEchoOp_ ? wrongEcho_ : b0);
            } else {
                Note(t, "frame " + raw + ": " + CommandName(b0) + " ignored while scanning");
            }
            break;
        default:
            Note(t, "frame " + raw + ": " + CommandName(b0));
            Command(t, b0, b1);
            break;
    }
}

void Unit::Command(double t, uint8_t op, uint8_t arg) {
    const uint8_t echo = (op == wrongEchoOp_) ? wrongEcho_ : op;
    const std::string name = CommandName(op);
    switch (op) {
        case 1:
            if (arg & 0x80) {
                if (config_.version > 100) {
                    selectedRegister_ = arg & 3;
                    if (selectedRegister_ < 3) counters_[selectedRegister_].highNext = false;
                    Note(t, "counter/timer register " + std::to_string(selectedRegister_) + " selected");
                } else {
                    Note(t, "no counter/timer on version " + std::to_string(config_.version) + "; ignored");
                }
            } else {
                SelectInput(t, arg);
                Note(t, "input " + InputName(arg));
            }
            break;
        case 2: digOut_ = arg; break;
        case 3:
            filter_ = arg;
            prevCode_ = chanCode_;
            changeAt_ = t;
            settledAt_ = t + SettleTime();
            break;
        case 4: averaging_ = 1 << std::min<int>(arg, 15); break;
        case 7: {
            if (config_.version <= 100 || selectedRegister_ < 0) {
                Note(t, "counter/timer data ignored");
                break;
            }
            if (selectedRegister_ == 3) {
                const int which = arg >> 6;
                if (which < 3) {
                    counters_[which].control = arg;
                    counters_[which].highNext = false;
                    Note(t, "counter " + std::to_string(which) + " control word " + Hex(arg) + " (mode " +
                                std::to_string((arg >> 1) & 7) + ")");
                }
                break;
            }
            Counter& c = counters_[selectedRegister_];
            const int rw = (c.control >> 4) & 3;
            if (rw == 1 || (rw == 3 && !c.highNext)) {
                c.value = static_cast<uint16_t>((c.value & 0xFF00) | arg);
                if (rw == 3) c.highNext = true;
            } else {
                c.value = static_cast<uint16_t>((c.value & 0x00FF) | (arg << 8));
                c.highNext = false;
            }
            Note(t, "counter " + std::to_string(selectedRegister_) + " = " + std::to_string(c.value));
            break;
        }
        case 128:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, config_.digitalInputs, ByteKind::Reply, "digital inputs");
            break;
        case 129:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            action_ = Action::Conversion;
            // Wait for the filter, but answer within the host's averaging / rate + 2 s.
            actionStart_ = std::max(t, std::min(settledAt_, t + kMaxSettleWait));
            actionAt_ = actionStart_ + averaging_ / SampleRate();
            actionCode_ = chanCode_;
            break;
        case 130:
        case 131:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            SelectInput(t, arg);
            action_ = op == 130 ? Action::OffsetCal : Action::FullScaleCal;
            actionStart_ = t;
            actionAt_ = t + 4 / SampleRate();
            actionCode_ = arg;
            break;
        case 132:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            mode_ = Mode::ModeUpload;
            modeUploadSince_ = t;
            framesSeen_ = 0;
            break;
        case 134:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, static_cast<uint8_t>(config_.version), ByteKind::Reply, "version");
            break;
        case 135: {
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            const uint8_t c = static_cast<uint8_t>(sum_);
            Emit(t, c, ByteKind::Reply, "checksum");
            sum_ = 0;
            break;
        }
        case 136:
            Emit(t, echo, ByteKind::Reply, "echo " + name);
            Emit(t, 128, ByteKind::Reply, "asleep");
            mode_ = Mode::Asleep;
            break;
        case 137: StartScan(t, 1, echo); break;
        case 139: StartScan(t, 0, echo); break;
        case 140: StartScan(t, 2, echo); break;
        case 138: Emit(t, echo, ByteKind::Reply, "echo " + name); break;
        default: Note(t, op < 128 ? "no answer below 128" : "unknown command: no answer"); break;
    }
}

void Unit::Finish(double t) {
    const Action a = action_;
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
    Emit(t, echo, ByteKind::Reply, "echo " + CommandName(type == 0 ? 139 : type == 2 ? 140 : 137));
    mode_ = Mode::Scanning;
    scanItems_.clear();
    char s[120];
    std::snprintf(s, sizeof s, "scanning: type %d, %d points, every %.6f s (needs %.6f s)", type, ScanPoints(),
                  IntervalSeconds(), ScanTimeNeeded());
    Note(t, s);
    PlanScan(t);
}

void Unit::PlanScan(double start) {
    scanStart_ = start;
    const double F = 1 << baudCode_;
    const double S = SettleTime(), R = SampleRate(), A = averaging_;
    const double interval = IntervalSeconds();
    const double H = IntervalClock();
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
            t += 0.0042 * F + S + 4 / R;
            items.push_back({t, W::OffsetCal, 0x70});
            t += S + 4 / R;
            items.push_back({t, W::FullScaleCal, 0x60});
        }
        t += 0.007 * F;
        for (uint8_t code : list) {
            t += tp;
            items.push_back({t, W::Reading, code});
        }
        items.push_back({t, W::End, 0});
    }
    if (tooFast) {
        // Keep what fits into the interval, always less than a whole scan.
        std::vector<ScanItem> kept;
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
        case W::Start: Emit(t, 240, ByteKind::Framing, "scan start"); break;
        case W::Reading:
            EmitReading(t, ConvertAt(item.code, t - A / R), "scan reading " + InputName(item.code));
            if (scanType_ == 0) PlanScan(scanStart_ + IntervalSeconds() / config_.scanSpeed);
            break;
        case W::OffsetCal: Calibrate(t, false, item.code); break;
        case W::FullScaleCal: Calibrate(t, true, item.code); break;
        case W::End:
            Emit(t, 15, ByteKind::Framing, "scan end");
            PlanScan(scanStart_ + IntervalSeconds() / config_.scanSpeed);
            break;
        case W::TooFast:
            Emit(t, 10, ByteKind::Framing, "scan too fast");
            scanItems_.clear();
            mode_ = Mode::Command;
            Note(t, "the scan does not fit its interval; back to command mode");
            break;
    }
}

void Unit::StopScan(double t, uint8_t echo) {
    scanItems_.clear();
    mode_ = Mode::Command;
    Emit(t, echo, ByteKind::Reply, "echo stop");
}

}  // namespace z90sim
