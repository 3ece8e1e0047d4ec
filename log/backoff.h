// The pause between sign-on attempts while the unit is lost: 1 s, then
// twice the last, up to a longest pause; back to the start once the unit
// answers.
#pragma once

#include <algorithm>

namespace z90log {

class Backoff {
public:
    explicit Backoff(double longest, double first = 1.0) : first_(first), longest_(std::max(longest, first)) {}
    // The pause to wait now, in seconds; the next one is twice as long.
    double Next() {
        const double pause = next_;
        next_ = std::min(next_ * 2, longest_);
        return pause;
    }
    void Reset() { next_ = first_; }

private:
    double first_, longest_;
    double next_ = first_;
};

}  // namespace z90log
