#include "gw/commands/data_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace kovrin::gw {

FILE* take_data_stream(bool discard) {
    static FILE* data = nullptr;
    if (data) return data;
    std::fflush(stdout);
    const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw std::runtime_error("cannot keep standard output");
    data = fdopen(fd, "w");
    if (!data) {
        close(fd);
        throw std::runtime_error("cannot keep standard output");
    }
    const int target = discard ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
    if (target < 0 || dup2(target, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot move descriptor 1");
    if (discard) close(target);
    return data;
}

}  // namespace kovrin::gw
