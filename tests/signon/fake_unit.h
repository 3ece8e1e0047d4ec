// A Model Z90 played on a FakeLine: wake-up, baud switch, settings upload,
// interval and scan list, and the status commands, with knobs for the ways a
// unit can go wrong during a sign-on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_line.h"

namespace adq::test {

class FakeUnit {
public:
    using Bytes = FakeLine::Bytes;

    explicit FakeUnit(FakeLine& line) : line_(line) {
        line_.peer = [this](FakeLine&, uint8_t b) { Take(b); };
    }
    ~FakeUnit() { line_.peer = nullptr; }

    // Knobs. The faults hit attempts 1 to faultyAttempts only.
    int faultyAttempts = 99;
    bool answersWake = true;
    int threesPerWake = 1;        // 2: the second 3 falls into the quiet check
    bool chattersAfterSwitch = false;
    bool echoesBaud = true;
    int echoOffset = 0;           // added to the echoed baud code
    int64_t readBackDelayMs = 2;  // after the last settings byte
    uint8_t readBackXor = 0;      // spoils the third read-back byte
    uint8_t unitFlags = 0;        // bits 5 to 7 of the first read-back byte
    Bytes afterScanList;          // bytes for the host to drain
    bool floodsAfterScanList = false;  // then sends without end (FakeLine::Flood)
    bool answersVersion = true;
    uint8_t version = 100;
    uint8_t inputs = 0x3C;
    // Runs when the unit takes the baud code, before it echoes.
    std::function<void()> onBaudCode;

    // What it took.
    int attempts = 0;
    Bytes settings;   // the four settings frames
    Bytes scanList;   // the five interval and scan-list frames
    std::vector<Bytes> commands;  // frames after the sign-on's
    bool stopped = false;

    // Forgets where it was, as after a power cycle.
    void Reset() {
        state_ = State::kWake;
        opens_ = Opens();
        frame_.clear();
        modeFrames_ = 0;
    }

private:
    enum class State { kWake, kBaud, kSwitched, kAfterReopen, kSettings, kScanList, kCommands, kClosed };

    bool Faulty() const { return attempts <= faultyAttempts; }

    void Send(const Bytes& bytes, int64_t delayMs = 1, int64_t gapMs = 0) {
        for (uint8_t b : bytes) sum_ = static_cast<uint8_t>(sum_ + b);
        line_.Arrive(bytes, delayMs, gapMs);
    }

    std::ptrdiff_t Opens() const {
        return std::count_if(line_.calls.begin(), line_.calls.end(),
                             [](const std::string& c) { return c.rfind("open", 0) == 0; });
    }

    void Take(uint8_t b) {
        const auto opens = Opens();
        if (opens != opens_) {
            opens_ = opens;
            if (state_ == State::kSwitched) {
                state_ = State::kAfterReopen;
            } else {
                state_ = State::kWake;
                ++attempts;
            }
        }
        switch (state_) {
            case State::kWake:
                if (b == 0x00 && line_.baud == 300 && (answersWake || !Faulty())) {
                    Send(Bytes(Faulty() ? threesPerWake : 1, 3), 1, 3);
                } else if (b == 0x88) {
                    sum_ = 0;
                    state_ = State::kBaud;
                    if (chattersAfterSwitch && Faulty()) Send({0x55}, 20);
                }
                break;
            case State::kBaud: {
                if (onBaudCode) onBaudCode();
                state_ = State::kWake;  // a unit that did not echo its code stays at 300 baud
                if (!echoesBaud && Faulty()) break;
                const auto echo = static_cast<uint8_t>(b + (Faulty() ? echoOffset : 0));
                Send({echo}, 1);
                if (echo == b) state_ = State::kSwitched;
                break;
            }
            case State::kSwitched:
                break;
            case State::kAfterReopen:
                if (b == 0x00) {
                    settings.clear();
                    state_ = State::kSettings;
                }
                break;
            case State::kSettings:
                settings.push_back(b);
                if (settings.size() == 12) {
                    const Bytes back = {static_cast<uint8_t>(settings[0] | unitFlags), settings[1],
                                        static_cast<uint8_t>(settings[3] ^ (Faulty() ? readBackXor : 0))};
                    Send(back, Faulty() ? readBackDelayMs : 2);
                    scanList.clear();
                    state_ = State::kScanList;
                }
                break;
            case State::kScanList:
                scanList.push_back(b);
                if (scanList.size() == 15) {
                    if (!afterScanList.empty()) Send(afterScanList, 5, 1);
                    if (floodsAfterScanList) line_.Flood(0x55);
                    frame_.clear();
                    modeFrames_ = 0;
                    state_ = State::kCommands;
                }
                break;
            case State::kCommands:
                frame_.push_back(b);
                if (frame_.size() == 3) Command();
                break;
            case State::kClosed:
                break;
        }
    }

    void Command() {
        const Bytes f = frame_;
        frame_.clear();
        commands.push_back(f);
        if (modeFrames_ > 0) {
            if (--modeFrames_ == 0) {
                const auto& first = commands[commands.size() - 2];
                Send({static_cast<uint8_t>(first[0] | unitFlags), first[1], f[0]}, 2);
            }
            return;
        }
        switch (f[0]) {
            case 128: Send({128, inputs}); break;
            case 132: Send({132}); modeFrames_ = 2; break;
            case 134:
                if (answersVersion || !Faulty()) Send({134, version});
                break;
            case 135: {
                const uint8_t c = static_cast<uint8_t>(sum_ + 135);
                Send({135, c});
                sum_ = 0;
                break;
            }
            case 136: Send({128}, 50); break;
            case 138:
                stopped = true;
                state_ = State::kClosed;
                break;
            default: break;
        }
    }

    FakeLine& line_;
    State state_ = State::kWake;
    std::ptrdiff_t opens_ = 0;
    Bytes frame_;
    int modeFrames_ = 0;
    uint8_t sum_ = 0;
};

}  // namespace adq::test
