// How long a line's round takes, predicted from its configuration: each
// meter's cycle of reads (the plug-in's six blocks), the frames' lengths at
// the line's speed and framing, the silences between frames and the
// configured pauses; and what a meter that does not answer adds.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gw/core/config/config.h"

namespace kovrin::gw {

struct RoundEstimate {
    std::string line;                     // as line_name() names it
    std::vector<int> meters;              // device ids, in the configuration's order
    std::chrono::microseconds answering;  // a round in which every meter answers
    // What one meter of the line that does not answer adds to a round it is
    // polled in: its tries at its time-out, each followed by the late window.
    std::chrono::microseconds per_silent;
};

// The round of the meters of `config` on `line` (a line_name()); an empty
// estimate when the line has none.
RoundEstimate estimate_round(const GwConfig& config, const std::string& line);

// Every line's, in the order of their first meter.
std::vector<RoundEstimate> estimate_rounds(const GwConfig& config);

}  // namespace kovrin::gw
