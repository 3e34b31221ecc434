// Turns level reports (a signal's condition, sent every cycle) into alarm
// transitions: raised when a condition starts to hold, cleared when it ends.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class AlarmStates {
public:
    enum Change { None, Raised, Cleared };

    struct Active {
        int device = 0;
        std::string signal_id;
        std::string text;
        std::string value;
    };

    Change update(int device, const std::string& signal_id, const std::string& text,
                  const std::string& value, bool active);
    bool is_active(int device, const std::string& signal_id) const;
    std::vector<Active> active() const;

private:
    std::map<std::pair<int, std::string>, Active> active_;
};
