/*
 * Decides, byte by byte, what a faulty line does and reports it as passages, leaving the sending
 * and tracing to the caller. Random faults draw from one seeded generator shared by both
 * directions, so the order of the bytes matters for repeating a run. CountSent and the Due methods
 * only tell that a lasting fault has come up; the caller must answer with GoSilent or Disconnect,
 * which stops it from being reported again.
 */
#include "faults.h"

#include <cstdio>

namespace z90sim {

// Seed 1, for example, starts the generator at 7936.
FaultInjector::FaultInjector(const Faults& faults, uint64_t seed) : faults_(faults) { rng_.Seed(seed * 7919 + 17); }

void FaultInjector::Configure(Unit& unit) const {
    if (faults_.wrongEchoOpcode >= 0)
        unit.SetWrongEcho(faults_.wrongEchoOpcode, static_cast<uint8_t>(faults_.wrongEchoValue));
}

std::vector<FaultInjector::Passage> FaultInjector::ToUnit(uint8_t b) {
    if (!In()) return {{b, true, ""}};
    // Hits draws a random number only for a probability above 0, so switching one fault on shifts
    // the draws of the others.
    if (Hits(faults_.drop)) {
        ++dropped_;
        return {{b, false, "[fault: dropped]"}};
    }
    std::vector<Passage> out;
    if (Hits(faults_.corrupt)) {
        const uint8_t c = Flip(b);
        ++corrupted_;
        char s[48];
        std::snprintf(s, sizeof s, "[fault: %02X corrupted to %02X] ", b, c);
        out.push_back({c, true, s});
    } else {
        out.push_back({b, true, ""});
    }
    if (Hits(faults_.insert)) {
        ++inserted_;
        out.push_back({static_cast<uint8_t>(rng_.Next()), true, "[fault: inserted]"});
    }
    return out;
}

std::vector<FaultInjector::Passage> FaultInjector::ToHost(uint8_t b, ByteKind kind) {
    if (!Out()) return {{b, true, ""}};
    std::vector<Passage> out;
    if (Hits(faults_.drop)) {
        ++dropped_;
        out.push_back({b, false, " [fault: dropped]"});
    } else if (Hits(faults_.corrupt)) {
        const uint8_t c = Flip(b);
        ++corrupted_;
        // Also counted in corrupted_, so this is a share of that number, not an addition to it.
        if (kind == ByteKind::Reading) ++corruptedReadings_;
        char s[48];
        std::snprintf(s, sizeof s, " [fault: corrupted to %02X]", c);
        out.push_back({c, true, s});
    } else {
        out.push_back({b, true, ""});
    }
    // A dropped byte may still be followed by noise on the line.
    if (Hits(faults_.insert)) {
        ++inserted_;
        out.push_back({static_cast<uint8_t>(rng_.Next()), true, "[fault: inserted]"});
    }
    return out;
}

FaultInjector::Onset FaultInjector::CountSent() {
    ++sent_;
    Onset o;
    // The count already includes the current byte: a limit of 10 strikes with the tenth byte, and
    // 0 with the first.
    o.silent = !silenced_ && faults_.silentAfterBytes >= 0 && sent_ >= faults_.silentAfterBytes;
    o.disconnect = !disconnected_ && faults_.disconnectAfterBytes >= 0 && sent_ >= faults_.disconnectAfterBytes;
    return o;
}

bool FaultInjector::SilenceDue(double now) const {
    return !silenced_ && faults_.silentAfterSeconds >= 0 && now >= faults_.silentAfterSeconds;
}

bool FaultInjector::DisconnectDue(double now) const {
    return !disconnected_ && faults_.disconnectAfterSeconds >= 0 && now >= faults_.disconnectAfterSeconds;
}

double FaultInjector::NextDeadline(double now) const {
    double next = -1;
    // A deadline equal to `now` is left out, as the Due methods already report it. With silence at
    // 5 s and disconnection at 9 s, the answer is 5 at now = 2, 9 at now = 5 and -1 at now = 9.
    for (double d : {faults_.silentAfterSeconds, faults_.disconnectAfterSeconds})
        if (d >= 0 && d > now && (next < 0 || d < next)) next = d;
    return next;
}

std::string FaultInjector::Summary() const {
    if (!faults_.Any()) return "";
    // A wrong echo alone, or a silence or disconnection that has not struck yet, gives no report.
    if (!(faults_.drop > 0 || faults_.corrupt > 0 || faults_.insert > 0 || silenced_ || disconnected_)) return "";
    char s[200];
    std::snprintf(s, sizeof s, "faults: %ld dropped, %ld corrupted (%ld of them inside readings), %ld inserted%s%s",
                  dropped_, corrupted_, corruptedReadings_, inserted_, silenced_ ? ", went silent" : "",
                  disconnected_ ? ", disconnected" : "");
    return s;
}

}  // namespace z90sim
