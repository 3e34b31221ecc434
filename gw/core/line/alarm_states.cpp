/*
 * Keeps the active alarms by device and signal and compares each report with them. update() drops
 * the count of disagreeing reports when a report agrees, and otherwise counts up until the
 * signal's confirm cycles are met and the state flips; restore() sets the state directly.
 */
#include "gw/core/line/alarm_states.h"

namespace kovrin::gw {

void AlarmStates::set_confirm_cycles(int device, const std::string& signal_id, int cycles) {
    const Key key(device, signal_id);
    if (cycles > 1)
        confirm_[key] = cycles;
    else
        confirm_.erase(key);
}

AlarmStates::Change AlarmStates::update(int device, const std::string& signal_id,
                                        const std::string& text, const std::string& value,
                                        bool active, std::chrono::system_clock::time_point at) {
    const Key key(device, signal_id);
    auto it = active_.find(key);
    if (active == (it != active_.end())) {
        // Agreement breaks the run of disagreeing reports; an alarm that stays active takes the
        // new value but keeps its text and raise time.
        disagreed_.erase(key);
        if (active) it->second.value = value;
        return None;
    }
    // With 3 confirm cycles the first two disagreeing reports count 1 and 2 and change nothing;
    // the third is not below 3 and flips the state.
    if (auto c = confirm_.find(key); c != confirm_.end() && ++disagreed_[key] < c->second)
        return None;
    disagreed_.erase(key);
    if (active) {
        active_.emplace(key, Active{device, signal_id, text, value, at});
        return Raised;
    }
    active_.erase(it);
    return Cleared;
}

void AlarmStates::restore(const Active& alarm) {
    const Key key(alarm.device, alarm.signal_id);
    active_[key] = alarm;
    disagreed_.erase(key);
}

std::optional<std::chrono::system_clock::time_point> AlarmStates::raised_at(
    int device, const std::string& signal_id) const {
    const auto it = active_.find(std::make_pair(device, signal_id));
    if (it == active_.end()) return std::nullopt;
    return it->second.raised_at;
}

bool AlarmStates::is_active(int device, const std::string& signal_id) const {
    return active_.count(std::make_pair(device, signal_id)) != 0;
}

std::vector<AlarmStates::Active> AlarmStates::active() const {
    std::vector<Active> out;
    for (const auto& kv : active_) out.push_back(kv.second);
    return out;
}

}  // namespace kovrin::gw
