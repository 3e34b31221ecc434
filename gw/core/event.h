// The runner's one stream of typed events: the sink turns the devices' host
// calls into events, the meters add their own (status, errors, reports), and
// every output receives the same events through one small interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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
    Warning,    // what holds no exchange back but needs a look (text)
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
    uint64_t requests = 0;   // set/ requests received
    uint64_t answered = 0;   // their results handed to the broker
};

// The report's values in the order of report_value_rows(); NaN where the
// report holds no number for a row. `updated` is its update time text.
struct ReportNumbers {
    std::vector<double> numbers;
    std::string updated;
};

// Events its queue could not take, by output.
struct OutputDrops {
    std::string output;
    uint64_t dropped = 0;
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
    uint64_t skipped_polls = 0;      // Counters: polls left out while the meter was backed off
    double bus_load = 0;             // Counters: the line's busy time per interval
    uint64_t discarded = 0;          // Counters: cycles the line's disturbances threw away
    std::vector<OutputDrops> drops;  // Counters: what the outputs' queues let go
    double elapsed_ms = 0;           // Trace: since the run started
    UplinkCounters uplink;
    int64_t seq = 0;  // Stored: the meter's newest committed sequence number
};

class Output {
public:
    virtual ~Output() = default;
    // Called on the output's own thread, one event at a time, in the order
    // they were published; may take as long as it needs.
    virtual void on_event(const Event& event) = 0;
    // Whether the output takes events of this kind at all (others never
    // reach its queue).
    virtual bool wants(EventKind) const { return true; }
    // Called on the output's thread every tick() (0: never).
    virtual std::chrono::milliseconds tick() const { return std::chrono::milliseconds(0); }
    virtual void on_tick() {}
    // Once at the end of a run: flush, fold, disconnect.
    virtual void finish() {}
    // A reason when the output could not deliver what it was handed.
    virtual std::string failure() const { return {}; }
    // Its name in counters and metrics ("stdout", "history", ...).
    virtual std::string name() const { return "output"; }
    // An output that must never lose a record silently: what its queue
    // could not take is said in an error event and counts as a failure.
    virtual bool keeps_records() const { return false; }
};

class OutputQueue;

// Hands every event to every output, in the order they were added. Each
// output has a bounded queue and a thread of its own: publish() never waits
// for an output, and a full queue drops for that output alone. An output
// may publish (an error of its own) from inside on_event.
class EventBus {
public:
    static constexpr size_t kQueueLimit = 1024;

    explicit EventBus(size_t queue_limit = kQueueLimit);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Starts the output's thread. With `after`, an output added before, the
    // events `after` takes reach `out` once `after` has handled them (a
    // record is stored before it is sent).
    void add(Output& out, Output* after = nullptr);
    void publish(const Event& event);
    // Waits until every event published so far (and what outputs published
    // in turn) has been handled, or until `limit` passed. True when drained.
    bool flush(std::chrono::milliseconds limit = std::chrono::minutes(1));
    // Delivers what is queued within `grace`, stops the threads and calls
    // every output's finish(). An output still busy after `grace` is
    // abandoned: its thread is left running and it is named in failure().
    void finish(std::chrono::milliseconds grace = std::chrono::seconds(2));
    // The first output failure, if any.
    std::string failure() const;
    // True when finish() had to leave an output's thread behind: the process
    // must end without destroying that output.
    bool abandoned() const;
    // What every queue had to drop so far.
    std::vector<OutputDrops> drops() const;

private:
    friend class OutputQueue;
    void queued();
    void handled();

    const size_t limit_;
    mutable std::mutex mutex_;  // guards queues_ and their order
    std::vector<std::unique_ptr<OutputQueue>> queues_;
    std::vector<std::string> abandoned_;  // outputs left busy by finish()
    bool finished_ = false;
    std::mutex pending_mutex_;
    std::condition_variable drained_;
    uint64_t pending_ = 0;  // events in queues or being handled
};

// Finishes the bus when it goes out of scope, also on an exception: declared
// after the outputs, it stops their threads before they are destroyed.
class FinishOnExit {
public:
    explicit FinishOnExit(EventBus& bus) : bus_(bus) {}
    ~FinishOnExit() { bus_.finish(); }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

private:
    EventBus& bus_;
};

// A readable form of a Get_Value status text.
std::string status_meaning(const std::string& status);
// The runner's state of a meter: the plug-in's status, except that values
// handed back from the history stay "reloaded" until a cycle of its own.
std::string meter_state(const std::string& status, bool reloaded);
// The event's name in the JSON lines ("record", "history", ...).
const char* event_name(EventKind kind);
