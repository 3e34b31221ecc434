/*
 * Opens a path for reading only if it is a regular file. The constructor does all the checking and
 * does not throw for a file it turns down: it leaves either an open descriptor or a reason in
 * why_, and read() and the destructor go by the descriptor.
 */
#include "gw/core/config/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kovrin::gw {

namespace {
const struct {
    mode_t type;
    const char* name;
} kTypes[] = {{S_IFIFO, "a FIFO"},
              {S_IFDIR, "a folder"},
              {S_IFCHR, "a character device"},
              {S_IFBLK, "a block device"},
              {S_IFSOCK, "a socket"}};

std::string not_regular(mode_t mode) {
    for (const auto& t : kTypes)
        if ((mode & S_IFMT) == t.type) return std::string(t.name) + ", not a regular file";
    return "not a regular file";
}
}  // namespace

InputFile::InputFile(const std::string& path) {
    struct stat st {};
    // A look before the open, so that a device is never opened; fstat after
    // it, in case the name changed hands in between.
    if (stat(path.c_str(), &st) != 0) {
        // Only ENOENT counts as missing; a path that exists but may not be reached has a reason
        // and missing_ stays false.
        missing_ = errno == ENOENT;
        why_ = std::strerror(errno);
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        why_ = not_regular(st.st_mode);
        return;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        missing_ = errno == ENOENT;
        why_ = std::strerror(errno);
        return;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When fstat fails, st still holds the regular mode from the first look, so the errno text
        // is chosen. It is taken before close, which may change errno.
        why_ = !S_ISREG(st.st_mode) ? not_regular(st.st_mode) : std::strerror(errno);
        close(fd);
        return;
    }
    // Non-blocking mode was needed for the open alone.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    mode_ = st.st_mode;
    size_ = static_cast<size_t>(st.st_size);
}

InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

std::string InputFile::read(size_t limit) {
    std::string bytes;
    if (fd_ < 0) return bytes;
    char buf[65536];
    while (bytes.size() < limit) {
        // Asks for no more than is left of the limit: with 100000 the first request is for 65536
        // bytes, the next for at most 34464. A short read just goes round again.
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, limit - bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
}

std::string input_file_problem(const std::string& path) { return InputFile(path).why(); }

}  // namespace kovrin::gw
