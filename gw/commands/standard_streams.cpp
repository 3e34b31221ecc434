#include "gw/commands/standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>

#include "gw/commands/data_stream.h"

namespace kovrin::gw {

namespace {
bool stdout_closed = false;
}  // namespace

void set_up_process() {
    // Going upwards fills the lower descriptors first, which is what makes open() return the one
    // at hand.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) stdout_closed = true;
        // The lowest free descriptor: this one.
        const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
    for (int sig : {SIGPIPE, SIGXFSZ, SIGUSR1, SIGALRM}) signal(sig, SIG_IGN);
}

bool standard_output_was_closed() { return stdout_closed; }

bool standard_output_ok(std::string& why) {
    if (stdout_closed) {
        why = "standard output is closed: nothing written arrived";
        return false;
    }
    // What was printed before the data stream was taken, then the data.
    FILE* streams[2] = {stdout, nullptr};
    try {
        streams[1] = take_data_stream();
    } catch (const std::exception&) {
    }
    // A reader that closed the data's pipe took what it wanted.
    if (data_reader_gone()) streams[1] = nullptr;
    for (FILE* f : streams) {
        if (!f) continue;
        if (std::fflush(f) != 0) {
            why = std::string("cannot write standard output: ") + std::strerror(errno);
            return false;
        }
        if (std::ferror(f)) {
            why = "cannot write standard output";
            return false;
        }
    }
    return true;
}

}  // namespace kovrin::gw
