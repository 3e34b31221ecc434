// The runner's journal: lines for a person on standard error, each with the
// priority prefix journald reads where the stream is the journal's, written
// only at or above the configured level. A line repeated within a minute is
// written once; when that minute is over, "... (repeated N times in 60 s)"
// says how often it came again, and so on each minute while it keeps coming.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "gw/core/process/service_notify.h"

namespace kovrin::gw {

class Journal {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRepeatWindow{60};

    explicit Journal(std::FILE* stream = stderr) : stream_(stream) {}
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void set_level(LogPriority level);
    LogPriority level() const;
    // Whether a line of `priority` is written at the level set.
    bool shows(LogPriority priority) const;
    // Writes `line` when shown; `key` tells a repeat (the line itself when
    // empty), so that a line with a changing count can still be one.
    void log(LogPriority priority, const std::string& line, const std::string& key = {});
    // Says the repeats whose minute is over; with `all`, every one so far.
    void tick(bool all = false);
    // Test aid: the clock the minutes are counted on.
    void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

private:
    struct Seen {
        LogPriority priority;
        std::string line;
        Clock::time_point since;  // the start of its minute
        uint64_t repeats = 0;
    };
    void say_repeats(Clock::time_point now, bool all);
    void write(LogPriority priority, const std::string& line);

    std::FILE* stream_;
    mutable std::mutex mutex_;
    LogPriority level_ = LogPriority::Info;
    std::map<std::string, Seen> seen_;
    std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
};

// The journal of this process (standard error).
Journal& run_journal();

// "error", "warning", "info", "debug"; nothing for another name.
std::optional<LogPriority> log_level_named(const std::string& name);
const char* log_level_name(LogPriority level);

}  // namespace kovrin::gw
