/*
 * Takes an advisory flock on a device node so that cooperating processes do not share it.
 * lock_port opens the path and locks that descriptor without waiting. When either step finds the
 * device taken, in_use asks port_holder for the owner, which it finds by matching the path's
 * device and inode numbers against /proc/locks. A failed call leaves no descriptor open.
 */
#include "framework/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kovrin::framework {

namespace {
std::string in_use(const std::string& path) {
    const pid_t holder = port_holder(path);
    return "port " + path + " is in use" +
           (holder > 0 ? " by pid " + std::to_string(holder) : " by another program");
}
}  // namespace

pid_t port_holder(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // Lines read "1: FLOCK  ADVISORY  WRITE 4242 00:19:7 0 EOF"; waiters
    // carry "->" after the number.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, type, mode, access, where;
        long pid = 0;
        if (!(in >> number >> type) || type == "->" || type != "FLOCK") continue;
        if (!(in >> mode >> access >> pid >> where)) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        // The kernel prints the device numbers in hexadecimal and the inode in decimal: 00:19:7 is
        // major 0, minor 25, inode 7.
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

int lock_port(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == EBUSY ? in_use(path) : "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // close may change errno, so the reason is saved first.
        const int err = errno;
        ::close(fd);
        why = err == EWOULDBLOCK ? in_use(path) : "cannot lock " + path + ": " + std::strerror(err);
        return -1;
    }
    return fd;
}

}  // namespace kovrin::framework
