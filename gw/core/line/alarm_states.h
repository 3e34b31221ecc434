// Turns level reports (a signal's condition, sent every cycle) into alarm
// transitions: raised when a condition starts to hold, cleared when it ends.
// A signal given confirm cycles N changes only once N reports in a row
// disagree with its state, so that a value around its threshold does not
// raise and clear the alarm every few cycles.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrin::gw {

class AlarmStates {
public:
    enum Change { None, Raised, Cleared };

    struct Active {
        int device = 0;
        std::string signal_id;
        std::string text;
        std::string value;
        std::chrono::system_clock::time_point raised_at{};
    };

    // 1 (the default): every report that disagrees changes the state.
    void set_confirm_cycles(int device, const std::string& signal_id, int cycles);
    // A report at `at`: a raise keeps that time as the alarm's.
    Change update(int device, const std::string& signal_id, const std::string& text,
                  const std::string& value, bool active,
                  std::chrono::system_clock::time_point at = {});
    // Takes on an alarm raised before (a restart, a reload) as it was:
    // active since its own time, with no transition.
    void restore(const Active& alarm);
    bool is_active(int device, const std::string& signal_id) const;
    // When an active alarm was raised; nothing when it is not active.
    std::optional<std::chrono::system_clock::time_point> raised_at(
        int device, const std::string& signal_id) const;
    std::vector<Active> active() const;

private:
    using Key = std::pair<int, std::string>;
    std::map<Key, Active> active_;
    std::map<Key, int> confirm_;    // cycles that must agree, where more than 1
    std::map<Key, int> disagreed_;  // reports in a row against the state
};

}  // namespace kovrin::gw
