// The runner's side of every host call a device makes: publications, stored
// records and alarm reports become events on the gateway's stream.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/sink.h"
#include "gw/core/events/event.h"
#include "gw/core/line/alarm_states.h"
#include "gw/core/record_source.h"

namespace kovrin::gw {

using namespace framework;

class GatewaySink : public HostSink {
public:
    explicit GatewaySink(EventBus& bus) : bus_(bus) {}

    void send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                 bool urgent) override;
    void save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) override;
    bool check_ao_report(SMDVDevice& dev, const std::string& id, float value) override;
    void check_threshold(SMDVDevice& dev, const std::string& id, const std::string& text,
                         float value, int level) override;
    bool do_batch_check(SMDVDevice& dev, const std::vector<rule_value>& rules) override;
    void check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                              const std::string& point_id, const std::string& text,
                              const std::string& value, bool active, unsigned short level) override;
    void open_port(SMDVDevice& dev) override;
    void reset(SMDVDevice& dev) override;

    // While set, the device's events are kept in `into` instead of being
    // published (a cycle not yet proven); nullptr publishes again.
    void hold(int device, std::vector<Event>* into);
    // Publishes events held before, all at once (taken from `events`);
    // threshold reports move the alarm states here, so that they only ever
    // see what was published.
    void release(std::vector<Event>& events);
    // While set, what the device does is the replay of a stored record,
    // and its events carry that record's time, `at`.
    void set_reloading(int device, bool on,
                       std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
    bool reloading(int device) const;
    // An event of the device's: marked and timed as a replay while one runs.
    Event event(int device, EventBody body) const;
    // Records published by a device so far.
    uint64_t published(int device) const;
    const AlarmStates& alarms() const { return alarms_; }
    // A signal's alarm is raised or cleared only after `cycles` live reports
    // in a row agree; its threshold events are published as they come.
    void confirm_alarms(int device, const std::string& signal_id, int cycles) {
        alarms_.set_confirm_cycles(device, signal_id, cycles);
    }
    // Takes on an alarm raised before this run or reload: active with its
    // own raise time, published once as a reloaded raise of that time.
    void restore_alarm(const KeptAlarm& alarm);
    EventBus& bus() { return bus_; }

private:
    void emit(Event e);
    void deliver(const Event& e);
    // The alarm transition a threshold report makes, if any.
    std::optional<Event> alarm_of(const Event& e);

    EventBus& bus_;
    AlarmStates alarms_;
    std::map<int, uint64_t> published_;
    std::map<int, std::chrono::system_clock::time_point> reloading_;  // the record's time
    std::map<int, std::vector<Event>*> held_;
};

}  // namespace kovrin::gw
