// How long a round of one line should take, from its configuration alone:
// each meter's cycle reads at the line's speed and framing, the silences
// that end RTU frames, the configured pauses, and what a meter that does
// not answer costs instead (its time-outs and the late window after them).
// `check` compares it with the interval; MQTT discovery's expiry follows it.
#pragma once

#include <chrono>
#include <vector>

#include "gw/core/config/config.h"

namespace kovrin::gw {

struct RoundEstimate {
    // Every meter of the line answers each read.
    std::chrono::microseconds answered{0};
    // The round when one meter does not answer (the one slowest to give
    // up): its time-outs and late windows instead of its cycle.
    std::chrono::microseconds one_silent{0};
};

// A slave's time between a request's end and its reply's first byte, taken
// for every read (meters do not say theirs).
constexpr std::chrono::microseconds kSlaveTurnaround{1000};

// The round of `line`: the meters of one line (one "port"). With
// `prove_quiet` each round ends with one more short read.
RoundEstimate estimate_round(const std::vector<MeterConfig>& line, bool prove_quiet = false);

}  // namespace kovrin::gw
