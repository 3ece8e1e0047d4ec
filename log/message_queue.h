// The messages that the broker has not yet acknowledged, oldest first, in
// memory and bounded. The front ones may have been handed to the client
// library (in flight, with their message id); the rest wait. When a new
// message finds the queue full, the oldest waiting one is dropped and
// counted; messages in flight are the client's and stay.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace z90log {

class MessageQueue {
public:
    explicit MessageQueue(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}

    void Push(std::string payload);
    // The oldest message not yet handed out, or nullptr.
    const std::string* NextToSend() const;
    // That message went to the client under `mid`.
    void MarkSent(int mid);
    std::size_t InFlight() const { return inFlight_; }
    // The broker acknowledged `mid`: it leaves the queue. false for an id
    // that is not in flight.
    bool Acknowledge(int mid);

    std::size_t size() const { return entries_.size(); }
    std::size_t bound() const { return bound_; }
    std::size_t dropped() const { return dropped_; }
    std::size_t acknowledged() const { return acknowledged_; }

private:
    struct Entry {
        std::string payload;
        int mid = 0;  // 0 until handed to the client
    };

    std::size_t bound_;
    std::deque<Entry> entries_;
    std::size_t inFlight_ = 0;  // the first inFlight_ entries have an id
    std::size_t dropped_ = 0, acknowledged_ = 0;
};

}  // namespace z90log
