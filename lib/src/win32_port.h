// The Windows serial port behind the exports: the Win32 communications calls
// on \\.\COMn, and a millisecond clock from the performance counter.
#pragma once

#include <array>

#include "port.h"

namespace adq {

// A Handle is the port's HANDLE. Kernel handles fit in 32 bits on 64-bit
// Windows too, so the table keeps them as the 32-bit values the exports
// hand out, sign-extended back into a HANDLE; the empty slot (all bits set)
// is INVALID_HANDLE_VALUE.
//
// Reads return at once (ReadIntervalTimeout = MAXDWORD, the rest 0). A wait
// for input is a one-byte read with a total time-out, which sleeps in the
// kernel and returns as soon as a byte comes; that byte is kept for the next
// Read and counted by Status, so the wait consumes nothing.
class Win32Port final : public Port {
public:
    // COM1 to COM16, for exclusive use (share mode 0); anything else fails
    // without looking for a device.
    Handle Open(int number) override;
    // 8N1 at the rates of the baud table (and 19200, 38400), no flow control,
    // DTR on, RTS off, the queue sizes asked, reads that return at once.
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) override;
    bool Read(Handle h, uint8_t* byte) override;
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;

    // The share mode that Open asks for: 0, no sharing.
    static constexpr unsigned long kShareMode = 0;

private:
    // A byte that a wait took off the line, per port; an entry whose handle
    // is kNoPort is free.
    struct Held {
        Handle h = kNoPort;
        uint8_t byte = 0;
    };
    Held* HeldFor(Handle h);
    bool TakeHeld(Handle h, uint8_t* byte);
    void DropHeld(Handle h);
    // Sets the read time-out of h: 0 for reads that return at once, else a
    // read that waits up to `ms` for its first byte.
    bool ReadTimeout(Handle h, int32_t ms);

    std::array<Held, 16> held_{};
    // The read time-out last set, and on which handle, to save a call per
    // byte while a reply is read.
    Handle timeoutHandle_ = kNoPort;
    int32_t timeoutMs_ = -1;
};

class Win32Clock final : public Clock {
public:
    int64_t NowMs() override;
    void SleepMs(int32_t ms) override;
    void SleepUntilMs(int64_t ms) override;
};

}  // namespace adq
