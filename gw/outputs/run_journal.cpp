#include "gw/outputs/run_journal.h"

namespace kovrin::gw {

namespace {
// Each cycle's kinds: only at debug, or with --values.
bool per_cycle(EventKind kind) {
    return kind == EventKind::Record || kind == EventKind::Values || kind == EventKind::Counters ||
           kind == EventKind::Loaded;
}

// The runner's own events (device 0) are named as the program.
std::string runner_text(const Event& e) {
    if (const auto* err = e.as<ErrorBody>()) return "kovrin-gw: " + err->message;
    if (const auto* w = e.as<WarningBody>()) return "kovrin-gw: warning: " + w->message;
    return {};
}
}  // namespace

void RunJournal::write(const std::vector<Event>& batch) {
    // Repeats whose minute is over are said even while nothing is shown.
    journal_.tick();
    for (const Event& e : batch)
        if (const auto entry_of = entry(e))
            journal_.log(entry_of->priority, entry_of->line, entry_of->key);
}

std::optional<JournalEntry> RunJournal::entry(const Event& e) {
    if (const auto* u = e.as<UplinkBody>()) return uplink_entry(*u);
    if (const auto* s = e.as<StatusBody>()) return status_entry(e, *s);
    if (e.device_id == 0 && (e.is<ErrorBody>() || e.is<WarningBody>()))
        return JournalEntry{
            e.is<ErrorBody>() ? LogPriority::Error : LogPriority::Warning, runner_text(e), {}};
    const std::string text = event_readable(e, names_);
    if (text.empty()) return std::nullopt;
    if (per_cycle(e.kind()))
        return JournalEntry{values_ ? LogPriority::Info : LogPriority::Debug, text, {}};
    if (const auto* a = e.as<AlarmBody>())
        return JournalEntry{
            a->raised && !e.reloaded ? LogPriority::Warning : LogPriority::Info, text, {}};
    if (e.is<ErrorBody>() || e.is<WarningBody>())
        return JournalEntry{LogPriority::Warning, text, {}};
    return JournalEntry{LogPriority::Debug, text, {}};
}

// Fresh and stale at info, each once per change; the others (not ready,
// reloaded) and a new status text of the same state at debug.
std::optional<JournalEntry> RunJournal::status_entry(const Event& e, const StatusBody& s) {
    std::string& said = states_[e.device_id];
    const bool changed = said != s.state;
    said = s.state;
    const bool told = changed && (s.state == "fresh" || s.state == "stale");
    return JournalEntry{
        told ? LogPriority::Info : LogPriority::Debug, event_readable(e, names_), {}};
}

// Connected and caught up at info; a loss once at warning, and the attempts
// that fail while the broker stays away at debug, as are the minute's
// counters and the stop (the runner's own stop says it).
std::optional<JournalEntry> RunJournal::uplink_entry(const UplinkBody& u) {
    const std::string text = event_readable(Event(0, u), names_);
    const std::string key = "mqtt " + u.uplink + " " + u.state;  // the backlog aside
    const bool up = u.state == "connected" || u.state == "caught_up";
    const bool lost = u.state == "dropped" || u.state == "refused" || u.state == "unreachable";
    bool& down = down_[u.uplink];
    if (up) down = false;
    if (u.state == "counters" || u.state == "stopped")
        return JournalEntry{LogPriority::Debug, text, key};
    if (!lost) return JournalEntry{LogPriority::Info, text, key};
    const bool first = !down;
    down = true;
    return JournalEntry{first ? LogPriority::Warning : LogPriority::Debug, text, key};
}

}  // namespace kovrin::gw
