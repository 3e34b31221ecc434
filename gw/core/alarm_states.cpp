/*
 * Remembers which conditions hold, by device and signal, and reports a change when one starts or
 * ends. A repeated report changes nothing but the stored value.
 */
#include "gw/core/alarm_states.h"

AlarmStates::Change AlarmStates::update(int device, const std::string& signal_id,
                                        const std::string& text, const std::string& value,
                                        bool active) {
    const auto key = std::make_pair(device, signal_id);
    auto it = active_.find(key);
    if (active) {
        if (it != active_.end()) {
            // The value follows the latest report, while the text stays the one the alarm was
            // raised with.
            it->second.value = value;
            return None;
        }
        active_.emplace(key, Active{device, signal_id, text, value});
        return Raised;
    }
    if (it == active_.end()) return None;
    active_.erase(it);
    return Cleared;
}

bool AlarmStates::is_active(int device, const std::string& signal_id) const {
    return active_.count(std::make_pair(device, signal_id)) != 0;
}

// Copies, ordered by device and then by signal id, as the map's key sorts them.
std::vector<AlarmStates::Active> AlarmStates::active() const {
    std::vector<Active> out;
    for (const auto& kv : active_) out.push_back(kv.second);
    return out;
}
