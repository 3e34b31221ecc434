// The runner's one stream of typed events: the sink turns the devices' host
// calls into events, the meters add their own (status, errors, reports), and
// every output receives the same events through one small interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/link.h"

enum class EventKind {
    Record,     // SendSP: data_id, bytes
    History,    // SaveDeviceHistory: bytes
    Threshold,  // CheckThresholdBool: level, signal_id, text, value, active
    Alarm,      // a signal's condition started (active) or stopped holding
    Report,     // the code-801 text (text), after a cycle whose report changed
    Values,     // the same report as numbers (values), after a Report
    Status,     // Get_Value's text (text) and the runner's state, when either changes
    Error,      // a failed exchange or port (text)
    Loaded,     // a stored record handed back at start-up (bytes)
    Counters,   // cycles and the line's counters
    Trace,      // a frame sent or received: port (text), "sent"/"received" (value), bytes
    Uplink,     // an uplink's connection (text: state, value: detail) and counters
    Stored,     // a meter's records are committed to the history up to seq
};

// What an uplink has done so far.
struct UplinkCounters {
    uint64_t connects = 0;
    uint64_t drops = 0;
    uint64_t published = 0;  // stored records sent
    uint64_t delivered = 0;  // stored records the broker acknowledged
    uint64_t backlog = 0;    // stored records not acknowledged yet
    uint64_t dropped = 0;    // messages a full queue let go
};

// The report's values in the order of report_value_rows(); NaN where the
// report holds no number for a row. `updated` is its update time text.
struct ReportNumbers {
    std::vector<double> numbers;
    std::string updated;
};

struct Event {
    EventKind kind = EventKind::Error;
    int device_id = 0;
    std::chrono::system_clock::time_point ts = std::chrono::system_clock::now();
    // Set on what a start-up reload makes the device do (not a new cycle).
    bool reloaded = false;
    int data_id = 0;
    int level = 0;
    bool active = false;
    std::vector<unsigned char> bytes;
    std::string signal_id;
    std::string text;
    std::string value;
    std::string state;  // Status: "not_ready", "fresh", "stale" or "reloaded"
    ReportNumbers values;
    // The meter's cycles and line counters so far, on the events a meter
    // makes (and its records); zero elsewhere.
    uint64_t cycles = 0;
    ModbusCounters counters;
    uint64_t skipped_polls = 0;  // Counters: polls left out while the meter was backed off
    double elapsed_ms = 0;       // Trace: since the run started
    UplinkCounters uplink;
    int64_t seq = 0;  // Stored: the meter's newest committed sequence number
};

class Output {
public:
    virtual ~Output() = default;
    // Called from poll threads, one event at a time; must not block for long.
    virtual void on_event(const Event& event) = 0;
    // Once at the end of a run: flush, fold, disconnect.
    virtual void finish() {}
    // A reason when the output could not deliver what it was handed.
    virtual std::string failure() const { return {}; }
    // How often on_tick is wanted (0: never); called on the output's own thread.
    virtual std::chrono::milliseconds tick() const { return std::chrono::milliseconds(0); }
    virtual void on_tick() {}
};

// Hands every event to every output, in the order they were added. An output
// may publish (an error of its own) from inside on_event.
class EventBus {
public:
    void add(Output& out) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        outputs_.push_back(&out);
    }
    void publish(const Event& event) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (Output* o : outputs_) o->on_event(event);
    }
    void finish() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (Output* o : outputs_) o->finish();
    }
    // The first output failure, if any.
    std::string failure() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (const Output* o : outputs_)
            if (auto why = o->failure(); !why.empty()) return why;
        return {};
    }

private:
    mutable std::recursive_mutex mutex_;
    std::vector<Output*> outputs_;
};

// A readable form of a Get_Value status text.
std::string status_meaning(const std::string& status);
// The runner's state of a meter: the plug-in's status, except that values
// handed back from the history stay "reloaded" until a cycle of its own.
std::string meter_state(const std::string& status, bool reloaded);
// The event's name in the JSON lines ("record", "history", ...).
const char* event_name(EventKind kind);
