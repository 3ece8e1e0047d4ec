#include "scanning.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "conversion.h"
#include "filter.h"
#include "frame.h"
#include "numeric.h"
#include "opcodes.h"
#include "scan_assembler.h"
#include "scantime.h"
#include "signon.h"

namespace adq {

namespace {

constexpr float kRecoveryPauseSeconds = 0.2f;

// The least time from the first byte of a framed scan to its last: the
// unit's own pace for its points (the quicker of its two timing models, so
// the wait never outlasts the unit) and the line time of the last reading
// and the end byte, or the line time of the whole scan when that is longer.
int64_t ScanSpreadMs(const DeviceBlock& block, int32_t n) {
    const double byteSeconds = 10.0 / BaudFor(block.BaudCode);
    const double line = (n - 1) * byteSeconds;
    const double measure = ScanMeasureSeconds(block, true) + block.WordLength * byteSeconds;
    const double spread = measure > line ? measure : line;
    return spread > 0 && spread < 3600 ? static_cast<int64_t>(spread * 1000) : 0;
}
constexpr float kSingleChannelExtraSeconds = 2.5f;

// What a stop's silence allows beyond the unit's timing model: a tenth for
// its clock, and the host's own delays in delivering bytes (a USB adapter
// holds them up to 16 ms).
constexpr double kQuietSlack = 1.1;
constexpr double kQuietMarginMs = 50.0;
// A wait no finite limit reaches: the stop's own limit then applies.
constexpr int64_t kNoQuietMs = INT64_MAX / 4;

double ByteSeconds(const DeviceBlock& block) {
    const int32_t baud = BaudFor(block.BaudCode);
    return 10.0 / (baud > 0 ? baud : kBaudTable[kBaudCodes - 1]);
}

// Whole milliseconds that `bytes` take on the block's line.
int64_t LineMs(const DeviceBlock& block, int32_t bytes) {
    return static_cast<int64_t>(std::ceil(bytes * ByteSeconds(block) * 1000.0));
}

// How long the line must stay quiet after a 138 for it to be the unit's last
// byte: the longest gap inside a scan, then the reading after it and one byte
// more on the line, with slack.
int64_t StopQuietMs(const DeviceBlock& block) {
    const double gap = LongestScanGapSeconds(block) + (block.WordLength + 1) * ByteSeconds(block);
    const double ms = kQuietSlack * gap * 1000.0 + kQuietMarginMs;
    if (!(ms >= 0.0 && ms < static_cast<double>(kNoQuietMs))) return kNoQuietMs;
    return static_cast<int64_t>(std::ceil(ms));
}

// Milliseconds from now until the end of a scan's time-out, kept finite
// whatever the block holds. The cap, a year, lies far above the longest
// interval the unit can count (4233 s x 32 at 300 baud).
int64_t ScanTimeoutMs(double scanInterval) {
    constexpr double kLongestMs = 365.0 * 86400000.0;
    const double ms = (scanInterval + 2.0) * 1000.0;
    if (!(ms > 0.0)) return 0;
    return static_cast<int64_t>(std::min(ms, kLongestMs));
}

}  // namespace

int32_t ScanByteCount(const DeviceBlock& block) {
    // 16-bit fields: the products stay well inside 32 bits, negative included.
    const int32_t p = block.PointsPerScan;
    const int32_t w = block.WordLength;
    switch (block.ScanType) {
        case ADQ32_SCAN_SINGLE: return w;
        case ADQ32_SCAN_SELFCAL: return (p + 2) * w + 2;
        default: return p * w + 2;
    }
}

int16_t StartScanning(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    const double settle = SettleTime(block->Filter);
    link.BufferCount = 0;

    uint8_t command = op::kStartNormalScan;
    if (block->ScanType == ADQ32_SCAN_SELFCAL) {
        command = op::kStartSelfCalScan;
    } else if (block->ScanType == ADQ32_SCAN_SINGLE) {
        // The unit measures the selected input; its filter must settle on it
        // before the first reading.
        link.SendCommand(op::kSelectChannel, ChannelCode(*block));
        link.PauseSeconds(static_cast<float>(2.0 * settle + 0.5));
        link.PauseSeconds(kSingleChannelExtraSeconds);
        command = op::kStartSingleScan;
    }
    link.SendCommand(command, block->SubChannel);

    if (!link.ReadReply(1, static_cast<float>(link.ReplyTimeout), &link.ReplyBytes[0])) return 0;
    return link.ReplyBytes[0] == command ? 1 : 0;
}

int16_t GetOneScan(Link& link, DeviceBlock* block, int32_t* buffer) {
    if (!block || !buffer) return 0;
    // The unit's bytes that the host has not taken: what the link has read
    // ahead is not lost. Unsigned on purpose: a queue smaller than 10 bytes
    // never counts as full.
    if (link.InputBeyond(block->InQueueSize - 10u)) {
        block->ErrorCode = ADQ32_SCAN_ERR_OVERFLOW;
        return 0;
    }

    const int32_t n = ScanByteCount(*block);
    ScanAssembler scan(n, block->ScanType, buffer, link.BufferCount);
    if (scan.state() == ScanState::kOverflow) {
        block->ErrorCode = ADQ32_SCAN_ERR_OVERFLOW;
        return 0;
    }

    const int64_t deadline = link.Ms() + ScanTimeoutMs(block->ScanInterval);
    uint8_t bytes[ADQ32_SCAN_BUFFER_CAPACITY];
    // A single-channel scan's bytes come back to back; a framed scan's as
    // the unit measures its points.
    Pace pace;
    if (block->ScanType != ADQ32_SCAN_SINGLE) pace.spreadMs = ScanSpreadMs(*block, n);
    const int32_t arrived = link.Receive(bytes, n, deadline, pace);
    for (int32_t i = 0; i < arrived; ++i) scan.Feed(bytes[i]);
    link.BufferCount = scan.inUse();

    switch (scan.Stop()) {
        case ScanState::kWhole:
            if (block->ScanType != ADQ32_SCAN_SINGLE) RemoveFromBuffer(link, 1, buffer);
            return 1;
        case ScanState::kTooFast:
        case ScanState::kShort:
            block->ErrorCode = ScanErrorCode(scan.state());
            // A sign-on stops the unit's stream and puts it back in command
            // mode, with the buffer emptied; the caller starts scanning again.
            link.PauseSeconds(kRecoveryPauseSeconds);
            SignOn(link, block);
            return 0;
        default:
            block->ErrorCode = ScanErrorCode(scan.state());
            return 0;
    }
}

void Gconv(Link& link, DeviceBlock* block, int32_t* buffer) {
    if (!block || !buffer) return;
    // Elements 0 to 2 always lie within the buffer's capacity; with fewer in
    // use the reading takes what they hold and the buffer ends up empty. Each
    // element stands for one byte from the unit: only its low eight bits
    // count, so whatever the caller left there the reading stays in
    // 0..16,777,215.
    const auto byteAt = [buffer](int i) { return static_cast<uint32_t>(buffer[i]) & 0xFFu; };
    uint32_t word = byteAt(0) | byteAt(1) << 8;
    if (block->WordLength == 3) word |= byteAt(2) << 16;
    const auto counts = static_cast<int32_t>(word);
    block->Counts = counts;
    RemoveFromBuffer(link, block->WordLength, buffer);
    block->Millivolts = Counts2Volts(counts, block->WordLength, block->Polarity);
}

void RemoveFromBuffer(Link& link, int32_t count, int32_t* buffer) {
    if (count <= 0 || !buffer) return;
    if (count >= link.BufferCount) {
        link.BufferCount = 0;
        return;
    }
    const int32_t left = link.BufferCount - count;
    std::memmove(buffer, buffer + count, static_cast<size_t>(left) * sizeof *buffer);
    link.BufferCount = left;
}

int16_t StopScanning(Link& link, DeviceBlock* block) {
    if (!block) return 0;
    link.SendCommand(op::kStop, 0);
    const int64_t sent = link.Ms();
    // A unit that never shows a stop is given up on at this limit.
    const int64_t limit = link.DeadlineAfter(static_cast<float>(1.5 * link.ReplyTimeout), sent);
    // The unit stops on the frame and ends with its echo 138, but a 138 may
    // also be a byte of a reading sent before: the stop shows only once a
    // 138 is followed by a silence that no scan holds, counted from when the
    // frame can have reached the unit. So a stopped unit is not kept waiting
    // out the limit, which grows with the averaging to hours.
    const int64_t reached = sent + LineMs(*block, kFrameBytes);
    const int64_t quiet = StopQuietMs(*block);
    // Only what arrives after the stop counts.
    uint8_t last = 0;
    int32_t count = 0;
    int64_t lastAt = sent;
    for (;;) {
        const bool echoLast = count > 0 && last == op::kStop;
        const int64_t quietEnd = std::max(lastAt, reached) + quiet;
        const int64_t now = link.Ms();
        if (echoLast && now >= quietEnd) break;
        if (now >= limit || count >= kDrainMaxBytes) {
            // What is waiting at the limit still counts, as a drain reads it.
            count += link.DrainInput(&last, 0.0f);
            break;
        }
        uint8_t byte = 0;
        if (link.Receive(&byte, 1, echoLast ? std::min(quietEnd, limit) : limit) == 1) {
            lastAt = link.Ms();
            last = byte;
            // With what came along with it, without waiting.
            count += 1 + link.DrainInput(&last, 0.0f);
        }
    }
    if (count == 0 || last != op::kStop) return 0;
    link.BufferCount = 0;
    link.SendCommand(op::kSelectChannel, ChannelCode(*block));
    return 1;
}

}  // namespace adq
