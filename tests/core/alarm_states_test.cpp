// Level reports becoming alarm transitions, and the active alarms with the
// value of their latest report.
#include "gw/core/line/alarm_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {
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

// With confirm cycles N a signal's alarm changes only after N reports in a
// row disagree with it. Reports: '+' active, '-' not; changes: 'R' raised,
// 'C' cleared, '.' none.
TEST(AlarmStates, ConfirmCyclesHoldBackFlappingReports) {
    const struct {
        const char* name;
        int confirm;
        const char* reports;
        const char* changes;
    } cases[] = {
        {"off: every change at once", 1, "+-+--+", "RCRC.R"},
        {"three: raised at the third active report", 3, "+++++", "..R.."},
        {"three: a value around its threshold raises nothing", 3, "+-+-++-++-", ".........."},
        {"three: cleared only after three quiet reports in a row", 3, "+++--+---+", "..R.....C."},
        {
            "two: one quiet report keeps it raised",
            2,
            "++-++-",
            ".R....",
        },
        {"two: a raise cut short starts counting again", 2, "+-+-++", ".....R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlarmStates states;
        states.set_confirm_cycles(1, "A", c.confirm);
        std::string got;
        for (const char* r = c.reports; *r; ++r) {
            const auto change = states.update(1, "A", "text", "v", *r == '+');
            got += change == AlarmStates::Raised ? 'R' : change == AlarmStates::Cleared ? 'C' : '.';
        }
        EXPECT_EQ(got, c.changes);
    }
}

// The delay is the signal's own: another signal, or the same signal of
// another meter, changes at once; the alarm's value is that of the report
// that confirmed it.
TEST(AlarmStates, ConfirmCyclesArePerSignalOfAMeter) {
    AlarmStates states;
    states.set_confirm_cycles(1, "A", 2);
    EXPECT_EQ(states.update(1, "A", "t", "241", true), AlarmStates::None);
    EXPECT_EQ(states.update(1, "B", "t", "9", true), AlarmStates::Raised);
    EXPECT_EQ(states.update(2, "A", "t", "250", true), AlarmStates::Raised);
    EXPECT_FALSE(states.is_active(1, "A"));
    EXPECT_EQ(states.update(1, "A", "t", "242", true), AlarmStates::Raised);
    std::vector<std::string> got;
    for (const auto& a : states.active())
        got.push_back(std::to_string(a.device) + " " + a.signal_id + " " + a.value);
    EXPECT_EQ(got, (std::vector<std::string>{"1 A 242", "1 B 9", "2 A 250"}));
    // Set back to 1: the next report that disagrees changes it.
    states.set_confirm_cycles(1, "A", 1);
    EXPECT_EQ(states.update(1, "A", "t", "230", false), AlarmStates::Cleared);
}
}  // namespace
