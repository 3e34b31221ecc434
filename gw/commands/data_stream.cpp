#include "gw/commands/data_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kovrin::gw {

namespace {
bool reader_gone = false;

// A pipe whose reader closed it polls as an error, a socket as hung up.
bool reader_closed(FILE* out) {
    pollfd p{fileno(out), POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void check_reader(FILE* out) {
    if (!std::ferror(out) || !reader_closed(out)) return;
    reader_gone = true;
    throw DataReaderGone{};
}
}  // namespace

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
    // Many lines to a file or a pipe go in writes of 64 KiB.
    if (!isatty(fd)) setvbuf(data, nullptr, _IOFBF, 64 * 1024);
    const int target = discard ? open("/dev/null", O_WRONLY | O_CLOEXEC) : STDERR_FILENO;
    if (target < 0 || dup2(target, STDOUT_FILENO) < 0)
        throw std::runtime_error("cannot move descriptor 1");
    if (discard) close(target);
    return data;
}

void put_data_line(FILE* out, const std::string& line) {
    // One thread writes the data stream: its lock is not needed per line.
    if (fwrite_unlocked(line.data(), 1, line.size(), out) != line.size() ||
        putc_unlocked('\n', out) == EOF)
        check_reader(out);
}

void finish_data(FILE* out, const std::string& what) {
    const int err = std::fflush(out) == 0 ? 0 : errno;
    if (err == 0 && !std::ferror(out)) return;
    check_reader(out);
    throw std::runtime_error("cannot write " + what +
                             (err ? ": " + std::string(std::strerror(err)) : ""));
}

bool data_reader_gone() { return reader_gone; }

}  // namespace kovrin::gw
