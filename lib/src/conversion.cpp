#include "conversion.h"

#include <algorithm>

#include "numeric.h"
#include "opcodes.h"
#include "settings.h"

namespace adq {

namespace {

constexpr float kSysCalSeconds = 2.0f;

// Multi-byte replies land in ReplyBytes[1..4]. A WordLength the unit does
// not know (anything but 2 or 3) still never reads past that room.
constexpr int32_t kReplyRoom = 4;
int32_t ReplyLength(int32_t n) { return std::clamp(n, 1, kReplyRoom); }

// Sends one calibration frame and waits for the echo and the word behind it;
// without checkEcho any first byte will do.
int16_t Calibrate(Link& link, const DeviceBlock& block, uint8_t opcode, int32_t input, float seconds,
                  bool checkEcho) {
    link.SendCommand(opcode, input);
    const int32_t n = ReplyLength(block.WordLength + 1);
    if (!link.ReadReply(n, seconds, &link.ReplyBytes[1])) return 0;
    return (!checkEcho || link.ReplyBytes[1] == opcode) ? 1 : 0;
}

}  // namespace

double Counts2Volts(int32_t counts, int32_t wordLength, int32_t polarity) {
    double mv = static_cast<double>(counts) * 0.0002980232;
    if (static_cast<int16_t>(wordLength) == 2) mv = 256.0 * mv;
    if (static_cast<int16_t>(polarity) != 0) mv = mv * 2.0 - 5000.0;
    return mv;
}

int16_t GetConversion(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    const auto timeout = static_cast<float>(link.ReplyTimeout);
    // Late or unasked bytes must not end up in the reading. A line that never
    // goes quiet holds the drain no longer than the reply's own limit.
    link.DiscardStale(&link.ReplyBytes[0], timeout);
    link.SendCommand(op::kConvert, 0);

    // The unit echoes at once and sends the word when it has converted: one
    // sleep for both and the conversion between them, and one read.
    const int32_t n = ReplyLength(block->WordLength);
    Pace pace;
    pace.behind = n;
    pace.workUs = static_cast<int64_t>(std::min(ConversionSeconds(*block), static_cast<double>(timeout)) * 1e6);
    int64_t echoAt = 0;
    if (link.Receive(&link.ReplyBytes[0], 1, link.DeadlineAfter(timeout), pace, &echoAt) < 1) {
        block->ErrorCode = ADQ32_CONV_ERR_NO_REPLY;
        return 0;
    }
    if (link.ReplyBytes[0] != op::kConvert) {
        block->ErrorCode = link.ReplyBytes[0];
        return 0;
    }

    const uint8_t* word = &link.ReplyBytes[1];
    // The word's limit counts from the echo, where a wait for it would have
    // begun.
    if (link.Receive(&link.ReplyBytes[1], n, link.DeadlineAfter(timeout, echoAt)) < n) {
        block->ErrorCode = ADQ32_CONV_ERR_SHORT;
        return 0;
    }
    int32_t counts = word[0];
    if (n >= 2) counts += 256 * word[1];
    if (block->WordLength == 3) counts += 65536 * word[2];
    block->Counts = counts;
    block->Millivolts = Counts2Volts(counts, block->WordLength, block->Polarity);
    return 1;
}

int16_t OffsetCal(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    const auto seconds = static_cast<float>(link.ReplyTimeout + 2.0);
    return Calibrate(link, *block, op::kOffsetCal, ChannelCode(*block), seconds, true);
}

int16_t FullScaleCal(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    const auto seconds = static_cast<float>(link.ReplyTimeout + 2.0);
    return Calibrate(link, *block, op::kFullScaleCal, ChannelCode(*block), seconds, true);
}

int16_t SysCal(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    // The unit's system calibration is defined at gain 1; a failure after the
    // switch leaves Gain at 1 for the caller to restore.
    const int16_t workingGain = block->Gain;
    if (workingGain != 1) {
        block->Gain = 1;
        if (!SendADMode(link, block)) return 0;
    }
    if (!Calibrate(link, *block, op::kOffsetCal, op::kSysCalOffsetInput, kSysCalSeconds, false)) return 0;
    if (!Calibrate(link, *block, op::kFullScaleCal, op::kSysCalFullScaleInput, kSysCalSeconds, false)) return 0;
    if (workingGain == block->Gain) return 1;

    // The zero shifts with the gain, so the offset is taken again there.
    block->Gain = workingGain;
    if (!SendADMode(link, block)) return 0;
    return Calibrate(link, *block, op::kOffsetCal, op::kSysCalOffsetInput, kSysCalSeconds, false);
}

}  // namespace adq
