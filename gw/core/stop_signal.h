// SIGINT, SIGTERM and SIGHUP ask the runner to stop after the exchange
// under way; so does an output that can no longer deliver (stop_run). The
// lines' own waits are told too, so that no time-out holds the stop up.
#pragma once

#include <atomic>

// Installs the handlers; the flag is set when one of the signals arrives.
const std::atomic<bool>& install_stop_signals();
// Sets the same flag, and stops the lines' waits.
void stop_run();
// Readable once a stop was asked for (a pipe that is never drained); -1
// before install_stop_signals().
int stop_fd();
