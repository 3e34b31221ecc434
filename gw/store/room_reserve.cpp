/*
 * Holds disk blocks in a file of its own, which unlinking hands back to the filesystem.
 */
#include "gw/store/room_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrin::gw {

void RoomReserve::take(int64_t bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    // Allocated blocks count here, in 512-byte units, so a sparse file does not pass for held
    // room.
    if (fstat(fd, &st) == 0 && static_cast<int64_t>(st.st_blocks) * 512 < bytes)
        (void)posix_fallocate(fd, 0, static_cast<off_t>(bytes));
    ::close(fd);
}

bool RoomReserve::give_back() const { return ::unlink(path_.c_str()) == 0; }

}  // namespace kovrin::gw
