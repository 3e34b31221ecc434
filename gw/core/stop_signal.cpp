#include "gw/core/stop_signal.h"

#include <signal.h>

#include "framework/stop.h"

namespace {
std::atomic<bool> stop_flag{false};

// The lines see the stop inside their waits, not only between exchanges.
void on_stop(int) {
    stop_flag = true;
    request_stop();
}
}  // namespace

const std::atomic<bool>& install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return stop_flag;
}
