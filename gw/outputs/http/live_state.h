// What the page, the API and the metrics show of each meter: its health,
// its latest values (as the plug-in reported them), its counters and its
// alarms, kept up to date from the event stream. Not locked: the owner
// holds one mutex around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/events/event.h"

namespace kovrin::gw {

using WallClock = std::chrono::system_clock;

struct AlarmEntry {
    std::string signal_id;
    std::string text;
    std::string value;
    bool raised = false;
    WallClock::time_point ts;
    uint64_t cycle = 0;                 // the meter's cycles when it changed
    WallClock::time_point raised_at{};  // the raise a clear ends; zero when not known
};

struct MeterState {
    int device_id = 0;
    std::string port;
    std::string name;       // as configured; may be empty
    std::string location;   // as configured; may be empty
    std::string status;     // Get_Value's text; empty until first known
    std::string state;      // the runner's reading of it ("not_ready", "fresh", ...)
    bool reloaded = false;  // values from a stored record, no cycle since
    bool has_values = false;
    ReportNumbers values;
    WallClock::time_point values_ts;
    bool has_cycle = false;
    WallClock::time_point last_cycle;
    uint64_t cycles = 0;
    double bus_load = 0;  // the line's busy time per interval, last reported
    int64_t late_window_ms = 0, widest_late_ms = 0;  // as last reported
    ModbusCounters counters;
    uint64_t error_events = 0;
    std::string last_error;
    std::map<std::string, AlarmEntry> active;
    std::deque<AlarmEntry> recent;  // oldest first
};

// "fresh", "stale", "not ready", "reloaded" or "starting".
std::string health(const MeterState& m);

class LiveState {
public:
    static constexpr size_t kRecentAlarms = 50;

    explicit LiveState(const std::vector<MeterConfig>& meters);

    // Takes in one event; returns the Server-Sent Events message it makes
    // for the page ("" when none).
    std::string apply(const Event& e);

    const MeterState* meter(int device_id) const;
    const std::vector<MeterState>& meters() const { return meters_; }
    // Each uplink's counters as it last reported them, by its name.
    const std::map<std::string, UplinkCounters>& uplinks() const { return uplinks_; }

    // {"now_ms", "fields": [...], "meters": [...]}
    std::string meters_json(WallClock::time_point now) const;
    // {"device_id", "active": [...], "recent": [...]}
    std::string alarms_json(const MeterState& m) const;

private:
    MeterState* find(int device_id);
    // What each kind of event changes in its meter, and the message it makes.
    static std::string on_record(MeterState& m, const Event& e);
    static std::string on_values(MeterState& m, const Event& e);
    static std::string on_status(MeterState& m, const Event& e);
    static std::string on_alarm(MeterState& m, const Event& e);
    std::string meter_json(const MeterState& m, WallClock::time_point now) const;

    std::vector<MeterState> meters_;
    std::map<std::string, UplinkCounters> uplinks_;
};

// Milliseconds since the epoch.
int64_t epoch_ms(WallClock::time_point t);

}  // namespace kovrin::gw
