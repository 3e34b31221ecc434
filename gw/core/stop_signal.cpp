#include "gw/core/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace {
std::atomic<bool> stop_requested{false};

void on_stop(int) { stop_requested = true; }
}  // namespace

const std::atomic<bool>& install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    return stop_requested;
}

void request_stop() { stop_requested = true; }
