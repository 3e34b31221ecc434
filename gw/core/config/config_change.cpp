/*
 * Compares two configurations meter by meter, matched on device id, and words the result as
 * counts.
 */
#include "gw/core/config/config_change.h"

#include <map>

namespace kovrin::gw {

MeterChanges meter_changes(const GwConfig& before, const GwConfig& after) {
    // The pointers lead into `before` and `after`; of meters sharing an id, the last one wins.
    std::map<int, const MeterConfig*> old, now;
    for (const auto& m : before.meters) old[m.device_id] = &m;
    for (const auto& m : after.meters) now[m.device_id] = &m;
    MeterChanges c;
    // Ascending ids; `settings` is the whole object, so a new name alone counts as changed.
    for (const auto& [id, m] : now) {
        const auto was = old.find(id);
        if (was == old.end())
            c.added.push_back(id);
        else if (was->second->port != m->port || !(was->second->settings == m->settings))
            c.changed.push_back(id);
    }
    for (const auto& [id, m] : old)
        if (!now.count(id)) c.removed.push_back(id);
    return c;
}

std::string changes_text(const MeterChanges& changes) {
    // One added, two removed: "1 meter added, 2 removed, 0 changed".
    const size_t added = changes.added.size();
    return std::to_string(added) + (added == 1 ? " meter" : " meters") + " added, " +
           std::to_string(changes.removed.size()) + " removed, " +
           std::to_string(changes.changed.size()) + " changed";
}

}  // namespace kovrin::gw
