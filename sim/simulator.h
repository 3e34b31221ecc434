// The simulator's run: its bus of meters on the link the options name,
// commands from standard input, until a signal or the end of the input.
#pragma once

#include "sim/options.h"

namespace kovrin::sim {

// The exit status: 0 after a stop, 1 when the link cannot be served, 2 for
// a profile or snapshot file that cannot be opened.
int run_simulator(const Options& options);

}  // namespace kovrin::sim
