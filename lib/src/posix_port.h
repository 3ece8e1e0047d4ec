// The Linux serial port behind the exports: termios on a character device.
#pragma once

#include <string>

#include "port.h"

namespace adq {

// The path that COM<number> names: $ADQ32_COM<number> when set, else
// /dev/ttyS<number - 1>.
std::string DevicePathFor(int number);

class PosixPort final : public Port {
public:
    Handle Open(int number) override;
    bool Setup(Handle h, int32_t baud, uint32_t inQueue, uint32_t outQueue) override;
    void Close(Handle h) override;
    bool Write(Handle h, uint8_t byte) override;
    bool Read(Handle h, uint8_t* byte) override;
    void Purge(Handle h) override;
    void Drain(Handle h, int32_t ms) override;
    bool Status(Handle h, PortStatus* status) override;
    void WaitReadable(Handle h, int32_t ms) override;
    void WaitWritable(Handle h, int32_t ms) override;
};

class MonotonicClock final : public Clock {
public:
    int64_t NowMs() override;
    void SleepMs(int32_t ms) override;
};

}  // namespace adq
