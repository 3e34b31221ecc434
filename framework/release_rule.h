// When a record taken from a cycle's replies may go out: the line's watch
// right after the cycle against the watch now (docs/hardening.md, Late
// replies).
#pragma once

#include <chrono>

#include "framework/transport.h"

namespace kovrin::framework {

enum class Verdict { Hold, Release, Discard };

struct HeldRecord {
    using Clock = std::chrono::steady_clock;
    Clock::time_point began;  // the cycle's first request
    LineWatch after;          // right after its last reply

    // The span in which a frame of the slave may still answer an earlier
    // request: three late spans (the time-out and the late window after it).
    static std::chrono::milliseconds horizon(const LineWatch& w, std::chrono::milliseconds timeout);
    // No doubt about the slave within the horizon before the cycle began:
    // nothing in the cycle can be another request's answer.
    bool prompt(std::chrono::milliseconds timeout) const;
    // When time alone releases it: one time-out after its last reply.
    Clock::time_point due(std::chrono::milliseconds timeout) const {
        return after.last_reply + timeout;
    }
    Verdict judge(const LineWatch& now, std::chrono::milliseconds timeout,
                  Clock::time_point at) const;
};

}  // namespace kovrin::framework
