#include "settings.h"

#include <cmath>
#include <cstdint>

#include "numeric.h"
#include "opcodes.h"

namespace adq {

namespace {

// Bytes of the status replies: the echo and one data byte, kept from
// ReplyBytes[1] on as all multi-byte replies are.
constexpr int kEcho = 1;
constexpr int kData = 2;

// The unit answers the sleep command within this time.
constexpr float kSleepReplySeconds = 0.5f;

// ReadReply takes the time-out in single precision; ReplyTimeoutFor keeps it
// well inside that range.
float ReplyLimit(const Link& link) { return static_cast<float>(link.ReplyTimeout); }

// Sends a query frame and reads its echo and data byte; true when both came
// and the echo matches.
bool Query(Link& link, int32_t opcode, int32_t operand) {
    link.SendCommand(opcode, operand);
    return link.ReadReply(2, ReplyLimit(link), &link.ReplyBytes[kEcho]) &&
           link.ReplyBytes[kEcho] == static_cast<uint8_t>(opcode);
}

}  // namespace

uint8_t AveragingCode(uint32_t remoteAveraging) {
    uint8_t code = 0;
    while (remoteAveraging > 1) {
        remoteAveraging >>= 1;
        ++code;
    }
    return code;
}

int16_t GainCode(int16_t gain) {
    float g = gain;
    int16_t code = 0;
    while (g > 1.0f) {
        g /= 2.0f;
        ++code;
    }
    return static_cast<int16_t>(code & 7);
}

double ReplyTimeoutFor(const DeviceBlock& block) {
    const double rate = block.SampleRate;
    // Not a positive rate (0, negative, NaN): time the reply as if nothing
    // were averaged, instead of dividing by it.
    if (!(rate > 0.0)) return 2.0;
    const double seconds = static_cast<double>(block.RemoteAveraging) / rate + 2.0;
    return seconds < kLongestReplyTimeout ? seconds : kLongestReplyTimeout;
}

double ConversionSeconds(const DeviceBlock& block) {
    const double rate = block.SampleRate;
    if (!(rate > 0.0)) return 0.0;
    const double seconds = std::ldexp(1.0, AveragingCode(block.RemoteAveraging)) / rate;
    return seconds < kLongestReplyTimeout ? seconds : kLongestReplyTimeout;
}

float RealisedRate(int32_t divider) { return static_cast<float>(kRateClock / divider); }

int32_t RateDivider(float sampleRate) {
    double q;
    if (sampleRate == 0.0f) q = std::signbit(sampleRate) ? -INFINITY : INFINITY;
    else q = kRateClock / static_cast<double>(sampleRate);
    int32_t t = SaturatingTrunc(q);
    // A stored rate is 19531.25 / d rounded to single precision, which may lie
    // a hair above the exact quotient: q then truncates to d - 1. Such a rate
    // goes back to its own divider, so that building the mode again from the
    // realised rate keeps it; any other rate truncates.
    if (t >= 0 && t < kMaxDivider && RealisedRate(t + 1) == sampleRate) ++t;
    return static_cast<int32_t>(static_cast<uint32_t>(t) & kMaxDivider);
}

void BuildADMode(Link& link, DeviceBlock* block) {
    const int32_t divider = RateDivider(block->SampleRate);
    block->ModeRate = static_cast<int16_t>(divider & 0xFF);
    block->ModeFlags = static_cast<int16_t>((divider & 0x700) >> 8);
    if (divider != 0) block->SampleRate = RealisedRate(divider);
    link.ReplyTimeout = ReplyTimeoutFor(*block);
    block->ModeGain = static_cast<int16_t>(GainCode(block->Gain) * 4 + block->StandBy);
    if (block->WordLength == 3) block->ModeFlags = static_cast<int16_t>(block->ModeFlags | 0x80);
    if (block->Polarity == 0) block->ModeFlags = static_cast<int16_t>(block->ModeFlags | 0x10);
}

int16_t SetChanCode(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    link.SendCommand(op::kSelectChannel, ChannelCode(*block));
    return 1;
}

int16_t SetDigOut(Link& link, int32_t value) {
    link.SendCommand(op::kDigitalOutputs, value);
    return 1;
}

int16_t SetFilter(Link& link, int32_t code) { return link.SendCommand(op::kFilter, code); }

int16_t RemoteAvg(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    link.ReplyTimeout = ReplyTimeoutFor(*block);
    link.SendCommand(op::kAveraging, AveragingCode(block->RemoteAveraging));
    return 1;
}

int16_t SendADMode(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    link.SendCommand(op::kADMode, 0);
    if (!link.ReadReply(1, ReplyLimit(link), &link.ReplyBytes[0]) || link.ReplyBytes[0] != op::kADMode) return 0;
    BuildADMode(link, block);
    link.SendCommand(block->ModeGain, block->ModeFlags);
    link.SendCommand(block->ModeRate, 0);
    if (!link.ReadReply(3, ReplyLimit(link), &link.ReplyBytes[1])) return 0;
    return ModeReadBackMatches(*block, &link.ReplyBytes[1]) ? 1 : 0;
}

bool ModeReadBackMatches(const DeviceBlock& block, const uint8_t* back) {
    // The unit keeps its own flags in bits 5 to 7 of the first byte.
    return (back[0] & 0x1F) == (block.ModeGain & 0x1F) && back[1] == static_cast<uint8_t>(block.ModeFlags) &&
           back[2] == static_cast<uint8_t>(block.ModeRate);
}

int16_t GetDigIn(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    if (!Query(link, op::kDigitalInputs, op::kDigitalInputsOperand)) return 0;
    block->DigitalInputs = link.ReplyBytes[kData];
    return 1;
}

int16_t GetVer(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    if (!Query(link, op::kVersion, 0)) return 0;
    block->Version = link.ReplyBytes[kData];
    return 1;
}

int16_t GetCheckSum(Link& link) {
    // By now the library's sum holds the echo and c as well: (2 * c) mod 256
    // when the unit's c covers exactly the bytes received before them.
    const bool ok = Query(link, op::kChecksum, 1) &&
                    (2 * link.ReplyBytes[kData]) % 256 == link.ReceiveChecksum;
    link.ReceiveChecksum = 0;
    return ok ? 1 : 0;
}

int16_t GotoSleep(Link& link) {
    link.SendCommand(op::kSleep, 0);
    link.PauseSeconds(kSleepReplySeconds);
    const int32_t count = link.DrainInput(&link.ReplyBytes[0], kSleepReplySeconds);
    return count > 0 && link.ReplyBytes[0] == op::kAsleep ? 1 : 0;
}

int16_t WriteCntr(Link& link, DeviceBlock* block, int32_t counter, int32_t count) {
    if (!block) return 0;
    // C++ division truncates toward zero, so low keeps the sign of count and
    // the frames carry its low 8 bits; no step can overflow.
    const int32_t high = count / 256;
    const int32_t low = count - 256 * high;
    // The register select ORs the fields in, unlike ChannelCode's sum.
    link.SendCommand(op::kSelectChannel, op::kCounterCount | counter | block->Channel * 16 | block->SubChannel);
    link.SendCommand(op::kCounterData, low);
    return link.SendCommand(op::kCounterData, high);
}

int16_t InitCntrs(Link& link, DeviceBlock* block) {
    int16_t last = 0;
    for (int32_t counter = 0; counter < 3; ++counter) {
        // 8254 control word: counter number, low byte then high byte, mode 2
        // for counter 0 and mode 1 for the others, binary counting.
        link.SendCommand(op::kSelectChannel, op::kCounterControl | block->Channel * 16 | block->SubChannel);
        link.SendCommand(op::kCounterData, counter * 64 + 48 + (counter == 0 ? 4 : 2));
        last = WriteCntr(link, block, counter, counter < 2 ? block->CounterPreset : 1);
    }
    return last;
}

void FilterDelay(Link& link, int32_t filter) {
    const int k = static_cast<int16_t>(filter) == 0 ? 4 : 0;
    link.PauseSeconds(static_cast<float>(2 * k) + 0.5f);
}

}  // namespace adq
