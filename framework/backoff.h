// The wait before each attempt after failed ones in a row: `first`, then
// twice the wait before, at most `last`. From 3 s to 30 s the waits are 3,
// 6, 12, 24, 30, 30, ... s, and a success starts over at 3 s. A spread
// back-off draws each wait from 75 % to 125 % of its step, so that gateways
// that lost one peer together do not all come back in the same instant.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace kovrin::framework {

class Backoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    Backoff(Duration first, Duration last) : first_(std::min(first, last)), last_(last) {}
    static Backoff spread(Duration first, Duration last, uint32_t seed = std::random_device{}()) {
        Backoff b(first, last);
        b.spread_ = true;
        b.random_.seed(seed);
        return b;
    }

    // The step of the wait after `failures` in a row (the first after one).
    Duration step_after(int failures) const {
        Duration step = first_;
        for (int i = 1; i < failures && step < last_ && step > Duration::zero(); ++i)
            step = std::min(step * 2, last_);
        return step;
    }
    // The wait before the next attempt, after one more failure.
    Duration next() {
        const Duration step = step_after(++failures_);
        if (!spread_) return step;
        return step * 3 / 4 + step * static_cast<int>(random_() % 51) / 100;
    }
    // After a success: the next failure waits the first step again.
    void reset() { failures_ = 0; }
    // The step of the next wait.
    Duration step() const { return step_after(failures_ + 1); }

private:
    Duration first_;
    Duration last_;
    int failures_ = 0;
    bool spread_ = false;
    std::minstd_rand random_;
};

}  // namespace kovrin::framework
