// The wait before the next attempt after failed ones: doubling from `first`
// up to `last`, each wait drawn from 75 % to 125 % of its step so that
// gateways that lost one peer together do not all come back in the same
// instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace kovrin::gw {

class Backoff {
public:
    using Duration = std::chrono::steady_clock::duration;

    Backoff(Duration first, Duration last, uint32_t seed = std::random_device{}())
        : first_(first), last_(last), step_(first), random_(seed) {}

    // The wait before the next attempt; the step after it is twice as long.
    Duration next() {
        const Duration wait = step_ * 3 / 4 + step_ * static_cast<int>(random_() % 51) / 100;
        step_ = std::min(step_ * 2, last_);
        return wait;
    }
    // After a success: the next failure waits the first step again.
    void reset() { step_ = first_; }
    Duration step() const { return step_; }

private:
    Duration first_;
    Duration last_;
    Duration step_;
    std::minstd_rand random_;
};

}  // namespace kovrin::gw
