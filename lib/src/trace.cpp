/*
 * Forwards port calls to an inner port and, when ADQ32_TRACE names a target, writes the bytes that
 * crossed the line there with their time and meaning. TracingPort calls the inner port first and
 * hands what was really sent or received to the LineDecoder. The decoder follows sign-on, commands
 * and scans from the host's bytes and queues in expect_ what the unit should answer. Lines wait in
 * held_ until their meaning is known, since a reading's value needs its last byte; Flush writes
 * those Take releases. Settle closes what is still open and runs before the port's state changes
 * or the trace ends.
 */
#include "trace.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "adq32.h"
#include "frame.h"
#include "opcodes.h"

namespace adq {

namespace {

constexpr double kFullScaleMv = 5000.0;
constexpr double kCounts24 = 16777216.0;
// The sign-on sends the three interval bytes and the six scan codes in five frames, the last one
// padded with 0.
constexpr int kIntervalFrames = 5;

std::string Hex(uint8_t b) {
    char s[4];
    std::snprintf(s, sizeof s, "%02X", b);
    return s;
}

// Bits 4 to 6 are the channel and bits 0 to 3 the input on it, so 0x25 reads "ch2/5"; bit 7 is
// dropped.
std::string InputName(uint8_t code) {
    return "ch" + std::to_string((code >> 4) & 7) + "/" + std::to_string(code & 15);
}

// The words for each command, as the unit's own trace names them.
std::string CommandName(uint8_t opcode) {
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

// The steady clock counts from an arbitrary point but never steps back, so Now() subtracts
// startUs_ to get times from the start of the trace.
int64_t SteadyMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string FormatTraceLine(const TraceLine& line) {
    char head[64];
    const double t = static_cast<double>(line.us) / 1e6;
    switch (line.kind) {
        case TraceLine::Kind::Host: std::snprintf(head, sizeof head, "%12.6f  host>unit %02X  ", t, line.byte); break;
        case TraceLine::Kind::Unit: std::snprintf(head, sizeof head, "%12.6f  unit>host %02X  ", t, line.byte); break;
        case TraceLine::Kind::Note: std::snprintf(head, sizeof head, "%12.6f             ", t); break;
    }
    return head + line.meaning + "\n";
}

// A line that is not ready has its meaning filled in later, by WordByte, FinishStop or Settle. The
// boundary flag marks a scan byte that came where an item of the stream may begin.
void LineDecoder::Push(const TraceLine& line, bool ready, bool boundary) {
    held_.push_back({line, ready, boundary});
}

void LineDecoder::Note(int64_t us, const std::string& text) { Push({us, TraceLine::Kind::Note, 0, text}, true); }

// Releases lines strictly from the front, so one byte with an open meaning holds back all lines
// after it and the trace keeps its order. heldBase_ counts the lines already released; added to a
// place in held_ it gives a number that stays valid while the front is popped, which is how
// wordFirst_ and stopFirst_ are kept.
std::vector<TraceLine> LineDecoder::Take() {
    std::vector<TraceLine> out;
    // What came after a stop waits until the stop's end shows which byte was its echo.
    while (!held_.empty() && held_.front().ready && !(stopping_ && heldBase_ >= stopFirst_)) {
        out.push_back(std::move(held_.front().line));
        held_.pop_front();
        ++heldBase_;
    }
    return out;
}

void LineDecoder::Opened() {
    Settle();
    expect_.clear();
    frame_.clear();
    scanning_ = false;
    // The sign-on reopens the port at the new rate after a baud code the
    // unit echoed; any other open starts a sign-on.
    if (phase_ != Phase::Sync) phase_ = Phase::Wake;
}

// Leaves phase_ alone: the sign-on closes the port between the baud code's echo and the reopening,
// and Opened must still find Sync there.
void LineDecoder::Closed() {
    Settle();
    expect_.clear();
    frame_.clear();
    scanning_ = false;
}

void LineDecoder::HostByte(int64_t us, uint8_t byte) {
    // The host writes once it has what it waited for; but while scanning,
    // its stop frame goes out between the unit's bytes.
    if (!scanning_ || stopping_) Settle();
    std::string meaning;
    // A new rate is named once, on the first byte the host sends at it.
    if (rate_ > 0 && rate_ != tracedRate_) {
        meaning = "(host line at " + std::to_string(rate_) + " baud)";
        tracedRate_ = rate_;
    }
    Push({us, TraceLine::Kind::Host, byte, meaning}, true);

    switch (phase_) {
        case Phase::EchoWait:
            // The host gave up on the echo and starts again.
            phase_ = Phase::Wake;
            [[fallthrough]];
        case Phase::Wake:
            if (byte == op::kWake) {
                // Each wake-up 0 queues an answer of its own, and the sign-on may send ten before
                // one comes. The baud switch clears what is left over, or the echo of the baud
                // code would be matched against an old wake-up answer.
                expect_.push_back({Expect::What::Byte, "wake-up answer", op::kAwake});
            } else if (byte == op::kBaudSwitch) {
                expect_.clear();
                phase_ = Phase::BaudCode;
            }
            return;
        case Phase::BaudCode:
            baudCode_ = byte;
            expect_.push_back({Expect::What::Byte, "baud code echo", byte});
            phase_ = Phase::EchoWait;
            return;
        case Phase::Sync:
            phase_ = Phase::Settings;
            framesSeen_ = 0;
            // The sign-on sends a lone 0 at the new rate before its first frame. Taken into
            // frame_, it would spoil the first group of three bytes.
            if (byte == op::kWake) return;
            break;
        default: break;
    }
    frame_.push_back(byte);
    if (frame_.size() < static_cast<size_t>(kFrameBytes)) return;
    const uint8_t b0 = frame_[0], b1 = frame_[1], b2 = frame_[2];
    // A good check byte completes the frame. Otherwise just the oldest byte is dropped, so that
    // the grouping finds its place again: after a stray X, the bytes X A B fail the check, and A B
    // C is tried when C arrives.
    if (BuildFrame(b0, b1)[2] == b2) {
        frame_.clear();
        Frame(us, b0, b1);
    } else {
        Note(us, "frame " + Hex(b0) + " " + Hex(b1) + " " + Hex(b2) + ": bad check byte");
        frame_.erase(frame_.begin());
    }
}

// The meaning of a frame depends on phase_, because settings, interval and mode bytes travel in
// the same three-byte form as commands. The first three phases count their frames in framesSeen_;
// anything else is read as a command.
void LineDecoder::Frame(int64_t us, uint8_t b0, uint8_t b1) {
    const std::string raw = "frame " + Hex(b0) + " " + Hex(b1) + " " + Hex(BuildFrame(b0, b1)[2]) + ": ";
    // The value -1 means that no particular byte is expected, so the read-back is named but not
    // compared.
    auto readBack = [this] {
        for (const char* part : {"read-back A", "read-back B", "read-back C"})
            expect_.push_back({Expect::What::Byte, part, -1});
    };
    switch (phase_) {
        case Phase::Settings: {
            const int i = framesSeen_++;
            if (i == 0) {
                // Mode byte B is parked here and reaches modeB_ with the frame that carries byte
                // C, when the mode is complete.
                pendingB_ = b1;
                Note(us, raw + "mode bytes A, B");
            } else if (i == 1) {
                modeB_ = pendingB_;
                Note(us, raw + "mode byte C");
            } else if (i == 2) {
                // The sign-on sends the low 8 bits of the averaging count, so a count of 256
                // arrives as 0.
                Note(us, raw + "averaging " + std::to_string(b0 ? b0 : 256) + ", filter " + std::to_string(b1));
            } else {
                Note(us, raw + "end of settings");
                readBack();
                phase_ = Phase::Interval;
                framesSeen_ = 0;
            }
            return;
        }
        case Phase::Interval: {
            const int i = framesSeen_++;
            if (i == 0) {
                Note(us, raw + "interval lo, mid");
            } else if (i == 1) {
                scanCodes_[0] = b1;
                Note(us, raw + "interval hi, scan code 0");
            } else if (i < kIntervalFrames - 1) {
                // Frames 2 and 3 carry two codes each: i = 2 fills codes 1 and 2, i = 3 fills
                // codes 3 and 4.
                scanCodes_[2 * i - 3] = b0;
                scanCodes_[2 * i - 2] = b1;
                Note(us, raw + "scan codes " + std::to_string(2 * i - 3) + ", " + std::to_string(2 * i - 2));
            } else {
                scanCodes_[5] = b0;
                Note(us, raw + "scan code 5");
                phase_ = Phase::Command;
            }
            return;
        }
        case Phase::ModeUpload:
            // Mode byte A is below 32: a command means the host gave the upload up.
            if (framesSeen_ == 0 && b0 >= 32) {
                phase_ = Phase::Command;
                break;
            }
            if (framesSeen_++ == 0) {
                pendingB_ = b1;
                Note(us, raw + "mode bytes A, B");
            } else {
                modeB_ = pendingB_;
                Note(us, raw + "mode byte C");
                readBack();
                phase_ = Phase::Command;
            }
            return;
        default: break;
    }
    Note(us, raw + CommandName(b0) + (scanning_ && b0 != op::kStop ? " ignored while scanning" : ""));
    // A running scan keeps its expectations, because readings go on arriving until the unit has
    // acted on the stop. CommandFrame would clear them. stopFirst_ marks the first line after the
    // stop frame, from which Take holds everything back.
    if (scanning_) {
        if (b0 == op::kStop && !stopping_) {
            stopping_ = true;
            stopFirst_ = heldBase_ + static_cast<int64_t>(held_.size());
        }
        return;
    }
    CommandFrame(b0, b1);
}

void LineDecoder::CommandFrame(uint8_t opcode, uint8_t arg) {
    // What was expected before is past: the host asks anew.
    expect_.clear();
    auto echo = [&] { expect_.push_back({Expect::What::Byte, "echo " + CommandName(opcode), opcode}); };
    auto then = [&](Expect::What what, const std::string& meaning, int value = -1) {
        expect_.push_back({what, meaning, value});
    };
    switch (opcode) {
        case op::kSelectChannel:
            // Select channel also addresses the counter registers, as in WriteCntr. An argument
            // with bit 7 set leaves channel_ as it was, so later readings keep their input name.
            if (!(arg & 0x80)) channel_ = arg;
            break;
        case op::kDigitalInputs:
            echo();
            then(Expect::What::Byte, "digital inputs");
            break;
        case op::kConvert:
            echo();
            then(Expect::What::Word, "reading " + InputName(channel_));
            break;
        case op::kOffsetCal:
        case op::kFullScaleCal:
            channel_ = arg;
            echo();
            then(Expect::What::Word,
                 std::string(opcode == op::kOffsetCal ? "offset" : "full-scale") + " calibration on " + InputName(arg));
            break;
        case op::kADMode:
            echo();
            // After the echo the host sends two frames of mode bytes, which must not be read as
            // commands.
            phase_ = Phase::ModeUpload;
            framesSeen_ = 0;
            break;
        case op::kVersion:
            echo();
            then(Expect::What::Byte, "version");
            break;
        case op::kChecksum:
            echo();
            then(Expect::What::Byte, "checksum");
            break;
        case op::kSleep:
            echo();
            then(Expect::What::Byte, "asleep", op::kAsleep);
            break;
        case op::kStartNormalScan: StartScan(1); break;
        case op::kStartSingleScan: StartScan(0); break;
        case op::kStartSelfCalScan: StartScan(2); break;
        case op::kStop: echo(); break;
        // Commands such as filter or averaging queue no answer, so a byte that follows them is
        // traced as not expected.
        default: break;
    }
}

// Lays out one scan as a list of items that UnitByte walks round and round. A framing item holds
// the byte it must be; a reading has -1. A single-channel scan has one reading and no start or end
// byte.
void LineDecoder::StartScan(int type) {
    const uint8_t opcode = type == 0 ? op::kStartSingleScan : type == 2 ? op::kStartSelfCalScan : op::kStartNormalScan;
    expect_.push_back({Expect::What::Byte, "echo " + CommandName(opcode), opcode});
    expect_.push_back({Expect::What::Stream, "", -1});
    stream_.clear();
    streamAt_ = 0;
    if (type == 0) {
        stream_.push_back({-1, "scan reading " + InputName(channel_)});
    } else {
        stream_.push_back({ADQ32_SCAN_START, "scan start"});
        if (type == 2) {
            stream_.push_back({-1, "offset calibration on " + InputName(op::kSysCalOffsetInput)});
            stream_.push_back({-1, "full-scale calibration on " + InputName(op::kSysCalFullScaleInput)});
        }
        // Each scan code holds the first input in its high four bits and the last in its low four.
        // A code of 0x25 for channel 1 gives ch1/2 to ch1/5; a code whose first input lies above
        // its last gives no reading.
        for (int c = 0; c < 6; ++c)
            for (int k = scanCodes_[c] >> 4; k <= (scanCodes_[c] & 15); ++k)
                stream_.push_back({-1, "scan reading " + InputName(static_cast<uint8_t>(c * 16 + k))});
        stream_.push_back({ADQ32_SCAN_END, "scan end"});
    }
    scanning_ = true;
    stopping_ = false;
}

// Matches the byte against the front of expect_. A Byte entry is used up at once and a Word entry
// when its last byte is in, while a Stream entry stays at the front for as long as the scan runs.
void LineDecoder::UnitByte(int64_t us, uint8_t byte) {
    if (expect_.empty()) {
        Push({us, TraceLine::Kind::Unit, byte, "not expected"}, true);
        return;
    }
    // A copy, because the entry is popped below while its value is still needed.
    const Expect e = expect_.front();
    switch (e.what) {
        case Expect::What::Byte: {
            std::string meaning = e.meaning;
            if (e.value >= 0 && byte != e.value) meaning += " (expected " + Hex(static_cast<uint8_t>(e.value)) + ")";
            Push({us, TraceLine::Kind::Unit, byte, meaning}, true);
            expect_.pop_front();
            // A matching echo lets the next Opened keep Sync and expect settings. A wrong one
            // sends the decoder back to the wake-up, as the sign-on itself starts over.
            if (phase_ == Phase::EchoWait && e.value == baudCode_ && expect_.empty())
                phase_ = byte == baudCode_ ? Phase::Sync : Phase::Wake;
            return;
        }
        case Expect::What::Word:
            Push({us, TraceLine::Kind::Unit, byte, ""}, false);
            word_.push_back(byte);
            WordByte(e.meaning);
            if (word_.empty()) expect_.pop_front();
            return;
        case Expect::What::Stream: {
            // Must be read before the byte joins word_. FinishStop and Settle use it to tell a
            // stop echo or a too-fast mark from the same value in the middle of a reading.
            const bool boundary = word_.empty();
            const StreamItem& item = stream_[streamAt_];
            if (item.framing < 0) {
                Push({us, TraceLine::Kind::Unit, byte, ""}, false, boundary);
                word_.push_back(byte);
                WordByte(item.meaning);
                // WordByte empties word_ when the reading is complete, and that is the sign to
                // move to the next item. After the last item the walk returns to the first.
                if (word_.empty()) streamAt_ = (streamAt_ + 1) % stream_.size();
            } else if (byte == item.framing) {
                Push({us, TraceLine::Kind::Unit, byte, item.meaning}, true, boundary);
                streamAt_ = (streamAt_ + 1) % stream_.size();
            } else if (byte == ADQ32_SCAN_TOO_FAST) {
                Push({us, TraceLine::Kind::Unit, byte, "scan too fast"}, true, boundary);
                scanning_ = false;
                expect_.pop_front();
            } else {
                // streamAt_ stays where it is, so decoding goes on once the awaited framing byte
                // arrives.
                Push({us, TraceLine::Kind::Unit, byte, "not expected"}, true, boundary);
            }
            return;
        }
    }
}

// Called after each byte of a reading has been pushed. The first call notes where the reading
// starts in held_; the last one works out the value, writes it into the lines of all its bytes and
// makes them ready.
void LineDecoder::WordByte(const std::string& name) {
    if (word_.size() == 1) {
        wordFirst_ = heldBase_ + static_cast<int64_t>(held_.size()) - 1;
        wordName_ = name;
    }
    const int w = WordLength();
    if (static_cast<int>(word_.size()) < w) return;
    uint32_t c = 0;
    // The low byte comes first: 0x34 then 0x12 gives 0x1234.
    for (int i = w - 1; i >= 0; --i) c = (c << 8) | word_[i];
    // The count's value on the unit's scale: 5000 mV over 2^24 counts.
    double mv = (w == 3 ? c : c * 256.0) * (kFullScaleMv / kCounts24);
    // A two-byte count is scaled by 256 to the 24-bit range: 32768 becomes 8388608 counts, or 2500
    // mV. Bipolar stretches 0 to 5000 mV over -5000 to 5000, so the same count then reads 0 mV.
    if (Bipolar()) mv = mv * 2 - kFullScaleMv;
    char value[160];
    std::snprintf(value, sizeof value, "%s = %u (%.3f mV)", name.c_str(), c, mv);
    const char* part[3] = {" low", w == 3 ? " mid" : " high", " high"};
    for (int i = 0; i < w; ++i) {
        Held& h = held_[static_cast<size_t>(wordFirst_ - heldBase_ + i)];
        h.line.meaning = std::string(value) + part[i];
        h.ready = true;
    }
    word_.clear();
}

// Runs once the host writes again or the line is settled. Until then a byte equal to the stop
// opcode might still be the start of a reading. The comparison with stopFirst_ keeps a byte from
// before the stop frame from being taken for the echo.
void LineDecoder::FinishStop() {
    // The unit stops between two items of its stream and ends with its
    // echo: the last byte, when it came where an item begins, is the echo.
    if (!held_.empty() && heldBase_ + static_cast<int64_t>(held_.size()) - 1 >= stopFirst_) {
        Held& last = held_.back();
        if (last.line.kind == TraceLine::Kind::Unit && last.line.byte == op::kStop && last.boundary) {
            last.line.meaning = "echo stop";
            last.ready = true;
            if (word_.size() == 1) word_.clear();
        }
    }
    stopping_ = false;
    scanning_ = false;
    expect_.clear();
    stopFirst_ = -1;
}

// Gives every held line a final meaning, so that the next Take can release them all. A stop under
// way is finished first, because that may turn the last open byte into its echo.
void LineDecoder::Settle() {
    if (stopping_) FinishStop();
    // A scan stream that stopped on a byte 10 where an item begins: the
    // unit said the scan does not fit its interval.
    if (scanning_ && word_.size() == 1 && !held_.empty()) {
        Held& last = held_.back();
        if (!last.ready && last.line.byte == ADQ32_SCAN_TOO_FAST && last.boundary) {
            last.line.meaning = "scan too fast";
            last.ready = true;
            word_.clear();
            scanning_ = false;
            expect_.clear();
        }
    }
    // What is still open here belongs to a reading whose last byte did not come.
    for (Held& h : held_) {
        if (h.ready) continue;
        h.line.meaning = wordName_ + " (incomplete)";
        h.ready = true;
    }
    // A polled reading that was cut off is given up, or the next bytes would be counted towards
    // it. A scan's Stream entry stays.
    if (!word_.empty() && !expect_.empty() && expect_.front().what == Expect::What::Word) expect_.pop_front();
    word_.clear();
}

TracingPort::TracingPort(Port& inner, MicrosFn now) : inner_(inner), now_(now ? now : SteadyMicros) {}

TracingPort::~TracingPort() { Finish(); }

int64_t TracingPort::Now() const { return now_() - startUs_; }

void TracingPort::Start() {
    // Set before the early returns, so the environment is read at the first Open and a file that
    // cannot be opened is reported once. file_ then stays null, which makes the other calls plain
    // forwarding.
    started_ = true;
    const char* path = std::getenv("ADQ32_TRACE");
    if (!path || !*path) return;
    if (std::strcmp(path, "-") == 0) {
        file_ = stderr;
    } else {
        file_ = std::fopen(path, "a");
        if (!file_) {
            std::fprintf(stderr, "adq32: cannot open the trace file '%s' (ADQ32_TRACE): %s; no trace is written\n",
                         path, std::strerror(errno));
            return;
        }
        // Line buffering hands each finished line on at once. setvbuf has to come before the first
        // output to the file.
        std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
    }
    startUs_ = now_();
    std::fputs("# adq32 trace of the line\n#     time  direction byte  meaning\n", file_);
}

// Needs an open file_; the callers check it.
void TracingPort::Flush() {
    for (const TraceLine& line : decoder_.Take()) std::fputs(FormatTraceLine(line).c_str(), file_);
}

Handle TracingPort::Open(int number) {
    if (!started_) Start();
    const Handle h = inner_.Open(number);
    if (file_ && h != kNoPort) {
        decoder_.Opened();
        decoder_.HostNote(Now(), "host opened the port");
        Flush();
    }
    return h;
}

bool TracingPort::Setup(Handle h, int32_t baud, uint32_t in, uint32_t out) {
    const bool ok = inner_.Setup(h, baud, in, out);
    if (file_ && ok) decoder_.Rate(baud);
    return ok;
}

void TracingPort::Close(Handle h) {
    inner_.Close(h);
    if (!file_) return;
    // Settles the open bytes before the note is queued, so the note follows them in the trace.
    decoder_.Closed();
    decoder_.HostNote(Now(), "host closed the port");
    Flush();
}

// Bytes written in one call share one time stamp.
void TracingPort::Host(const uint8_t* bytes, int32_t n) {
    const int64_t us = Now();
    for (int32_t i = 0; i < n; ++i) decoder_.HostByte(us, bytes[i]);
    Flush();
}

// The time is that of the host's read, which may be later than the byte's arrival.
void TracingPort::Unit(const uint8_t* bytes, int32_t n) {
    const int64_t us = Now();
    for (int32_t i = 0; i < n; ++i) decoder_.UnitByte(us, bytes[i]);
    Flush();
}

bool TracingPort::Write(Handle h, uint8_t byte) {
    const bool ok = inner_.Write(h, byte);
    if (file_ && ok) Host(&byte, 1);
    return ok;
}

int32_t TracingPort::WriteSome(Handle h, const uint8_t* bytes, int32_t n) {
    const int32_t sent = inner_.WriteSome(h, bytes, n);
    // Traces the count the inner port accepted, which may be less than n.
    if (file_ && sent > 0) Host(bytes, sent);
    return sent;
}

bool TracingPort::Read(Handle h, uint8_t* byte) {
    const bool ok = inner_.Read(h, byte);
    if (file_ && ok) Unit(byte, 1);
    return ok;
}

int32_t TracingPort::ReadSome(Handle h, uint8_t* bytes, int32_t n) {
    const int32_t got = inner_.ReadSome(h, bytes, n);
    if (file_ && got > 0) Unit(bytes, got);
    return got;
}

// Bytes discarded by the purge never pass through Read, so they are not in the trace. A reading
// they belonged to cannot be completed and is settled now.
void TracingPort::Purge(Handle h) {
    inner_.Purge(h);
    if (!file_) return;
    decoder_.Settle();
    Flush();
}

void TracingPort::PurgeInput(Handle h) {
    inner_.PurgeInput(h);
    if (!file_) return;
    decoder_.Settle();
    Flush();
}

// Clearing file_ makes a second call do nothing and stops tracing, while calls still reach the
// inner port. stderr belongs to the whole process, so it is flushed and left open.
void TracingPort::Finish() {
    if (!file_) return;
    decoder_.Settle();
    Flush();
    if (file_ != stderr) std::fclose(file_);
    else std::fflush(file_);
    file_ = nullptr;
}

}  // namespace adq
