#include "framework/stop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace kovrin::framework {

namespace {
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Made before main, so that a signal handler never creates it; kept off
// descriptors 0 to 2, which a program started with one of them closed
// opens on its own.
int make_stop_fd() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0 && fd <= 2) {
        const int above = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        close(fd);
        fd = above;
    }
    if (fd < 0) std::abort();
    return fd;
}
const int stop_event = make_stop_fd();
}  // namespace

void request_stop() {
    stop_flag.store(true);
    const uint64_t one = 1;
    // A full counter is readable already.
    [[maybe_unused]] const ssize_t n = write(stop_event, &one, sizeof one);
}

bool stop_requested() { return stop_flag.load(); }

void clear_stop() {
    stop_flag.store(false);
    uint64_t count;
    [[maybe_unused]] const ssize_t n = read(stop_event, &count, sizeof count);
}

int stop_fd() { return stop_event; }

}  // namespace kovrin::framework
