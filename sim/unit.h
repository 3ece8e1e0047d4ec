// The simulated Model Z90 unit: bytes in, bytes out, on a clock the caller
// supplies. It does no I/O; the z90sim program connects it to a pseudo-terminal,
// tests drive it directly.
//
// Every call takes `now` (seconds on the caller's clock, never decreasing) and
// `hostBaud`, the rate the host's side of the line runs at (0 when no host has
// the line open). A byte is only understood when both sides run at one rate.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "analog.h"

namespace z90sim {

struct UnitConfig {
    int version = 90;              // firmware version; above 100 the unit has a counter/timer
    uint8_t digitalInputs = 0xA5;  // what opcode 128 reports
    InputTable inputs = DefaultInputs();
    uint64_t seed = 1;             // noise generator
    bool pacing = true;            // output bytes take 10 bit times each on the line
    double scanSpeed = 1.0;        // scans, and the readings in them, come this many times faster
};

// What the unit's output byte stands for; fault injection counts bytes inside
// readings on their own, since corrupting them gives wrong values rather
// than protocol errors.
enum class ByteKind { Reply, Reading, Framing };

struct OutByte {
    uint8_t value = 0;
    double time = 0;   // when its last bit reaches the host
    int baud = 300;    // the rate it was sent at
    ByteKind kind = ByteKind::Reply;
    std::string note;
};

class Unit {
public:
    enum class Mode {
        Idle,        // 300 baud, answers a wake-up 0x00 with 0x03
        SwitchWait,  // got 0x88, waits for the baud code
        AwaitSync,   // switched; waits for the host's 0x00 at the new rate
        Settings,    // four settings frames, then the read-back A B C
        Interval,    // five interval and scan-list frames
        Command,
        ModeUpload,  // after 132: two mode frames, then the read-back
        Scanning,
        Asleep,
    };

    explicit Unit(UnitConfig config = {});

    // A byte from the host, arrived at `now`.
    void Receive(double now, int hostBaud, uint8_t byte);
    // Runs everything the unit does up to `now`.
    void Advance(double now);
    // Output bytes whose time has come, oldest first. Bytes sent at a rate other
    // than `hostBaud` are still returned, with `lost` set, so a trace shows them.
    struct Delivery {
        OutByte byte;
        bool lost = false;
    };
    std::vector<Delivery> TakeOutput(double now, int hostBaud);

    // The earliest time at which Advance or TakeOutput has something to do
    // (a negative value: nothing pending).
    double NextEventTime() const;

    // Notes on what the unit understood (frames, state changes), for a trace.
    using NoteSink = std::function<void(double time, const std::string& text)>;
    void SetNoteSink(NoteSink sink) { notes_ = std::move(sink); }

    // Introspection for tests and the trace.
    Mode CurrentMode() const { return mode_; }
    int Baud() const { return baud_; }
    uint8_t Checksum() const { return static_cast<uint8_t>(sum_); }
    int ScanPoints() const;
    double IntervalSeconds() const;
    // Ticks a second of the interval count at the current line rate.
    double IntervalClock() const;
    double SampleRate() const;
    int RemoteAveraging() const { return averaging_; }
    int Gain() const { return 1 << gainCode_; }
    int WordLength() const { return (modeB_ & 0x80) ? 3 : 2; }
    bool Bipolar() const { return (modeB_ & 0x10) == 0; }
    int Filter() const { return filter_; }
    uint8_t ChannelCode() const { return chanCode_; }
    uint8_t DigitalOutputs() const { return digOut_; }
    uint16_t CounterValue(int counter) const { return counters_[counter & 3].value; }
    uint8_t CounterControl(int counter) const { return counters_[counter & 3].control; }
    // Makes opcode `opcode` answer with `echo` instead of its own code.
    void SetWrongEcho(int opcode, uint8_t echo) {
        wrongEchoOp_ = opcode;
        wrongEcho_ = echo;
    }

    // The code a conversion of `chanCode` would give at time t with the current
    // settings (with noise, averaged as the unit averages).
    uint32_t ConvertAt(uint8_t chanCode, double t);

    static const char* ModeName(Mode m);
    static std::string CommandName(uint8_t opcode);

private:
    struct Counter {
        uint8_t control = 0;
        uint16_t value = 0;
        bool highNext = false;
    };
    struct InByte {
        double time;
        uint8_t value;
    };
    enum class Action { None, Conversion, OffsetCal, FullScaleCal };
    // What the unit has pending, with its time: one list that both
    // NextEventTime and Advance read.
    enum class Event { None, Action, Scan, Inbox, Stale, ModeTimeout, Output };
    struct PendingEvent {
        Event what;
        double time;
    };
    struct PendingList {
        PendingEvent events[6];
        int count = 0;
    };
    PendingList Pending() const;
    struct ScanItem {
        double time;
        enum class What { Start, Reading, OffsetCal, FullScaleCal, End, TooFast } what;
        uint8_t code;  // channel code of a reading
    };

    void Note(double t, const std::string& text);
    void Emit(double t, uint8_t value, ByteKind kind, std::string note);
    void EmitReading(double t, uint32_t code, const std::string& what);
    void Handle(double t, uint8_t byte);
    void FrameByte(double t, uint8_t byte);
    void Frame(double t, uint8_t b0, uint8_t b1);
    void SettingsFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1);
    void IntervalFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1);
    void ModeUploadFrame(double t, const std::string& raw, uint8_t b0, uint8_t b1);
    void ScanningFrame(double t, const std::string& raw, uint8_t b0);
    void Command(double t, uint8_t opcode, uint8_t arg);
    void Select(double t, uint8_t arg);
    void CounterData(double t, uint8_t arg);
    // The AD mode: bytes A and B wait for C, then all three apply at once;
    // the read-back reports them.
    void TakeModeAB(double t, const std::string& raw, uint8_t a, uint8_t b);
    void ApplyMode(uint8_t c);
    void ReadBackMode(double t);
    void GoIdle(double t, const std::string& why);
    void SelectInput(double t, uint8_t code);
    void Finish(double t);
    void StartScan(double t, int type, uint8_t echo);
    void PlanScan(double start);
    void RunScanItem(const ScanItem& item);
    void StopScan(double t, uint8_t echo);
    double SettleTime() const;
    double ScanTimeNeeded() const;
    double StaleTimeout() const { return baud_ <= 300 ? 0.1 : 0.25; }
    std::vector<uint8_t> ScanList() const;
    void Calibrate(double t, bool fullScale, uint8_t code);
    double Analog(uint8_t code, double t);
    uint32_t CodeFor(double mv) const;

    UnitConfig config_;
    Rng rng_;
    NoteSink notes_;
    Mode mode_ = Mode::Idle;
    int baud_ = 300;
    int baudCode_ = 5;
    uint32_t sum_ = 0;
    double lastTime_ = 0;

    std::deque<InByte> inbox_;
    std::vector<uint8_t> frame_;
    double frameTime_ = 0;  // arrival of the frame's last byte
    int framesSeen_ = 0;    // frames of the sign-on upload so far
    std::deque<OutByte> out_;
    double lineFree_ = 0;

    // Settings
    uint8_t modeA_ = 0, modeB_ = 0x87, modeC_ = 0xA1;
    int gainCode_ = 0;
    int averaging_ = 1;
    int filter_ = 2;
    uint8_t chanCode_ = 0;
    uint8_t digOut_ = 0;
    uint32_t intervalCount_ = 7811;
    uint8_t scanCodes_[6] = {0, 0, 0, 0, 0, 0};
    uint8_t pendingA_ = 0, pendingB_ = 0;
    Counter counters_[4];
    int selectedRegister_ = -1;
    double settledAt_ = 0;
    double changeAt_ = 0;
    uint8_t prevCode_ = 0;
    double modeUploadSince_ = 0;

    // Calibration: reading = (x - zero) * scale with x = input * gain
    double zeroMv_ = 0;
    double scale_ = 1;

    // Work in progress
    Action action_ = Action::None;
    double actionAt_ = 0;
    double actionStart_ = 0;
    uint8_t actionCode_ = 0;

    int scanType_ = 1;
    double scanStart_ = 0;
    std::deque<ScanItem> scanItems_;

    int wrongEchoOp_ = -1;
    uint8_t wrongEcho_ = 0;
};

}  // namespace z90sim
