#include "signon.h"

#include <cfloat>
#include <cmath>

#include "settings.h"

namespace adq {

namespace {

constexpr int kAttempts = 4;
constexpr int kWakeTries = 10;
constexpr int32_t kWakeTryTicks = 10;
constexpr int32_t kSignOnBaud = 300;
constexpr float kQuietSeconds = 0.1f;
constexpr float kEchoSeconds = 1.0f;
// The wait after the scan list, before what came meanwhile is discarded.
constexpr int32_t kSettleTicks = 4;
constexpr float kTicksPerSecond = 18.2f;

// Bits on the line per byte: start, 8 data, stop.
constexpr int32_t kBitsPerByte = 10;
// The close sequence is four bytes; give them their time at the slowest rate
// the port may run at, and some margin, to leave the port.
constexpr int32_t kCloseDrainMs = 4 * kBitsPerByte * 1000 / 300 + 100;

// Truncation toward zero into the 32-bit range, NaN as 0, for the interval
// count of a ScanInterval the unit cannot count.
int32_t SaturatingTrunc(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0f) return INT32_MAX;
    if (x <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}

// Narrows to single precision, holding values beyond its range at its limits.
float ToFloat(double x) {
    if (x > FLT_MAX) return FLT_MAX;
    if (x < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(x);
}

enum class Outcome { kSignedOn, kRetry, kFail };

class SignOnRun {
public:
    SignOnRun(Link& link, DeviceBlock* block) : link_(link), block_(block) {}

    int16_t Run() {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const Outcome outcome = Attempt();
            if (outcome == Outcome::kSignedOn) return 1;
            CloseSlot();
            if (outcome == Outcome::kFail) return 0;
        }
        return 0;
    }

private:
    Outcome Attempt() {
        link_.CurrentPort = block_->Port;
        CloseSlot();
        if (!SetUpPort(kSignOnBaud)) return Outcome::kFail;

        if (!WakeUp()) return Outcome::kFail;
        link_.WaitTicks(5);
        // The unit must fall quiet after its 3.
        if (ByteWithin(kQuietSeconds)) return Outcome::kRetry;

        link_.ReceiveChecksum = 0;
        link_.WriteByte(136);
        if (ByteWithin(kQuietSeconds)) return Outcome::kRetry;
        link_.WaitTicks(2);
        link_.WriteByte(block_->BaudCode);
        if (!ByteWithin(kEchoSeconds)) return Outcome::kFail;
        if (link_.ReplyBytes[0] != block_->BaudCode) return Outcome::kRetry;

        CloseSlot();
        if (!SetUpPort(kBaudTable[block_->BaudCode])) return Outcome::kFail;
        link_.WaitTicks(5);
        link_.WriteByte(0);

        BuildADMode(link_, block_);
        link_.SendCommand(block_->ModeGain, block_->ModeFlags);
        link_.SendCommand(block_->ModeRate, 0);
        link_.SendCommand(static_cast<int32_t>(block_->RemoteAveraging & 0xFF), block_->Filter);
        link_.SendCommand(0, 0);
        if (!link_.ReadReply(3, kEchoSeconds, &link_.ReplyBytes[1]) ||
            !ModeReadBackMatches(*block_, &link_.ReplyBytes[1]))
            return Outcome::kRetry;

        const IntervalBytes n =
            ComputeIntervalBytes(block_->ScanInterval, block_->BaudCode, block_->CounterPreset);
        const int16_t* codes = block_->ScanCodes;
        link_.SendCommand(n.lo, n.mid);
        link_.SendCommand(n.hi, codes[0]);
        link_.SendCommand(codes[1], codes[2]);
        link_.SendCommand(codes[3], codes[4]);
        link_.SendCommand(codes[5], 0);
        link_.WaitTicks(kSettleTicks);
        // A line that never goes quiet holds the drain no longer than the wait.
        link_.DrainInput(&link_.ReplyBytes[0], kSettleTicks / kTicksPerSecond);

        link_.BufferCount = 0;
        if (!GetVer(link_, block_)) return Outcome::kRetry;
        if (block_->Version > 100) InitCntrs(link_, block_);
        return Outcome::kSignedOn;
    }

    // Opens COM(Port+1) into its slot and sets the line up at `baud`. On
    // failure the caller closes whatever was opened.
    bool SetUpPort(int32_t baud) {
        if (!link_.OpenSlot(block_->Port, baud, block_->InQueueSize, block_->OutQueueSize)) return false;
        link_.PurgePort();
        return true;
    }

    void CloseSlot() { link_.CloseSlot(block_->Port); }

    // Sends 0 every 10 ticks, at most ten times, until the unit answers 3.
    bool WakeUp() {
        for (int t = 0; t < kWakeTries; ++t) {
            link_.WriteByte(0);
            const int64_t end = TicksAt(link_.Ms()) + kWakeTryTicks;
            int32_t noise = 0;
            for (int64_t now = link_.Ms(); TicksAt(now) < end; now = link_.Ms()) {
                if (link_.ReadByte(&link_.ReplyBytes[0])) {
                    if (link_.ReplyBytes[0] == 3) return true;
                    // Other bytes are line noise. Once those read are used
                    // up, the next look waits their line time: a line that
                    // never stops talking is not read in a busy loop.
                    ++noise;
                    if (link_.Buffered() == 0) {
                        link_.port.WaitLineTime(link_.CurrentHandle(), noise,
                                                static_cast<int32_t>(MsForTick(end) - now));
                        noise = 0;
                    }
                    continue;
                }
                link_.YieldUntil(MsForTick(end));
            }
        }
        return false;
    }

    bool ByteWithin(float seconds) { return link_.ReadReply(1, seconds, &link_.ReplyBytes[0]) != 0; }

    Link& link_;
    DeviceBlock* block_;
};

}  // namespace

IntervalBytes ComputeIntervalBytes(double scanInterval, int16_t baudCode, int32_t counterPreset) {
    const float base = counterPreset < 0 ? 3906.25f : 4882.8125f;
    const float h = std::ldexp(base, -baudCode);
    // Each step is rounded to single precision, as the unit's host computed it.
    const float seconds = ToFloat(scanInterval + 0.00005);
    const float product = seconds * h;
    float d = product - 1.0f;
    const int32_t hi = SaturatingTrunc(d * 0x1p-16f);
    d = d - static_cast<float>(hi) * 65536.0f;
    const int32_t mid = SaturatingTrunc(d * 0x1p-8f);
    d = d - static_cast<float>(mid) * 256.0f;
    const int32_t lo = SaturatingTrunc(d);
    return {static_cast<uint8_t>(lo), static_cast<uint8_t>(mid), static_cast<uint8_t>(hi)};
}

int16_t SignOn(Link& link, DeviceBlock* block) {
    // Port and BaudCode index the port table and the baud table.
    if (!block || block->Port < 0 || block->Port >= kPortSlots || block->BaudCode < 0 || block->BaudCode >= kBaudCodes)
        return 0;
    return SignOnRun(link, block).Run();
}

int16_t CloseDevice(Link& link) {
    if (link.CurrentHandle() == kNoPort) return 1;
    link.SendCommand(138, 0);
    link.WriteByte(0);
    // The stop command must reach the unit before the port closes.
    link.CloseCurrent(kCloseDrainMs);
    return 1;
}

}  // namespace adq
