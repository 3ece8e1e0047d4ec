// The trace of the line (ADQ32_TRACE=FILE, "-" for standard error): every
// byte each way with its time and what the host meant by it or took it for,
// in the same lines as z90sim's --trace, so that a real unit's trace and a
// simulator's compare line by line.
//
// Three parts: LineDecoder (pure: bytes in, meanings out), FormatTraceLine
// (pure: one line of text) and TracingPort, a Port that forwards every call
// to the platform's port and, only once a trace was asked for, shows the
// bytes to the decoder and writes its lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "port.h"

namespace adq {

struct TraceLine {
    enum class Kind { Host, Unit, Note };
    int64_t us = 0;  // since the trace started
    Kind kind = Kind::Note;
    uint8_t byte = 0;
    std::string meaning;
};

// "%12.6f  host>unit 81  meaning", or a note without a byte.
std::string FormatTraceLine(const TraceLine& line);

// What the host sent and what it expects back, followed from the bytes each
// way. Lines whose meaning needs later bytes (a word's value, the end of a
// stop) are held back, and every line comes out in the order it happened.
class LineDecoder {
public:
    void Opened();
    void Closed();
    void Rate(int32_t baud) { rate_ = baud; }
    void HostByte(int64_t us, uint8_t byte);
    void UnitByte(int64_t us, uint8_t byte);
    // Everything held gets its meaning now: the host has moved on (it
    // writes, purges, closes) and will read no more of what it waited for.
    void Settle();
    // The lines ready to write, oldest first.
    std::vector<TraceLine> Take();
    // A line of the host's own (the port opened or closed).
    void HostNote(int64_t us, const std::string& text) { Note(us, text); }

private:
    enum class Phase { Wake, BaudCode, EchoWait, Sync, Settings, Interval, Command, ModeUpload };
    // What the host expects next from the unit.
    struct Expect {
        enum class What { Byte, Word, Stream } what = What::Byte;
        std::string meaning;  // a byte's meaning, a word's name
        int value = -1;       // the byte the host expects, -1 for any
    };
    // One item of the scan stream.
    struct StreamItem {
        int framing = -1;  // the framing byte, or -1 for a word
        std::string meaning;
    };
    struct Held {
        TraceLine line;
        bool ready = false;
        bool boundary = false;  // came where a new item of the scan stream begins
    };

    void Frame(int64_t us, uint8_t b0, uint8_t b1);
    void CommandFrame(uint8_t op, uint8_t arg);
    void Note(int64_t us, const std::string& text);
    void Push(const TraceLine& line, bool ready, bool boundary = false);
    void StartScan(int type);
    // One byte of a word: the word's lines get their meaning once it is whole.
    void WordByte(const std::string& name);
    void StreamByte(uint8_t byte);
    void FinishStop();
    int WordLength() const { return (modeB_ & 0x80) ? 3 : 2; }
    bool Bipolar() const { return (modeB_ & 0x10) == 0; }

    Phase phase_ = Phase::Wake;
    int32_t rate_ = 0;
    int32_t tracedRate_ = 0;
    std::vector<uint8_t> frame_;
    int framesSeen_ = 0;
    uint8_t baudCode_ = 0;
    uint8_t pendingB_ = 0x87;  // mode byte B, until C applies it
    uint8_t modeB_ = 0x87;
    uint8_t channel_ = 0;
    uint8_t scanCodes_[6] = {};

    std::deque<Expect> expect_;
    bool scanning_ = false;  // the host started a scan and has not seen it end
    bool stopping_ = false;  // ... and sent its stop
    std::vector<StreamItem> stream_;
    size_t streamAt_ = 0;
    // The word being received: its name, and the index of its first line.
    std::string wordName_;
    std::vector<uint8_t> word_;
    int64_t wordFirst_ = -1;

    std::deque<Held> held_;
    int64_t heldBase_ = 0;    // index of held_.front() among all lines
    int64_t stopFirst_ = -1;  // index of the first line after the stop frame
};

// A port that traces the line when ADQ32_TRACE names a file ("-" for
// standard error). The setting is read at the first Open; unset, nothing is
// opened or written, and each call costs one test of a pointer. The file is
// appended to and line-buffered: a line is written whole, and no write waits
// for the disk. A file that cannot be opened gets one message on standard
// error, and the port runs untraced.
class TracingPort final : public ForwardingPort {
public:
    using MicrosFn = int64_t (*)();
    explicit TracingPort(Port& inner, MicrosFn now = nullptr);
    ~TracingPort() override;
    TracingPort(const TracingPort&) = delete;
    TracingPort& operator=(const TracingPort&) = delete;

    Handle Open(int number) override;
    bool Setup(Handle h, int32_t baud, uint32_t in, uint32_t out) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) override;
    bool Read(Handle h, uint8_t* byte) override;
    int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) override;
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;

    // Writes what is held and closes the file (at the end of the process).
    void Finish();

private:
    Port& To(Handle) override { return inner_; }
    void Start();
    int64_t Now() const;
    void Host(const uint8_t* bytes, int32_t n);
    void Unit(const uint8_t* bytes, int32_t n);
    void Flush();

    Port& inner_;
    MicrosFn now_;
    bool started_ = false;
    FILE* file_ = nullptr;  // non-null: tracing
    int64_t startUs_ = 0;
    LineDecoder decoder_;
};

}  // namespace adq
