/*
 * Turns signals into atomic flags and pipe bytes, so a stop or reload can be either tested or
 * waited for. The pipes are opened before the handlers go in, because the handlers write to them.
 * Signal and direct call share stop_run(), and take_reload() empties its pipe to make room for the
 * next request.
 */
#include "gw/core/process/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "framework/stop.h"

namespace kovrin::gw {

using namespace framework;

namespace {
std::atomic<bool> stop_flag{false};
std::atomic<bool> reload_flag{false};
int stop_pipe[2] = {-1, -1};
int reload_pipe[2] = {-1, -1};

void on_stop(int) { stop_run(); }

void on_reload(int) {
    // Set before the byte is written, so that whoever the byte wakes finds the flag up.
    reload_flag = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(reload_pipe[1], &byte, 1);
}

void open_pipe(int (&fds)[2]) {
    // An open pipe is kept, so descriptors handed out earlier stay valid when the handlers are
    // installed again.
    if (fds[0] < 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
}
}  // namespace

const std::atomic<bool>& install_stop_signals(bool hup_reloads) {
    open_pipe(stop_pipe);
    if (hup_reloads) open_pipe(reload_pipe);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
    // If the reload pipe could not be opened, SIGHUP keeps on_stop.
    if (hup_reloads && reload_pipe[1] >= 0) sa.sa_handler = on_reload;
    sigaction(SIGHUP, &sa, nullptr);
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

int reload_fd() { return reload_pipe[0]; }

// The pipe first: a signal that comes in between is taken with this call,
// and its byte only wakes the next wait for nothing.
bool take_reload() {
    char bytes[64];
    while (reload_pipe[0] >= 0 && read(reload_pipe[0], bytes, sizeof bytes) > 0) {
    }
    return reload_flag.exchange(false);
}

}  // namespace kovrin::gw
