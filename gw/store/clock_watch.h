// Whether the wall clock may carry the history's time axis and its
// retention: a clock that moved by more than a plausible step since the
// last reading (more than a day forward, more than a second back, as seen
// against the steady clock), or that starts far from the history's newest
// row, is trusted again only once it has kept to its new time for kSettle.
#pragma once

#include <cstdint>
#include <optional>

namespace kovrin::gw {

class ClockWatch {
public:
    static constexpr int64_t kForwardStepMs = 24LL * 3600 * 1000;
    static constexpr int64_t kBackwardStepMs = 1000;
    // At the first reading, how far past the history's newest row the clock
    // may be (a gateway that was off that long).
    static constexpr int64_t kLongestPauseMs = 2 * 366LL * 24 * 3600 * 1000;
    static constexpr int64_t kSettleMs = 10 * 60 * 1000;

    // A reading of both clocks, in milliseconds; `newest_ms`: the time of
    // the history's newest row on its axis, none when it has none.
    void see(int64_t wall_ms, int64_t steady_ms, std::optional<int64_t> newest_ms);
    bool settled() const { return !jumped_; }
    // The last implausible step, milliseconds (forward > 0).
    int64_t step_ms() const { return step_ms_; }

private:
    bool seen_ = false;
    bool jumped_ = false;
    int64_t offset_ = 0;     // wall - steady at the last reading
    int64_t jumped_at_ = 0;  // steady time of the last implausible step
    int64_t step_ms_ = 0;
};

}  // namespace kovrin::gw
