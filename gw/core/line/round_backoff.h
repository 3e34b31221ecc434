// Which rounds of its line a meter is polled in. It is polled every round
// while it answers; after `after` failed polls in a row (0: never), every 2,
// 4, 8, ... rounds, at most every `longest` (the whole intervals in it, at
// least one), until it answers again. With `after` 3 and `longest` eight
// intervals, a meter dead from the start is polled in rounds 1, 2, 3, 5, 9,
// 17, 25, 33, ...
#pragma once

#include <chrono>
#include <cstdint>

#include "gw/core/line/backoff.h"

namespace kovrin::gw {

class RoundBackoff {
public:
    RoundBackoff(int after, std::chrono::milliseconds interval, std::chrono::milliseconds longest);

    // Whether the meter is polled this round; a round it sits out counts.
    bool polls();
    // The outcome of this round's poll: whether it completed a cycle.
    void polled(bool completed);

private:
    int after_;
    Backoff::Duration round_;
    Backoff waits_;
    int failed_ = 0;     // polls in a row without a completed cycle
    uint64_t skip_ = 0;  // rounds still to sit out
};

}  // namespace kovrin::gw
