/*
 * Pairs an atomic flag with an eventfd that the class never reads back, so a poll on it keeps
 * returning once set.
 */
#include "gw/core/line/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kovrin::gw {

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) close(fd_);
}

void Wakeup::set() {
    // The flag goes first: whoever the descriptor wakes already sees it.
    set_ = true;
    const uint64_t one = 1;
    // A full counter is readable already.
    if (fd_ >= 0) {
        [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
    }
}

}  // namespace kovrin::gw
