/*
 * Turns what devices ask of their host into events and sends them to the bus. While hold() has a
 * vector set for a device, emit() collects its events there and release() later publishes them as
 * one batch; otherwise deliver() publishes at once. Both ways pass through alarm_of(), which moves
 * the alarm states and puts an alarm right behind the threshold report that caused it. The maps
 * and the alarm states have no lock of their own.
 */
#include "gw/core/events/sink.h"

#include "framework/link.h"
#include "host/spmodbus.h"
#include "host/vdevice.h"

namespace kovrin::gw {

using namespace framework;

Event GatewaySink::event(int device, EventBody body) const {
    Event e(device, std::move(body));
    const auto replay = reloading_.find(device);
    e.reloaded = replay != reloading_.end();
    if (e.reloaded) e.ts = replay->second;
    return e;
}

void GatewaySink::set_reloading(int device, bool on, std::chrono::system_clock::time_point at) {
    if (on)
        reloading_[device] = at;
    else
        reloading_.erase(device);
}

bool GatewaySink::reloading(int device) const { return reloading_.count(device) != 0; }

void GatewaySink::send_sp(SMDVDevice& dev, int data_id, const unsigned char* data, unsigned length,
                          bool) {
    const int device = static_cast<int>(dev.DataId());
    // Counted here even while the device's events are held: Meter::poll() compares this count
    // before and after a cycle to see whether a record came.
    ++published_[device];
    RecordBody r{data_id, Bytes(data, data + length)};
    // Only the counters are set here; the cycle number is stamped by Meter when the cycle is
    // released.
    if (auto* modbus = dynamic_cast<SPModbus*>(&dev)) r.tally.counters = modbus->link().counters;
    emit(event(device, std::move(r)));
}

void GatewaySink::save_history(SMDVDevice& dev, const unsigned char* data, unsigned length) {
    emit(event(static_cast<int>(dev.DataId()), HistoryBody{Bytes(data, data + length)}));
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
    emit(event(device, ThresholdBody{config, signal_id, text, value, active}));
}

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

void GatewaySink::release(std::vector<Event>& events) {
    std::vector<Event> out;
    out.reserve(events.size());
    for (Event& e : events) {
        // Read before the move below, which takes the event's content. A batch of a record and a
        // raising threshold report goes out as record, report, alarm.
        auto alarm = alarm_of(e);
        out.push_back(std::move(e));
        if (alarm) out.push_back(std::move(*alarm));
    }
    bus_.publish(out);
}

void GatewaySink::deliver(const Event& e) {
    bus_.publish(e);
    if (auto alarm = alarm_of(e)) bus_.publish(*alarm);
}

std::optional<Event> GatewaySink::alarm_of(const Event& e) {
    // A replayed record is no measurement: alarms come from live cycles only.
    const auto* t = e.as<ThresholdBody>();
    if (!t || e.reloaded) return std::nullopt;
    // Asked before update(), which erases the entry on a clear and its raise time with it. An
    // alarm raised at 10:00 and cleared at 10:20 gives an event timed 10:20 that still says raised
    // at 10:00.
    const auto since = alarms_.raised_at(e.device_id, t->signal_id);
    const auto change =
        alarms_.update(e.device_id, t->signal_id, t->text, t->value, t->active, e.ts);
    if (change == AlarmStates::None) return std::nullopt;
    Event alarm = e;
    const bool raised = change == AlarmStates::Raised;
    alarm.body = AlarmBody{t->signal_id, t->text, t->value, raised,
                           raised ? e.ts : since.value_or(std::chrono::system_clock::time_point{})};
    return alarm;
}

void GatewaySink::restore_alarm(const KeptAlarm& a) {
    // The state is set first, so the next live report that still holds makes no second raise, and
    // one that does not can clear it.
    alarms_.restore({a.device_id, a.signal_id, a.text, a.value, a.raised_at});
    Event alarm(a.device_id, AlarmBody{a.signal_id, a.text, a.value, true, a.raised_at});
    alarm.ts = a.raised_at;
    alarm.reloaded = true;
    bus_.publish(alarm);
}

void GatewaySink::open_port(SMDVDevice&) {}
void GatewaySink::reset(SMDVDevice&) {}

uint64_t GatewaySink::published(int device) const {
    auto it = published_.find(device);
    return it == published_.end() ? 0 : it->second;
}

}  // namespace kovrin::gw
