// SIGINT and SIGTERM ask the runner to stop after the exchange under way;
// so does an output that can no longer deliver (stop_run), and SIGHUP
// unless it is taken as a request to reload. The lines' own waits are told
// too, so that no time-out holds the stop up.
#pragma once

#include <atomic>

namespace kovrin::gw {

// Installs the handlers; the flag is set when a stop is asked for. With
// `hup_reloads`, SIGHUP makes reload_fd() readable instead of stopping.
const std::atomic<bool>& install_stop_signals(bool hup_reloads = false);
// Sets the same flag, and stops the lines' waits.
void stop_run();
// Readable once a stop was asked for (a pipe that is never drained); -1
// before install_stop_signals().
int stop_fd();
// Readable while a SIGHUP is not taken yet; -1 before
// install_stop_signals(true).
int reload_fd();
// True when a SIGHUP came since the last call; several count as one.
bool take_reload();

}  // namespace kovrin::gw
