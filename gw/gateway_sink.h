// The runner's side of every host call a device makes: publications and
// alarm reports become events, records go to the history.
#pragma once

#include <cstdint>
#include <map>

#include "framework/sink.h"
#include "gw/alarm_states.h"
#include "gw/events.h"

class HistoryStore;

class GatewaySink : public HostSink {
public:
    struct Transition {
        AlarmStates::Active alarm;
        bool raised;
    };

    GatewaySink(EventLog& log, HistoryStore* history) : log_(log), history_(history) {}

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

    // Records published by a device so far.
    uint64_t published(int device) const;
    const AlarmStates& alarms() const { return alarms_; }
    // Every alarm raised or cleared so far, in order.
    const std::vector<Transition>& transitions() const { return transitions_; }

private:
    EventLog& log_;
    HistoryStore* history_;
    AlarmStates alarms_;
    std::vector<Transition> transitions_;
    std::map<int, uint64_t> published_;
};
