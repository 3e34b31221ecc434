/*
 * Compares each pair of clock readings with the one before and holds the wall clock as jumped
 * until the settle time has passed on the steady clock without another implausible step.
 */
#include "gw/store/clock_watch.h"

namespace kovrin::gw {

void ClockWatch::see(int64_t wall_ms, int64_t steady_ms, std::optional<int64_t> newest_ms) {
    int64_t step = 0;
    bool implausible = false;
    if (!seen_) {
        seen_ = true;
        if (newest_ms) {
            step = wall_ms - *newest_ms;
            implausible = step < -kBackwardStepMs || step > kLongestPauseMs;
        }
    } else {
        // Wall time gained on steady time: wall +5000 and steady +2000 give 3000.
        step = wall_ms - steady_ms - offset_;
        implausible = step < -kBackwardStepMs || step > kForwardStepMs;
    }
    // Taken over even after a jump, so the next reading is measured against the new time.
    offset_ = wall_ms - steady_ms;
    if (implausible) {
        jumped_ = true;
        jumped_at_ = steady_ms;
        step_ms_ = step;
    } else if (jumped_ && steady_ms - jumped_at_ >= kSettleMs) {
        jumped_ = false;
    }
}

}  // namespace kovrin::gw
