// The Windows serial port behind the exports: the Win32 communications calls
// on \\.\COMn with overlapped I/O, and a millisecond clock from the
// performance counter. Every wait sleeps in one kernel wait that also wakes
// for the calling thread's messages, so that a window on that thread answers
// what is sent to it while the library waits.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "port.h"

namespace adq {

// A Handle is the port's HANDLE. Kernel handles fit in 32 bits on 64-bit
// Windows too, so the table keeps them as the 32-bit values the exports
// hand out, sign-extended back into a HANDLE; the empty slot (all bits set)
// is INVALID_HANDLE_VALUE.
//
// The port is opened for overlapped I/O. A read asks only for what
// ClearCommError says is waiting, with read time-outs that return at once,
// so it never waits. A wait for input is a one-byte read, under time-outs
// that let it wait for its byte, whose event the wait watches; at the wait's
// deadline the read stays pending for the next wait, so a quiet line costs
// no calls to set a read up and cancel it again. The byte it takes is handed
// to the next Read and counted by Status, so the wait consumes nothing. The
// time-outs are switched only when the next operation needs the other kind.
// A handle the port did not open (SetComHandle) gets the same calls with the
// time-outs its owner gave it, and a wait on it looks at its input queue now
// and then.
class Win32Port final : public Port {
public:
    Win32Port();
    ~Win32Port() override;
    Win32Port(const Win32Port&) = delete;
    Win32Port& operator=(const Win32Port&) = delete;

    // COM1 to COM16, for exclusive use (share mode 0); anything else fails
    // without looking for a device.
    Handle Open(int number) override;
    // 8N1 at the rates of the baud table (and 19200, 38400), no flow control,
    // DTR on, RTS off, the queue sizes asked.
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    int32_t WriteSome(Handle h, const uint8_t* bytes, int32_t n) override;
    bool Read(Handle h, uint8_t* byte) override;
    int32_t ReadSome(Handle h, uint8_t* bytes, int32_t n) override;
    void Purge(Handle h) override;
    void PurgeInput(Handle h) override;
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;
    void WaitLineTime(Handle h, int32_t count, int32_t ms) override;
    void WaitReplyTime(Handle h, int32_t count, int64_t extraUs, int32_t ms) override;
    // The rate of the last Setup of a handle the port opened.
    int32_t LineRate(Handle h) override;

    // How Open opens the port: no sharing, overlapped I/O.
    static constexpr unsigned long kShareMode = 0;
    static constexpr unsigned long kOpenFlags = 0x40000000;  // FILE_FLAG_OVERLAPPED

private:
    // What the port keeps for each handle it opened: the events of its
    // transfers and of the wait's read, a byte that read took off the line,
    // the read time-outs in force and the line rate. The wait's read writes into the Line while it is
    // pending, so a Line never moves.
    struct Line;
    // The wait's read, if it has ended: its byte becomes the held one.
    static void Collect(Line& line);
    // Ends the wait's read, if pending, and forgets its byte.
    static void Abandon(Line& line);
    // The line of h; for a handle that the port did not open, a shared
    // scratch line (events only, never a held byte).
    Line& LineFor(Handle h);
    Line* Find(Handle h);
    // One overlapped read or write of n bytes on h, waited for until it
    // completes or `ms` have passed (then cancelled): the count moved.
    int32_t Transfer(Line& line, bool write, void* bytes, int32_t n, int32_t ms);

    std::vector<std::unique_ptr<Line>> lines_;
    std::unique_ptr<Line> scratch_;
};

class Win32Clock final : public Clock {
public:
    int64_t NowMs() override;
    void SleepMs(int32_t ms) override;
    void SleepUntilMs(int64_t ms) override;
};

}  // namespace adq
