/*
 * Turns what devices report into events for the bus. Each reporting call that has something to
 * pass on builds an event and hands it to emit(), which parks it in the vector hold() set for that
 * device or delivers it at once. release() delivers parked events later, in their order. Delivery
 * also runs live thresholds through the alarm states and publishes a second event when one
 * changes.
 */
#include "gw/core/sink.h"

#include "framework/link.h"
#include "host/spmodbus.h"
#include "host/vdevice.h"

Event GatewaySink::event(EventKind kind, int device) const {
    Event e;
    e.kind = kind;
    e.device_id = device;
    // The mark is taken when the event is made, so a held event keeps it even if set_reloading()
    // changes before the release.
    e.reloaded = reloading(device);
    return e;
}

void GatewaySink::set_reloading(int device, bool on) {
    if (on)
        reloading_.insert(device);
    else
        reloading_.erase(device);
}

bool GatewaySink::reloading(int device) const { return reloading_.count(device) != 0; }

void GatewaySink::send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                          bool) {
    const int device = static_cast<int>(dev.DataId());
    // Counted before emit(), so a record still held is already in published().
    ++published_[device];
    Event e = event(EventKind::Record, device);
    e.data_id = data_id;
    e.bytes.assign(data, data + length);
    // For a device that is not an SPModbus the counters stay as the new event has them.
    if (auto* modbus = dynamic_cast<SPModbus*>(&dev)) e.counters = modbus->link().counters;
    emit(std::move(e));
}

void GatewaySink::save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) {
    Event e = event(EventKind::History, static_cast<int>(dev.DataId()));
    e.bytes.assign(data, data + length);
    emit(std::move(e));
}

// The runner keeps no value checks of its own.
bool GatewaySink::check_ao_report(SMDVDevice&, const std::string&, float) { return false; }
void GatewaySink::check_threshold(SMDVDevice&, const std::string&, const std::string&, float, int) {
}
bool GatewaySink::do_batch_check(SMDVDevice&, const std::vector<rule_value>&) { return false; }

void GatewaySink::check_threshold_bool(SMDVDevice& dev, int config, const std::string& signal_id,
                                       const std::string&, const std::string& text,
                                       const std::string& value, bool active, unsigned short) {
    const int device = static_cast<int>(dev.DataId());
    Event e = event(EventKind::Threshold, device);
    e.level = config;
    e.signal_id = signal_id;
    e.text = text;
    e.value = value;
    e.active = active;
    emit(std::move(e));
}

// The vector stays the caller's and must outlive the hold. A null `into` ends the hold without
// delivering what was collected.
void GatewaySink::hold(int device, std::vector<Event>* into) {
    if (into)
        held_[device] = into;
    else
        held_.erase(device);
}

void GatewaySink::emit(Event e) {
    auto it = held_.find(e.device_id);
    if (it != held_.end()) return it->second->push_back(std::move(e));
    deliver(e);
}

// Goes past emit(), so a hold still set does not catch the events again. The vector is not
// emptied, and a threshold that changed an alarm stays in it as an Alarm event.
void GatewaySink::release(std::vector<Event>& events) {
    for (Event& e : events) deliver(e);
}

void GatewaySink::deliver(Event& e) {
    bus_.publish(e);
    // A replayed record is no measurement: alarms come from live cycles only.
    if (e.kind != EventKind::Threshold || e.reloaded) return;
    const auto change = alarms_.update(e.device_id, e.signal_id, e.text, e.value, e.active);
    if (change == AlarmStates::None) return;
    // The same event goes out again after the threshold itself, now with `active` telling raised
    // from cleared.
    e.kind = EventKind::Alarm;
    e.active = change == AlarmStates::Raised;
    bus_.publish(e);
}

void GatewaySink::open_port(SMDVDevice&) {}
void GatewaySink::reset(SMDVDevice&) {}

uint64_t GatewaySink::published(int device) const {
    auto it = published_.find(device);
    return it == published_.end() ? 0 : it->second;
}
