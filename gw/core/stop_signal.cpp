/*
 * Gives the three signals and callers of stop_run() one way to end the run: a flag to test,
 * request_stop() for the waits, and a byte that makes stop_fd() readable.
 */
#include "gw/core/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "framework/stop.h"

namespace {
std::atomic<bool> stop_flag{false};
int stop_pipe[2] = {-1, -1};

void on_stop(int) { stop_run(); }
}  // namespace

const std::atomic<bool>& install_stop_signals() {
    // Opened before the handlers, which write to it, and only once.
    if (stop_pipe[0] < 0 && pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        stop_pipe[0] = stop_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    return stop_flag;
}

void stop_run() {
    stop_flag = true;
    request_stop();
    if (stop_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(stop_pipe[1], &byte, 1);
    }
}

int stop_fd() { return stop_pipe[0]; }
