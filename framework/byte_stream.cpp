#include "framework/byte_stream.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kovrin::framework {

long ByteStream::read_some(uint8_t* into, size_t room) {
    const ssize_t n = ::read(fd(), into, room);
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? -1 : 0;
}

size_t ByteStream::pending() const {
    int n = 0;
    if (fd() < 0 || ioctl(fd(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

}  // namespace kovrin::framework
