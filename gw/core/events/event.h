// The runner's one stream of typed events: the sink turns the devices' host
// calls into events, the meters add their own (status, errors, reports), and
// every output receives the same events through one small interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/link.h"

namespace kovrin::gw {

using namespace framework;

// Follows the order of EventBody's alternatives: an event's kind is the
// alternative it holds.
enum class EventKind {
    Record,
    History,
    Threshold,
    Alarm,
    Report,
    Values,
    Status,
    Error,
    Loaded,
    Counters,
    Trace,
    Uplink,
    Warning,
    Stored,
    Round,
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

// A meter's released cycles and its line's counters when it made the event.
struct MeterTally {
    uint64_t cycles = 0;
    ModbusCounters counters{};
};

using Bytes = std::vector<unsigned char>;

// SendSP.
struct RecordBody {
    static constexpr EventKind kind = EventKind::Record;
    int data_id = 0;
    Bytes bytes{};
    MeterTally tally{};
};

// SaveDeviceHistory.
struct HistoryBody {
    static constexpr EventKind kind = EventKind::History;
    Bytes bytes{};
};

// CheckThresholdBool.
struct ThresholdBody {
    static constexpr EventKind kind = EventKind::Threshold;
    int level = 0;
    std::string signal_id{};
    std::string text{};
    std::string value{};
    bool active = false;
};

// A signal's condition started (raised) or stopped holding.
struct AlarmBody {
    static constexpr EventKind kind = EventKind::Alarm;
    std::string signal_id{};
    std::string text{};
    std::string value{};
    bool raised = false;
    // When the alarm was raised: the raise's own time, and on a clear the
    // raise it ends (also one from before a restart); zero when not known.
    std::chrono::system_clock::time_point raised_at{};
};

// The code-801 text, after a cycle whose report changed.
struct ReportBody {
    static constexpr EventKind kind = EventKind::Report;
    std::string text{};
    MeterTally tally{};
};

// The same report as numbers, after a Report.
struct ValuesBody {
    static constexpr EventKind kind = EventKind::Values;
    ReportNumbers values{};
    MeterTally tally{};
};

// Get_Value's text and the runner's state, when either changes.
struct StatusBody {
    static constexpr EventKind kind = EventKind::Status;
    std::string status{};
    std::string state{};  // "not_ready", "fresh", "stale" or "reloaded"
    MeterTally tally{};
};

// A failed exchange or port, or an output that could not do its work.
struct ErrorBody {
    static constexpr EventKind kind = EventKind::Error;
    std::string message{};
    MeterTally tally{};
};

// A stored record handed back at start-up.
struct LoadedBody {
    static constexpr EventKind kind = EventKind::Loaded;
    Bytes bytes{};
    MeterTally tally{};
};

struct CountersBody {
    static constexpr EventKind kind = EventKind::Counters;
    MeterTally tally{};
    uint64_t skipped_polls = 0;        // polls left out while the meter was backed off
    double bus_load = 0;               // the line's busy time per interval
    uint64_t discarded = 0;            // cycles the line's disturbances threw away
    std::vector<OutputDrops> drops{};  // what the outputs' queues let go
    // The silence the line keeps after a time-out of the meter's, and the
    // latest answer seen from it, from its request (0: none late so far).
    int64_t late_window_ms = 0;
    int64_t widest_late_ms = 0;
};

// A frame sent or received on a port.
struct TraceBody {
    static constexpr EventKind kind = EventKind::Trace;
    std::string port{};
    bool sent = false;
    double elapsed_ms = 0;  // since the run started
    Bytes bytes{};
};

// An uplink's connection and counters.
struct UplinkBody {
    static constexpr EventKind kind = EventKind::Uplink;
    std::string state{};
    std::string detail{};
    UplinkCounters counters{};
    std::string uplink = "mqtt";  // its name
};

// What holds no exchange back but needs a look.
struct WarningBody {
    static constexpr EventKind kind = EventKind::Warning;
    std::string message{};
    MeterTally tally{};
};

// A row as the history committed it.
struct CommittedRow {
    int64_t seq = 0;
    int64_t stored_ms = 0;  // Unix milliseconds
    Bytes bytes{};
};

// A meter's records are committed to the history up to seq.
struct StoredBody {
    static constexpr EventKind kind = EventKind::Stored;
    int64_t seq = 0;    // the meter's newest committed sequence number
    int64_t first = 0;  // the oldest of the batch (0: not known)
    // The batch's rows of the meter, first to seq (null: not given); shared
    // by every output that takes the event.
    std::shared_ptr<const std::vector<CommittedRow>> rows{};
};

// A line's round is over: every cycle it polled has been released or
// discarded (device_id: the line's first meter). The history commits the
// round's rows together.
struct RoundBody {
    static constexpr EventKind kind = EventKind::Round;
};

using EventBody = std::variant<RecordBody, HistoryBody, ThresholdBody, AlarmBody, ReportBody,
                               ValuesBody, StatusBody, ErrorBody, LoadedBody, CountersBody,
                               TraceBody, UplinkBody, WarningBody, StoredBody, RoundBody>;

struct Event {
    int device_id = 0;
    std::chrono::system_clock::time_point ts = std::chrono::system_clock::now();
    // Set on what a start-up reload makes the device do (not a new cycle).
    bool reloaded = false;
    EventBody body;

    Event(int device, EventBody what) : device_id(device), body(std::move(what)) {}

    EventKind kind() const { return static_cast<EventKind>(body.index()); }
    template <class Body>
    bool is() const {
        return std::holds_alternative<Body>(body);
    }
    // The body when the event is of that kind, else nullptr.
    template <class Body>
    const Body* as() const {
        return std::get_if<Body>(&body);
    }
    template <class Body>
    Body* as() {
        return std::get_if<Body>(&body);
    }
    // The meter's tally, on the kinds that carry one; else nullptr.
    const MeterTally* tally() const;
    MeterTally* tally();
};

// What EventBus::add is told of an output: the policy of the queue that
// runs it. The output itself only writes.
struct OutputOptions {
    static constexpr uint32_t kEveryKind = ~uint32_t(0);

    explicit OutputOptions(std::string output_name) : name(std::move(output_name)) {}
    // Only these kinds reach its queue.
    OutputOptions& taking(std::initializer_list<EventKind> only);
    // Every kind but this one.
    OutputOptions& leaving_out(EventKind kind);
    OutputOptions& keeping_records() {
        keeps_records = true;
        return *this;
    }
    OutputOptions& ticking(std::chrono::milliseconds every) {
        tick = every;
        return *this;
    }
    OutputOptions& holding(size_t events) {
        queue = events;
        return *this;
    }
    bool wants(EventKind kind) const { return (kinds >> static_cast<unsigned>(kind)) & 1u; }

    std::string name;             // in the counters, the metrics and failures
    uint32_t kinds = kEveryKind;  // bit 1 << kind for each kind it takes
    size_t queue = 0;             // events its queue holds (0: the bus's limit)
    // A record its queue could not take is said in an error event and fails
    // the run, and so does leaving it behind at the end.
    bool keeps_records = false;
    // write() with no event at least this often (0: only with events).
    std::chrono::milliseconds tick{0};
};

class Output {
public:
    virtual ~Output() = default;
    // Called on the output's own thread with every event queued since the
    // last call, in the order they were published (none on a tick); may take
    // as long as it needs.
    virtual void write(const std::vector<Event>& batch) = 0;
    // Once at the end of a run, on its thread: flush, fold, disconnect.
    virtual void finish() {}
    // A reason when the output could not deliver what it was handed.
    virtual std::string failure() const { return {}; }
};

class OutputQueue;

// Hands every event to every output, in the order they were added. Each
// output has a bounded queue and a thread of its own: publish() never waits
// for an output, and a full queue drops for that output alone. An output
// may publish (an error of its own) from inside write().
class EventBus {
public:
    static constexpr size_t kQueueLimit = 1024;

    explicit EventBus(size_t queue_limit = kQueueLimit);
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // Starts the output's thread.
    void add(Output& out, const OutputOptions& options);
    void publish(const Event& event);
    // The events in order, each output taking them all at once (a cycle's
    // record and its report reach an output's queue together).
    void publish(const std::vector<Event>& events);
    // Waits until every event published so far (and what outputs published
    // in turn) has been handled, or until `limit` passed. True when drained.
    bool flush(std::chrono::milliseconds limit = std::chrono::minutes(1));
    // Delivers what is queued within `grace`, stops the threads and calls
    // every output's finish(), in the order they were added; one found stuck
    // in its work does not hold up those after it. An output still busy
    // after `grace` is left behind: its thread and queue are left running.
    void finish(std::chrono::milliseconds grace = kGrace);
    static constexpr std::chrono::milliseconds kGrace{2000};
    // The first output failure, if any: an output's own, a record its queue
    // could not take, or an output that keeps records left behind.
    std::string failure() const;
    // The outputs finish() left behind, by name. The bus and those outputs
    // must then outlive the process's use of them: their threads still run.
    std::vector<std::string> left_behind() const;
    // Whether finish() left `out` behind.
    bool left_behind(const Output& out) const;
    // What every queue had to drop so far.
    std::vector<OutputDrops> drops() const;

private:
    friend class OutputQueue;
    void queued(uint64_t n = 1);
    void handled(uint64_t n = 1);

    const size_t limit_;
    mutable std::mutex mutex_;  // guards queues_ and their order
    std::vector<std::unique_ptr<OutputQueue>> queues_;
    std::vector<OutputQueue*> left_;  // left behind by finish(), still running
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
// Whether the kind is the outputs' own bookkeeping (stored, round), which
// the lines of standard output leave out.
bool bookkeeping(EventKind kind);

}  // namespace kovrin::gw
