// kovrin-sim for the length of a test: the runner's SimProcess, and runs of
// it that a test watches from outside.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "gw/commands/sim_process.h"

using kovrin::gw::SimProcess;

// kovrin-sim of this build.
inline std::string sim_path() { return KOVRIN_SIM_PATH; }

// Runs kovrin-sim with `args` and an empty input to its end; its exit status
// and standard error.
int run_sim(const std::vector<std::string>& args, std::string& errors);

// Starts kovrin-sim (on a pseudo-terminal) as a shell's `&` does: in a
// process group of its own in the background of the terminal `tty`, which is
// the controlling terminal of a new session. Its standard output goes to
// `out`. Returns its pid; `leader`, the session's leader, waits for it and
// exits with its status.
pid_t start_in_background(const std::string& tty, int out, pid_t& leader);

// Writes a profile file holding `registers` and returns its path.
std::string write_profile(const std::vector<std::pair<int, int>>& registers);
