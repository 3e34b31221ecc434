// `run`'s events as its journal, for a person: what changes at info (a
// meter going stale or fresh, alarms, errors, the uplink going and coming
// back), each cycle's lines only at debug or when asked for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gw/core/events/event.h"
#include "gw/core/events/event_text.h"
#include "gw/core/process/journal.h"

namespace kovrin::gw {

// A journal line an event makes: its priority, its text, and what tells a
// repeat of it (empty: the text).
struct JournalEntry {
    LogPriority priority;
    std::string line;
    std::string key;
};

class RunJournal : public Output {
public:
    // Meters are named by `names` where they have one; with `values` each
    // cycle's lines (records, values, counters) are said at info.
    RunJournal(Journal& journal, MeterNames names, bool values)
        : journal_(journal), names_(std::move(names)), values_(values) {}

    static OutputOptions options() {
        return OutputOptions("journal")
            .leaving_out(EventKind::Stored)
            .ticking(std::chrono::seconds(1));
    }
    void write(const std::vector<Event>& batch) override;
    void finish() override { journal_.tick(true); }
    // What `e` says, if anything; the uplink's and the meters' states are
    // followed so that only their changes are said at info.
    std::optional<JournalEntry> entry(const Event& e);

private:
    std::optional<JournalEntry> uplink_entry(const UplinkBody& u);
    std::optional<JournalEntry> status_entry(const Event& e, const StatusBody& s);

    Journal& journal_;
    const MeterNames names_;
    const bool values_;
    std::map<int, std::string> states_;  // each meter's last state said
    std::map<std::string, bool> down_;   // each uplink: a loss said since it was up
};

}  // namespace kovrin::gw
