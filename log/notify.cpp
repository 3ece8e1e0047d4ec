/*
 * Reports the service's state to systemd and, when a watchdog time is set, runs a thread that
 * pings at half that time. Expect moves the deadline under the mutex, and Ping stays silent once
 * it has passed.
 */
#include "notify.h"

#include <signal.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <chrono>

#include "signals.h"

namespace z90log {

ServiceNotifier::ServiceNotifier() {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdogUsec_ = usec;
    if (!watchdogUsec_) return;
    // The signals are the main thread's.
    sigset_t block, old;
    // A thread inherits its creator's signal mask, so every signal is blocked while the pinger
    // starts and the old mask comes back after.
    sigfillset(&block);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    pinger_ = std::thread([this] { Ping(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ServiceNotifier::~ServiceNotifier() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (pinger_.joinable()) pinger_.join();
}

void ServiceNotifier::Ping() {
    const auto period = std::chrono::microseconds(watchdogUsec_ / 2);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The deadline starts at 0, so no ping goes out before the first Expect.
        if (MonotonicSeconds() <= deadline_) sd_notify(0, "WATCHDOG=1");
        wake_.wait_for(lock, period, [this] { return stop_; });
    }
}

void ServiceNotifier::Ready(const std::string& status) { sd_notify(0, ("READY=1\nSTATUS=" + status).c_str()); }

void ServiceNotifier::Status(const std::string& status) { sd_notify(0, ("STATUS=" + status).c_str()); }

void ServiceNotifier::Stopping() { sd_notify(0, "STOPPING=1"); }

void ServiceNotifier::Expect(double seconds) {
    if (!watchdogUsec_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = MonotonicSeconds() + seconds;
}

}  // namespace z90log
