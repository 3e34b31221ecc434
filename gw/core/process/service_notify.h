// The runner as a systemd service: readiness and the watchdog over the
// notification socket (NOTIFY_SOCKET), and log lines with the priority
// prefix journald reads. Outside systemd all of it does nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace kovrin::gw {

// READY=1: the configuration is loaded and the history reloaded.
void notify_ready();
// RELOADING=1: the configuration is read again; READY=1 follows when its
// outcome is known, taken or refused.
void notify_reloading();

// Feeds the service watchdog (WATCHDOG=1) at half the period WATCHDOG_USEC
// gives, and only while every polling line keeps coming back between its
// polls: a line held up in a poll stops the feeding.
class Watchdog {
public:
    explicit Watchdog(size_t lines);
    // `line` is between two polls.
    void alive(size_t line);
    // `line` polls no more; the others are fed without it.
    void retire(size_t line);
    // How often a line between polls must say alive(); zero without a
    // watchdog.
    std::chrono::steady_clock::duration period() const { return half_period_; }

private:
    using Clock = std::chrono::steady_clock;
    // Pending: not back between polls since the last feed.
    enum Line : char { Pending, Back, Retired };
    void feed_when_due();

    Clock::duration half_period_{0};
    std::mutex mutex_;
    std::vector<Line> lines_;
    Clock::time_point last_feed_;
};

enum class LogPriority { Error = 3, Warning = 4, Info = 6, Debug = 7 };
// `line` as written to `stream`: with "<N>" in front when the stream is the
// journal's (JOURNAL_STREAM names it); empty stays empty.
std::string journal_line(std::FILE* stream, LogPriority priority, const std::string& line);
// Writes journal_line() and a line end.
void log_line(std::FILE* stream, LogPriority priority, const std::string& line);

}  // namespace kovrin::gw
