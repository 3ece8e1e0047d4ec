// What the line does to the bytes between the unit and its host: random
// drops, bit flips and insertions in the directions asked for, a unit that
// falls silent and a line that drops after so many bytes or seconds. Seeded,
// so a run repeats exactly; no I/O, so z90sim and the tests put it on any
// line and any clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analog.h"
#include "unit.h"

namespace z90sim {

struct Faults {
    enum class Direction { Out, In, Both };
    double drop = 0;     // probability per byte
    double corrupt = 0;  // probability per byte (one bit flipped)
    double insert = 0;   // probability per byte that a random byte follows it
    Direction direction = Direction::Out;
    long silentAfterBytes = -1;
    double silentAfterSeconds = -1;
    long disconnectAfterBytes = -1;
    double disconnectAfterSeconds = -1;
    int wrongEchoOpcode = -1;
    int wrongEchoValue = 0x55;

    bool Any() const {
        return drop > 0 || corrupt > 0 || insert > 0 || silentAfterBytes >= 0 || silentAfterSeconds >= 0 ||
               disconnectAfterBytes >= 0 || disconnectAfterSeconds >= 0 || wrongEchoOpcode >= 0;
    }
};

class FaultInjector {
public:
    FaultInjector(const Faults& faults, uint64_t seed);

    // Applies the faults that act inside the unit (a wrong echo).
    void Configure(Unit& unit) const;

    // One byte on its way, as it goes on: `sent` false when the line lost it;
    // `note` says what befell it, for a trace ("" when nothing did).
    struct Passage {
        uint8_t value;
        bool sent;
        std::string note;
    };
    // A byte from the host to the unit: the byte itself (perhaps dropped or
    // changed) and, unless it was dropped, perhaps an inserted one behind it.
    std::vector<Passage> ToUnit(uint8_t byte);
    // A byte from the unit to the host: the byte itself (perhaps dropped or
    // changed) and perhaps an inserted one behind it.
    std::vector<Passage> ToHost(uint8_t byte, ByteKind kind);

    // A byte reached the host's side: what the count of them brought about.
    struct Onset {
        bool silent = false;
        bool disconnect = false;
    };
    Onset CountSent();
    // Whether the time-out faults are due at `now` (seconds since the line
    // came up) and have not yet struck.
    bool SilenceDue(double now) const;
    bool DisconnectDue(double now) const;
    // The next instant at which one of them is due, after `now`; negative
    // when none is.
    double NextDeadline(double now) const;

    void GoSilent() { silenced_ = true; }
    void Disconnect() { disconnected_ = true; }
    bool silenced() const { return silenced_; }
    bool disconnected() const { return disconnected_; }

    // The counts for the report at exit, "" when there is nothing to say.
    std::string Summary() const;

private:
    bool Hits(double p) { return p > 0 && rng_.Uniform() < p; }
    bool In() const { return faults_.direction != Faults::Direction::Out; }
    bool Out() const { return faults_.direction != Faults::Direction::In; }
    uint8_t Flip(uint8_t b) { return static_cast<uint8_t>(b ^ (1u << (rng_.Next() % 8))); }

    Faults faults_;
    Rng rng_;
    bool silenced_ = false;
    bool disconnected_ = false;
    long sent_ = 0;
    long dropped_ = 0, corrupted_ = 0, corruptedReadings_ = 0, inserted_ = 0;
};

}  // namespace z90sim
