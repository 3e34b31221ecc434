#include "gw/commands/data_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

FILE* take_data_stream() {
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
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot move descriptor 1");
    return data;
}
