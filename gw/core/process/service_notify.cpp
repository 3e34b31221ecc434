// Inode numbers of 64 bits on 32-bit targets too, to compare with
// JOURNAL_STREAM.
#define _FILE_OFFSET_BITS 64

#include "gw/core/process/service_notify.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <ctime>

namespace kovrin::gw {

void notify_ready() { sd_notify(0, "READY=1"); }

// The clock reading lets a systemd that knows Type=notify-reload match the
// request; an older one reads RELOADING=1 alone.
void notify_reloading() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        sd_notify(0, "RELOADING=1");
        return;
    }
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + now.tv_nsec / 1000;
    sd_notifyf(0, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
}

Watchdog::Watchdog(size_t lines) : lines_(lines, Pending), last_feed_(Clock::now()) {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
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
    sd_notify(0, "WATCHDOG=1");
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
