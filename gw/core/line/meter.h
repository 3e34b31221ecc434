// One configured meter: its device, set up from the configuration, polled
// one cycle at a time, its health followed through Get_Value.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/release_rule.h"
#include "framework/transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/record_source.h"

class SMDSPDevice;
class SPModbus;

namespace kovrin::gw {

using namespace framework;

class DeviceGate;
class Gateway;
class GatewaySink;

struct ControlReply {
    int result = -1;
    std::vector<unsigned char> out;
    int outcome = -1;     // the write outcome read back, for writes
    bool sent = false;    // a request went out on the line
    std::string failure;  // why its exchange failed, when it did
};

// A write outcome as read back from the device: "confirmed" (1), "refused"
// (3) or "unanswered" (anything else).
const char* write_outcome_text(int outcome);

// What Meter::write asks for: only the gateway can make one, so every
// write goes through Gateway::write.
class WriteKey {
    friend class Gateway;
    WriteKey() {}  // user-provided: `WriteKey{}` elsewhere does not compile
};

class Meter {
public:
    // Takes ownership of `dev` (also when it throws); Init, InitSetting and
    // the signal maps are done here. Throws ConfigError when the device
    // refuses its settings.
    // Without a `transport` the device opens its serial line itself.
    Meter(SMDSPDevice* dev, const MeterConfig& config, GatewaySink& sink, DeviceGate& gate,
          std::unique_ptr<ModbusTransport> transport = nullptr);
    ~Meter();
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    int id() const { return config_.device_id; }
    const MeterConfig& config() const { return config_; }
    // Cycles completed and released (their events published).
    uint64_t cycles() const { return cycles_; }
    // Cycles completed whose events are held until the line proves quiet.
    size_t held() const { return held_.size(); }
    // Cycles thrown away: the line was disturbed before they were proven.
    uint64_t discarded() const { return discarded_; }
    // The busy time of the meter's line per interval, in counters events.
    void set_bus_load(double load) {
        bus_load_ppm_ = static_cast<uint32_t>(std::clamp(load * 1e6, 0.0, 4e9));
    }
    // The last round's; safe from any thread.
    double bus_load() const { return bus_load_ppm_ / 1e6; }
    // A warning event of the meter's (a line that cannot keep up, ...).
    void warn(const std::string& message);
    // A poll left out while the meter is backed off (counted, not performed;
    // under the device gate, as the counters event reads it on another thread).
    void skip_poll();
    const ModbusCounters& counters() const;
    const std::string& status() const { return status_; }
    // "not_ready", "fresh", "stale" or "reloaded" (values from the history,
    // no cycle of its own yet).
    const std::string& state() const { return state_; }
    const std::string& last_report() const { return report_; }

    // Hands a stored record back to the device; false when it names another
    // device or the device refuses it. What the replay makes carries the
    // record's time, and its values the record's own update time; the meter
    // stays "reloaded" until a cycle of its own is released.
    bool reload(const KeptRecord& stored);
    // The last report text, published only when it differs from the one
    // before (the device rebuilds it at most once a second of its clock).
    // A Counters event with the cycles and the line's counters so far.
    void publish_counters();
    // One poll: a cycle started and carried on until no request is left or
    // the stop flag (stop_on) is set. True when it completed (a record was
    // made). The events of a completed cycle are released at once when the
    // line had no doubt about the meter's slave within the horizon before the
    // cycle (HeldRecord::prompt); otherwise they are held until the line
    // proves quiet after it: no disturbance, and either a clean exchange
    // since or one response time-out since its last reply. A disturbance
    // first discards them: a late reply may have been taken for another.
    bool poll();
    // Says on the bus that the meter's line ended a round (RoundBody); not
    // held behind a cycle, so only once the round's cycles are out.
    void end_round();
    // Releases or discards what the line has proven; the time at which the
    // oldest cycle still held can be released, if any.
    std::optional<std::chrono::steady_clock::time_point> settle();
    // poll(), then waits (sleeping) until its cycle is released or
    // discarded. True when released.
    bool poll_settled();
    // Called between two exchanges of a poll, on the line's thread, with
    // the device gate held: the line's other meters settle what they hold
    // there (settle_locked), so that a cycle proven quiet by an exchange is
    // released at once, not after the round.
    void between_exchanges(std::function<void()> fn) { between_ = std::move(fn); }
    // settle() for a caller that holds the device gate.
    void settle_locked();
    // A flag that breaks a cycle off between two exchanges.
    void stop_on(const std::atomic<bool>& flag) { stop_ = &flag; }
    // Sends one control code that does not write. A write code is refused
    // (result -1) and nothing is sent: writes go through Gateway::write.
    ControlReply control(int code, const std::vector<unsigned char>& body);
    // Carries out `w` on the line and reads its outcome back.
    ControlReply write(const WriteKey&, const plugin_tables::RegisterWrite& w);
    // Runs `task` on the line's thread before the meter's next poll: what
    // another thread asks of the device never shares the wire with a poll.
    void post(std::function<void()> task);
    // Runs what was posted; poll() does it first. For the turns the meter
    // is not polled in (backed off, or its cycles done).
    void run_posted();
    // Reads holding registers on the meter's line: one exchange like the
    // device's (counted, and seen by the line's watch), handed to no device.
    ModbusReply read_registers(int first, int count);
    // How long the meter is given to answer (its "timeout_ms").
    std::chrono::milliseconds response_timeout() const { return response_timeout_; }
    // Why the meter's last exchange failed, if one did.
    std::string last_failure() const;

    // Test aid: every poll that completes no cycle moves the last completion
    // this many seconds into the past, as if that much time had gone by.
    void set_clock_step(int seconds) { clock_step_s_ = seconds; }

private:
    struct HeldCycle {
        std::vector<Event> events;
        HeldRecord record;  // the cycle's start and the line's watch after it
        // The meter's events made while the cycle is held: they follow it,
        // in order, whether it is released or discarded.
        std::vector<Event> later;
    };
    std::optional<std::chrono::steady_clock::time_point> settle_held();
    LineWatch watch() const;
    void request_report();
    ControlReply exchange(int code, const std::vector<unsigned char>& body);
    void check_status();
    void drain();
    void publish(Event e);
    void error(const std::string& message);
    // An event of the meter's with its tally, when the body carries one.
    Event event(EventBody body) const;

    std::unique_ptr<SMDSPDevice> dev_;
    SPModbus* modbus_;
    MeterConfig config_;
    GatewaySink& sink_;
    DeviceGate& gate_;
    uint64_t cycles_ = 0;
    uint64_t discarded_ = 0;
    // In millionths: a 32-bit word is atomic on the gateway without a library.
    std::atomic<uint32_t> bus_load_ppm_{0};
    std::chrono::milliseconds response_timeout_{1000};
    std::deque<HeldCycle> held_;
    std::function<void()> between_;
    std::vector<Event>* holding_ = nullptr;  // where Report and Values go while set
    uint64_t skipped_polls_ = 0;
    std::string status_;
    std::string state_;
    std::string report_;
    bool reloaded_ = false;       // values from the history, no cycle since
    std::string reload_updated_;  // the replayed record's update time, while it replays
    int clock_step_s_ = 0;
    const std::atomic<bool>* stop_ = nullptr;
    std::mutex tasks_mutex_;
    std::vector<std::function<void()>> tasks_;
};

}  // namespace kovrin::gw
