// The messages that the broker has not yet acknowledged, oldest first, in
// memory and bounded both by their number and by the memory they take. The
// front ones may have been handed to the client library (in flight, with
// their message id); the rest wait. When a new message finds the queue full,
// the oldest waiting ones are dropped and counted; messages in flight are the
// client's and stay.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace z90log {

class MessageQueue {
public:
    // The memory the queue may take whatever its bound in messages: 64 MiB,
    // some 30,000 scans of 96 readings.
    static constexpr std::size_t kMemoryBound = std::size_t{64} << 20;

    explicit MessageQueue(std::size_t bound, std::size_t memoryBound = kMemoryBound)
        : bound_(bound < 1 ? 1 : bound), memoryBound_(memoryBound) {}

    void Push(std::string payload);
    // The oldest message not yet handed out, or nullptr.
    const std::string* NextToSend() const;
    // That message went to the client under `mid`.
    void MarkSent(int mid);
    // That message cannot be sent (the client refused it): it leaves the
    // queue and is counted as dropped.
    void DropNext();
    std::size_t InFlight() const { return inFlight_; }
    // The broker acknowledged `mid`: it leaves the queue. false for an id
    // that is not in flight.
    bool Acknowledge(int mid);

    std::size_t size() const { return entries_.size(); }
    std::size_t bound() const { return bound_; }
    // The memory the queued messages take: payloads and bookkeeping.
    std::size_t memory() const { return memory_; }
    std::size_t dropped() const { return dropped_; }
    std::size_t acknowledged() const { return acknowledged_; }

    // What one message of `payloadSize` bytes counts against the memory bound.
    static std::size_t Cost(std::size_t payloadSize);

private:
    struct Entry {
        std::string payload;
        int mid = 0;  // 0 until handed to the client
    };
    void Erase(std::size_t index);

    std::size_t bound_, memoryBound_;
    std::deque<Entry> entries_;
    std::size_t inFlight_ = 0;  // the first inFlight_ entries have an id
    std::size_t memory_ = 0;
    std::size_t dropped_ = 0, acknowledged_ = 0;
};

}  // namespace z90log
