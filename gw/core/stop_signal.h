// SIGINT and SIGTERM ask the runner to stop after the exchange under way.
#pragma once

#include <atomic>

// Installs the handlers; the flag is set when either signal arrives.
const std::atomic<bool>& install_stop_signals();
