/*
 * Decides whether a cycle's record is held, released or discarded by comparing the line's watch
 * after the cycle with the one now.
 */
#include "framework/release_rule.h"

#include <algorithm>

#include "framework/line.h"

namespace kovrin::framework {

namespace {
constexpr int kHorizonSpans = 3;
}

std::chrono::milliseconds HeldRecord::horizon(const LineWatch& w,
                                              std::chrono::milliseconds timeout) {
    // With a 1000 ms time-out and 500 ms as the larger window, the horizon is 4500 ms.
    const auto window = std::max(w.late_window, Line::late_window(timeout.count()));
    return (timeout + window) * kHorizonSpans;
}

bool HeldRecord::prompt(std::chrono::milliseconds timeout) const {
    return after.doubts == 0 || after.last_doubt + horizon(after, timeout) < began;
}

Verdict HeldRecord::judge(const LineWatch& now, std::chrono::milliseconds timeout,
                          Clock::time_point at) const {
    // Checked first, so a new disturbance discards even a prompt or overdue record.
    if (now.disturbances != after.disturbances) return Verdict::Discard;
    if (prompt(timeout) || now.clean != after.clean || at >= due(timeout)) return Verdict::Release;
    return Verdict::Hold;
}

}  // namespace kovrin::framework
