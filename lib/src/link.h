// The bottom layer of the library: the port table and the current port, the
// byte moves with their time limits, the command frame, the receive checksum
// and the clocks. One Link holds the process-wide state that the exports
// share; tests make their own on a fake port and clock.
#pragma once

#include <cstdint>

#include "adq32.h"
#include "port.h"

namespace adq {

inline constexpr int kPortSlots = ADQ32_PORT_COUNT;
inline constexpr int kBaudCodes = ADQ32_BAUD_CODES;
inline constexpr int32_t kBaudTable[kBaudCodes] = ADQ32_BAUD_RATES;

// A DeviceBlock.Port that names a slot of the port table.
constexpr bool IsPortSlot(int32_t port) { return port >= 0 && port < kPortSlots; }
// The baud rate of a BaudCode, 0 for a code outside the table.
constexpr int32_t BaudFor(int32_t code) { return code >= 0 && code < kBaudCodes ? kBaudTable[code] : 0; }

// The link's own receive buffer: one read takes everything waiting, and what
// the current call does not consume stays here, in order, for the next.
inline constexpr int32_t kReceiveBufferBytes = 4096;
// The most bytes one drain discards: the receive buffer and as much again
// from the port, more than a line that stops talking can have queued. A
// peer that sends faster than the host reads cannot hold a drain longer.
inline constexpr int32_t kDrainMaxBytes = 2 * kReceiveBufferBytes;

// How the bytes a receive waits for come, so that it can sleep through
// them rather than wake for each.
struct Pace {
    // Bytes the peer sends right behind the n (a word behind its echo): they
    // are let come before the last of the n is read, so one read takes them
    // all; they wait in the receive buffer for the next call.
    int32_t behind = 0;
    // Microseconds the peer works from the call on before it sends the
    // bytes behind (the conversion, which runs while its echo is on the
    // line), when it is known (>= 0): then the receive sleeps once, for the
    // later of this and the n bytes' line time and then the line time of
    // those behind, before it first looks at the port.
    int64_t workUs = -1;
    // Milliseconds over which the peer spreads the n bytes, the first to the
    // last (a scan measured point by point): once the first has come, the
    // receive sleeps in steps until the last can be there.
    int64_t spreadMs = 0;
};

class Link {
public:
    Link(Port& port, Clock& clock);

    Port& port;
    Clock& clock;

    // Process-wide state, with its start values. Protocol code changes the
    // port table only through the slot operations below; tests may set a
    // slot up directly.
    Handle PortHandles[kPortSlots];
    int32_t CurrentPort = 1;
    uint8_t ReplyBytes[5] = {};
    double ReplyTimeout = 0.0;
    int16_t ReceiveChecksum = 0;
    PortStatus Status{};
    int32_t BufferCount = 0;  // elements in use in the caller's scan buffer

    // Milliseconds since the link was made (the library's load).
    int64_t Ms();
    // 18.2 ticks a second, derived from Ms().
    int32_t TickNow();
    void WaitTicks(int32_t n);
    void PauseSeconds(float seconds);
    // Waits on the millisecond clock until `deadline` (as Ms() counts).
    void SleepUntil(int64_t deadline);
    // truncate(Ms() + seconds * 1000), the deadline of a wait of `seconds`,
    // with the product rounded to a 32-bit float as the host formula does.
    // A wait longer than 2^31 - 1 ms is cut to that; NaN gives Ms(), a wait
    // that is over at once.
    int64_t DeadlineAfter(float seconds);
    // The same from the instant `from` (as Ms() counts).
    int64_t DeadlineAfter(float seconds, int64_t from);
    // The yield of a polling loop: sleeps in the kernel until a byte may be
    // read on the current port or `deadline` (as Ms() counts) has come.
    void YieldUntil(int64_t deadline);

    int16_t WriteByte(int32_t value);
    // One byte from the receive buffer, or from one read of everything
    // waiting when the buffer is empty; never waits.
    int16_t ReadByte(uint8_t* address);
    int16_t ReadReply(int32_t n, float seconds, uint8_t* address);
    // Collects up to n bytes into `out` until `deadline` (as Ms() counts):
    // the count collected. A byte that is still on the line at the deadline
    // is not taken. Waits in the kernel for the first byte, then sleeps the
    // line time of the rest and reads them in one go; `pace` tells how the
    // peer sends them.
    //
    // *readyAt gets the instant at which the n bytes were there: a limit for
    // the bytes behind them counts from it, as it would had they been waited
    // for from that instant. After the one sleep of a known pace it is the
    // earliest they can have come (their line time after the call began), so
    // that such a limit never ends later than it would have.
    int32_t Receive(uint8_t* out, int32_t n, int64_t deadline, const Pace& pace = {}, int64_t* readyAt = nullptr);
    int16_t SendCommand(int32_t first, int32_t second);
    // Empties both queues of the port and the receive buffer.
    int16_t PurgePort();
    // Queue counts of the port; the input count includes the bytes waiting
    // in the receive buffer.
    int16_t RefreshPortStatus();
    // Reads and discards bytes until none is waiting, but at most
    // kDrainMaxBytes of them and, once the first read is done, not past
    // `seconds`; then the caller goes on as if the line had gone quiet.
    // The count read, the last byte in *last (untouched when none came).
    int32_t DrainInput(uint8_t* last, float seconds);
    // Discards the bytes that wait before a request, as DrainInput does,
    // but reads the port only when something can be waiting there: not when
    // the last receive took a whole reply in a read that left the port's
    // queue empty, with nothing sent since that asks the peer for more (the
    // unit speaks only when asked). The count discarded.
    int32_t DiscardStale(uint8_t* last, float seconds);
    // Whether more than `limit` bytes wait in the port's input queue: the
    // peer's bytes that the host has not taken, not those in the receive
    // buffer. The port is asked only when its queue can hold that many: not
    // while, at the line rate, fewer can have come since a read left it
    // empty.
    bool InputBeyond(uint32_t limit);
    // Bytes read from the current port and not yet consumed.
    int32_t Buffered();

    // A CurrentPort outside the table reaches no slot: it reads as empty and
    // takes no handle, so every port call on it fails.
    Handle CurrentHandle() const { return IsPortSlot(CurrentPort) ? PortHandles[CurrentPort] : kNoPort; }
    void GetComHandle(int32_t* handle) const {
        if (handle) *handle = CurrentHandle();
    }
    void SetComHandle(int32_t handle) {
        if (IsPortSlot(CurrentPort)) PortHandles[CurrentPort] = handle;
    }

    // The port table's slot operations. OpenSlot opens COM(slot + 1) into
    // its slot and sets the line up at `baud` with the two queue sizes; on
    // failure whatever was opened stays in the slot for CloseSlot. A slot
    // outside the table opens nothing.
    bool OpenSlot(int32_t slot, int32_t baud, uint32_t inQueue, uint32_t outQueue);
    // Closes the port in `slot`, if any, and empties the slot.
    void CloseSlot(int32_t slot);
    // Lets what waits to go out on the current port leave it (at most
    // `drainMs`), discards its input, closes it and empties its slot.
    void CloseCurrent(int32_t drainMs);

private:
    // Drops the receive buffer when the current port is not the one it was
    // read from.
    void FollowCurrentPort();
    // Forgets what was read from `h` once it is closed, so a later port that
    // gets the same handle starts with an empty buffer.
    void ForgetReceived(Handle h);
    // Moves up to n buffered bytes to `out`, adding them to ReceiveChecksum.
    int32_t Take(uint8_t* out, int32_t n);
    // One read of everything waiting into the receive buffer; the count.
    int32_t Fill();
    // Receive without a known pace.
    int32_t Collect(uint8_t* out, int32_t n, int64_t deadline, int32_t behind, int64_t* readyAt);
    // The sleeps of a spread pace, once the first byte is in: until the
    // rest can be there, reading what came at each step.
    void SleepThroughSpread(int32_t rest, int64_t spreadMs, int64_t deadline, bool looked);

    int64_t loadMs_;
    uint8_t rx_[kReceiveBufferBytes] = {};
    int32_t rxHead_ = 0, rxTail_ = 0;
    Handle rxPort_ = kNoPort;
    bool lastReadEmptied_ = false;  // the last read left the port's queue empty
    int64_t emptiedAtMs_ = 0;       // when, as Ms() counts
    // The last receive took a whole reply and left nothing: until something
    // is sent that asks the peer to speak, nothing can wait in the port.
    bool quiet_ = false;
    // Microseconds added to a reply's one sleep: how late, beyond its line
    // time, the peer's bytes come (the peer reads the request, the kernel
    // wakes a sleeper late). Learnt from each look: a reply not whole at
    // the look raises it, a whole one lets it fall slowly.
    int64_t replyMarginUs_ = 0;
};

// Ticks at `ms` milliseconds: ((ms * 14) div 100 * 13) div 100, computed in
// 64 bits so it never leaves the range the 32-bit host formula kept.
constexpr int64_t TicksAt(int64_t ms) { return ((ms * 14) / 100 * 13) / 100; }
// The first millisecond at which TicksAt() reaches `tick` (0 for tick <= 0).
int64_t MsForTick(int64_t tick);

}  // namespace adq
