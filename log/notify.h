// What z90log tells systemd when it runs as a Type=notify service: READY
// once the unit first scans, STATUS with the counts, STOPPING at the end,
// and the watchdog's pings. Without NOTIFY_SOCKET all of it is a no-op.
//
// The pings come from a thread of their own, at half the watchdog's time,
// but only while the logging loop is inside the time it declared for the
// step it is in (Expect): a scan may legitimately take far longer than any
// sensible watchdog time, while a loop stuck beyond its own bound stops the
// pings and systemd restarts the service.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace z90log {

class ServiceNotifier {
public:
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // The watchdog's time, in microseconds; 0 when there is none.
    uint64_t watchdogUsec() const { return watchdogUsec_; }
    void Ready(const std::string& status);
    void Status(const std::string& status);
    void Stopping();
    // The step the loop starts now ends within `seconds`; the pings go on
    // until then.
    void Expect(double seconds);

private:
    void Ping();

    uint64_t watchdogUsec_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    double deadline_ = 0;  // monotonic seconds
    bool stop_ = false;
    std::thread pinger_;
};

}  // namespace z90log
