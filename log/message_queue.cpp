#include "message_queue.h"

#include <utility>

namespace z90log {

std::size_t MessageQueue::Cost(std::size_t payloadSize) {
    // The entry itself and the payload's heap block (with the allocator's
    // header), so that many small messages count for what they take.
    return sizeof(Entry) + payloadSize + 16;
}

void MessageQueue::Erase(std::size_t index) {
    memory_ -= Cost(entries_[index].payload.size());
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void MessageQueue::Push(std::string payload) {
    // The bounds count the waiting messages and those in flight; only a
    // waiting one can be dropped, the oldest first, until the new one fits.
    const std::size_t cost = Cost(payload.size());
    auto full = [&] { return entries_.size() >= bound_ || memory_ + cost > memoryBound_; };
    while (full() && entries_.size() > inFlight_) {
        Erase(inFlight_);
        ++dropped_;
    }
    if (full()) {
        ++dropped_;
        return;
    }
    memory_ += cost;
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

void MessageQueue::DropNext() {
    if (inFlight_ >= entries_.size()) return;
    Erase(inFlight_);
    ++dropped_;
}

bool MessageQueue::Acknowledge(int mid) {
    for (std::size_t i = 0; i < inFlight_; ++i) {
        if (entries_[i].mid != mid) continue;
        Erase(i);
        --inFlight_;
        ++acknowledged_;
        return true;
    }
    return false;
}

}  // namespace z90log
