#include "gw/core/line/round_backoff.h"

#include <algorithm>

namespace kovrin::gw {

namespace {
// An interval of 0 polls as fast as the line goes: its rounds count as 1 ms.
std::chrono::milliseconds round_of(std::chrono::milliseconds interval) {
    return std::max(interval, std::chrono::milliseconds(1));
}
}  // namespace

RoundBackoff::RoundBackoff(int after, std::chrono::milliseconds interval,
                           std::chrono::milliseconds longest)
    : after_(after),
      round_(round_of(interval)),
      waits_(2 * round_, std::max<int64_t>(1, longest / round_of(interval)) * round_) {}

bool RoundBackoff::polls() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
}

void RoundBackoff::polled(bool completed) {
    if (completed) {
        failed_ = 0;
        waits_.reset();
        return;
    }
    ++failed_;
    if (after_ <= 0 || failed_ < after_) return;
    skip_ = static_cast<uint64_t>(waits_.next() / round_) - 1;
}

}  // namespace kovrin::gw
