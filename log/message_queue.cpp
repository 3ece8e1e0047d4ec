/*
 * Keeps the messages in one deque split at inFlight_: Push adds at the back, MarkSent moves the
 * split one entry on, and Acknowledge erases from the front part and moves it back.
 */
#include "message_queue.h"

#include <utility>

namespace z90log {

void MessageQueue::Push(std::string payload) {
    // The bound counts the waiting messages and those in flight; only a
    // waiting one can be dropped.
    if (entries_.size() >= bound_ && entries_.size() > inFlight_) {
        // With a bound of 3, two in flight and one waiting, index 2 goes and the new payload
        // follows.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(inFlight_));
        ++dropped_;
    } else if (entries_.size() >= bound_) {
        ++dropped_;
        return;
    }
    entries_.push_back(Entry{std::move(payload), 0});
}

const std::string* MessageQueue::NextToSend() const {
    if (inFlight_ >= entries_.size()) return nullptr;
    return &entries_[inFlight_].payload;
}

void MessageQueue::MarkSent(int mid) {
    if (inFlight_ >= entries_.size()) return;
    entries_[inFlight_++].mid = mid;
}

bool MessageQueue::Acknowledge(int mid) {
    for (std::size_t i = 0; i < inFlight_; ++i) {
        if (entries_[i].mid != mid) continue;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        --inFlight_;
        ++acknowledged_;
        return true;
    }
    return false;
}

}  // namespace z90log
