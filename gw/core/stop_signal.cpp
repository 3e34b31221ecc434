#include "gw/core/stop_signal.h"

#include <signal.h>

namespace {
std::atomic<bool> stop_requested{false};

void on_stop(int) { stop_requested = true; }
}  // namespace

const std::atomic<bool>& install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return stop_requested;
}
