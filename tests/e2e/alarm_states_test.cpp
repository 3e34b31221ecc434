// Level reports becoming alarm transitions, and the active alarms with the
// value of their latest report.
#include "gw/core/alarm_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
// Runs one table of reports through a single AlarmStates in order, so a step's expected change
// depends on what the steps before it left behind. Reordering or removing a row changes what later
// rows must expect.
TEST(AlarmStates, ActiveAlarmsFollowTheirReports) {
    struct Step {
        const char* name;
        int device;
        const char* signal;
        const char* value;
        bool active;
        AlarmStates::Change change;
        std::vector<std::string> active_values;  // "device signal value", in key order
    };
    // Only a flip of the active flag counts as a change: 250 then 251.5 gives Raised then None,
    // yet the stored value still moves to 251.5. Device 2 raises the same signal A separately, and
    // clearing device 1 leaves "2 A 9" in place.
    const Step steps[] = {
        {"quiet report", 1, "A", "1", false, AlarmStates::None, {}},
        {"raised", 1, "A", "250", true, AlarmStates::Raised, {"1 A 250"}},
        {"still active, new value", 1, "A", "251.5", true, AlarmStates::None, {"1 A 251.5"}},
        {"same signal, other device",
         2,
         "A",
         "9",
         true,
         AlarmStates::Raised,
         {"1 A 251.5", "2 A 9"}},
        {"cleared", 1, "A", "230", false, AlarmStates::Cleared, {"2 A 9"}},
        {"cleared again", 1, "A", "230", false, AlarmStates::None, {"2 A 9"}},
        {"raised anew", 1, "A", "260", true, AlarmStates::Raised, {"1 A 260", "2 A 9"}},
    };
    AlarmStates states;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(states.update(s.device, s.signal, "text", s.value, s.active), s.change);
        EXPECT_EQ(states.is_active(s.device, s.signal), s.active);
        std::vector<std::string> got;
        for (const auto& a : states.active())
            got.push_back(std::to_string(a.device) + " " + a.signal_id + " " + a.value);
        EXPECT_EQ(got, s.active_values);
    }
}
}  // namespace
