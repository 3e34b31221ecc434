/*
 * Writes log lines up to a set level and folds repeats into a count. Each shown line is remembered
 * in seen_ under its key; say_repeats, run by both log and tick, closes the entries whose window
 * has ended. A mutex guards the level, the entries and the writing. Without a later log or tick
 * call a pending count stays unsaid.
 */
#include "gw/core/process/journal.h"

namespace kovrin::gw {

namespace {
const struct {
    const char* name;
    LogPriority level;
} kLevels[] = {
    {"error", LogPriority::Error},
    {"warning", LogPriority::Warning},
    {"info", LogPriority::Info},
    {"debug", LogPriority::Debug},
};
}  // namespace

std::optional<LogPriority> log_level_named(const std::string& name) {
    for (const auto& l : kLevels)
        if (name == l.name) return l.level;
    return std::nullopt;
}

const char* log_level_name(LogPriority level) {
    for (const auto& l : kLevels)
        if (l.level == level) return l.name;
    return "info";
}

void Journal::set_level(LogPriority level) {
    std::lock_guard<std::mutex> lock(mutex_);
    level_ = level;
}

LogPriority Journal::level() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

bool Journal::shows(LogPriority priority) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(priority) <= static_cast<int>(level_);
}

void Journal::log(LogPriority priority, const std::string& line, const std::string& key) {
    if (line.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared here directly because shows() would lock the same non-recursive mutex again. Hidden
    // lines are not counted as repeats.
    if (static_cast<int>(priority) > static_cast<int>(level_)) return;
    const auto now = now_();
    // Must come before the lookup: an expired entry is then closed first, and this line starts
    // afresh or counts in the new window.
    say_repeats(now, false);
    auto [it, first] = seen_.try_emplace(key.empty() ? line : key, Seen{priority, line, now});
    if (!first) {
        ++it->second.repeats;
        // With a shared key the summary shows the latest wording.
        it->second.line = line;
        return;
    }
    write(priority, line);
}

void Journal::tick(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    say_repeats(now_(), all);
}

// A line that came again within its minute is said once more with its count,
// and its next minute starts; one that did not is forgotten.
void Journal::say_repeats(Clock::time_point now, bool all) {
    for (auto it = seen_.begin(); it != seen_.end();) {
        Seen& s = it->second;
        const auto took = now - s.since;
        if (!all && took < kRepeatWindow) {
            ++it;
            continue;
        }
        if (s.repeats == 0) {
            it = seen_.erase(it);
            continue;
        }
        // Capped because a late call may come after 75 s, though the counted repeats fell within
        // the first 60.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::min<Clock::duration>(took, kRepeatWindow));
        write(s.priority, s.line + " (repeated " + std::to_string(s.repeats) +
                              (s.repeats == 1 ? " time in " : " times in ") +
                              std::to_string(seconds.count()) + " s)");
        if (all) {
            it = seen_.erase(it);
            continue;
        }
        s.repeats = 0;
        s.since = now;
        ++it;
    }
}

void Journal::write(LogPriority priority, const std::string& line) {
    log_line(stream_, priority, line);
    std::fflush(stream_);
}

Journal& run_journal() {
    static Journal journal(stderr);
    return journal;
}

}  // namespace kovrin::gw
