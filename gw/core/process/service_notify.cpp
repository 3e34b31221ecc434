// Inode numbers of 64 bits on 32-bit targets too, to compare with
// JOURNAL_STREAM.
#define _FILE_OFFSET_BITS 64

#include "gw/core/process/service_notify.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kovrin::gw {

namespace {
// One datagram to the service manager's socket: NOTIFY_SOCKET names a path,
// or an abstract socket after "@". (The protocol of sd_notify, without
// linking libsystemd and the libraries it brings.)
void notify(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    if (length < 2 || length > sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name, length);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t sent =
        sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

// WATCHDOG_USEC, when it is meant for this process (WATCHDOG_PID, if set).
uint64_t watchdog_usec() {
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid && *pid && std::strtoll(pid, nullptr, 10) != getpid()) return 0;
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !*usec) return 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(usec, &end, 10);
    return *end == '\0' ? v : 0;
}
}  // namespace

void notify_ready() { notify("READY=1"); }

// The clock reading lets a systemd that knows Type=notify-reload match the
// request; an older one reads RELOADING=1 alone.
void notify_reloading() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return notify("RELOADING=1");
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_nsec / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

Watchdog::Watchdog(size_t lines) : lines_(lines, Pending), last_feed_(Clock::now()) {
    if (const uint64_t usec = watchdog_usec(); usec > 0)
        half_period_ =
            std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(usec / 2));
}

void Watchdog::alive(size_t line) {
    if (half_period_.count() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_[line] == Pending) lines_[line] = Back;
    feed_when_due();
}

void Watchdog::retire(size_t line) {
    if (half_period_.count() == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_[line] = Retired;
    feed_when_due();
}

void Watchdog::feed_when_due() {
    const auto now = Clock::now();
    if (now - last_feed_ < half_period_) return;
    bool back = false;
    for (Line l : lines_) {
        if (l == Pending) return;
        back = back || l == Back;
    }
    if (!back) return;
    notify("WATCHDOG=1");
    last_feed_ = now;
    for (Line& l : lines_)
        if (l == Back) l = Pending;
}

namespace {
// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected.
bool is_journal(std::FILE* stream) {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env || !*env) return false;
    struct stat st {};
    if (fstat(fileno(stream), &st) != 0) return false;
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == env;
}
}  // namespace

std::string journal_line(std::FILE* stream, LogPriority priority, const std::string& line) {
    if (line.empty() || !is_journal(stream)) return line;
    return "<" + std::to_string(static_cast<int>(priority)) + ">" + line;
}

void log_line(std::FILE* stream, LogPriority priority, const std::string& line) {
    std::fputs((journal_line(stream, priority, line) + "\n").c_str(), stream);
}

}  // namespace kovrin::gw
