// The bottom layer of the library: the port table and the current port, the
// byte moves with their time limits, the command frame, the receive checksum
// and the clocks. One Link holds the process-wide state that the exports
// share; tests make their own on a fake port and clock.
#pragma once

#include <cstdint>

#include "port.h"

namespace adq {

inline constexpr int kPortSlots = 16;
inline constexpr int kBaudCodes = 6;
inline constexpr int32_t kBaudTable[kBaudCodes] = {9600, 4800, 2400, 1200, 600, 300};

// A DeviceBlock.Port that names a slot of the port table.
constexpr bool IsPortSlot(int32_t port) { return port >= 0 && port < kPortSlots; }
// The baud rate of a BaudCode, 0 for a code outside the table.
constexpr int32_t BaudFor(int32_t code) { return code >= 0 && code < kBaudCodes ? kBaudTable[code] : 0; }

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
    // The yield of a polling loop: sleeps in the kernel until a byte may be
    // read on the current port or `deadline` (as Ms() counts) has come.
    void YieldUntil(int64_t deadline);

    int16_t WriteByte(int32_t value);
    int16_t ReadByte(uint8_t* address);
    int16_t ReadReply(int32_t n, float seconds, uint8_t* address);
    int16_t SendCommand(int32_t first, int32_t second);
    int16_t PurgePort();
    int16_t RefreshPortStatus();
    // Reads and discards bytes until none is waiting; the count read, the
    // last byte in *last (untouched when none came).
    int32_t DrainInput(uint8_t* last);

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
    int64_t loadMs_;
};

// Ticks at `ms` milliseconds: ((ms * 14) div 100 * 13) div 100, computed in
// 64 bits so it never leaves the range the 32-bit host formula kept.
constexpr int64_t TicksAt(int64_t ms) { return ((ms * 14) / 100 * 13) / 100; }
// The first millisecond at which TicksAt() reaches `tick` (0 for tick <= 0).
int64_t MsForTick(int64_t tick);

}  // namespace adq
