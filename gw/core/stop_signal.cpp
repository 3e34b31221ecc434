#include "gw/core/stop_signal.h"

#include <signal.h>

#include <initializer_list>

#include "framework/stop.h"

namespace {
std::atomic<bool> stop_flag{false};

void on_stop(int) { stop_run(); }
}  // namespace

const std::atomic<bool>& install_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    return stop_flag;
}

void stop_run() {
    stop_flag = true;
    request_stop();
}
