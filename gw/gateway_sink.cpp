/*
 * Turns device calls into log events and keeps what can be read back later: the records published
 * per device and the alarm changes in order. History records and threshold reports are logged
 * before they are stored or compared. Value checks and port calls answer false or do nothing.
 */
#include "gw/gateway_sink.h"

#include "gw/history_store.h"
#include "host/vdevice.h"

void GatewaySink::send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                          bool) {
    ++published_[dev.DataId()];
    log_.record(dev.DataId(), data_id, data, length);
}

void GatewaySink::save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) {
    log_.history(dev.DataId(), data, length);
    if (!history_) return;
    // A failed write becomes an error event, so the device's call still returns normally; the
    // history event is already logged by then.
    try {
        history_->add(dev.DataId(), data, length);
    } catch (const HistoryError& e) {
        log_.error(dev.DataId(), e.what());
    }
}

// The runner keeps no value checks of its own.
bool GatewaySink::check_ao_report(SMDVDevice&, const std::string&, float) { return false; }
void GatewaySink::check_threshold(SMDVDevice&, const std::string&, const std::string&, float, int) {
}
bool GatewaySink::do_batch_check(SMDVDevice&, const std::vector<rule_value>&) { return false; }

void GatewaySink::check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                                       const std::string&, const std::string& text,
                                       const std::string& value, bool active, unsigned short) {
    const int device = dev.DataId();
    log_.threshold(device, config, signal_id, text, value, active);
    // A report that repeats the known state is logged as a threshold but adds no transition and no
    // alarm event.
    const auto change = alarms_.update(device, signal_id, text, value, active);
    if (change == AlarmStates::None) return;
    transitions_.push_back({{device, signal_id, text, value}, change == AlarmStates::Raised});
    log_.alarm(device, signal_id, text, value, change == AlarmStates::Raised);
}

void GatewaySink::open_port(SMDVDevice&) {}
void GatewaySink::reset(SMDVDevice&) {}

uint64_t GatewaySink::published(int device) const {
    auto it = published_.find(device);
    return it == published_.end() ? 0 : it->second;
}
