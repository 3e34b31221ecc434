/*
 * Keeps the latest state of each configured meter and renders it as JSON. Events enter through
 * apply, which updates the meter and, for cycles, values, status changes and alarms, returns the
 * text of a server-sent event for clients already watching; an empty string means there is nothing
 * to send. Clients that ask for the whole picture get it from meters_json and alarms_json, built
 * from the same state. Both ways share the helpers at the top, so a meter's counters, values and
 * alarms look the same in either.
 */
#include "gw/outputs/http/live_state.h"

#include <cmath>

#include "gw/core/events/json_line.h"
#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
template <class T, class Fn>
std::string json_array(const T& items, Fn&& fn) {
    std::string out = "[";
    for (const auto& item : items) {
        // Longer than "[" means an item has been written, so a comma is due. No items give "[]".
        if (out.size() > 1) out += ',';
        out += fn(item);
    }
    return out + "]";
}

// Carries the raw text and value next to their readable forms, and the time both as text and in
// milliseconds.
std::string alarm_json(const AlarmEntry& a) {
    JsonLine obj;
    obj.str("signal_id", a.signal_id)
        .str("text", a.text)
        .str("value", a.value)
        .str("label", signal_readable(a.signal_id, a.text))
        .str("shown", signal_value_text(a.signal_id, a.value))
        .str("state", a.raised ? "raised" : "cleared")
        .str("ts", iso_time(a.ts))
        .num("ts_ms", epoch_ms(a.ts));
    // A raised_at still at the clock's epoch counts as not known, and the key is left out instead
    // of showing 1970.
    if (a.raised_at.time_since_epoch().count() != 0) obj.num("raised_ms", epoch_ms(a.raised_at));
    return obj.num("cycle", static_cast<int64_t>(a.cycle)).text();
}

std::string values_json(const ReportNumbers& v) {
    JsonLine obj;
    const auto& rows = report_value_rows();
    // Rows and numbers are paired by position, so their order must agree; the shorter of the two
    // ends the loop. A NaN is left out, as JSON has no way to write it, and a client must expect
    // missing keys.
    for (size_t i = 0; i < rows.size() && i < v.numbers.size(); ++i)
        if (!std::isnan(v.numbers[i])) obj.real(rows[i].key, v.numbers[i]);
    return obj.text();
}

// Totals stand at the top level under their own names; the counts by kind are nested under
// "errors_by_kind".
std::string counters_json(const ModbusCounters& c) {
    JsonLine obj, kinds;
    for (const auto& n : counter_totals(c)) obj.num(n.name, static_cast<int64_t>(n.value));
    for (const auto& k : error_kinds(c)) kinds.num(k.name, static_cast<int64_t>(k.value));
    return obj.raw("errors_by_kind", kinds.text()).text();
}

std::string fields_json() {
    const auto& rows = report_value_rows();
    std::vector<const ReportValueRow*> numeric;
    // "updated" is not a number: on_values and meter_json send it as a string beside the values,
    // so it gets no entry among the numeric fields.
    for (const auto& r : rows)
        if (std::string(r.key) != "updated") numeric.push_back(&r);
    return json_array(numeric, [](const ReportValueRow* r) {
        return JsonLine()
            .str("key", r->key)
            .str("label", r->label)
            .str("unit", r->unit)
            .num("decimals", r->decimals)
            .boolean("total", r->total)
            .text();
    });
}

// Counters only grow: events that carry none (from other outputs) leave them.
bool newer(const ModbusCounters& have, const ModbusCounters& seen) {
    // Equal request counts pass, so a change in the other counters is still taken. With 12
    // requests held, a tally of 3 is ignored, and so is one of 0.
    return seen.requests >= have.requests && seen.requests > 0;
}
}  // namespace

int64_t epoch_ms(WallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The order decides what is shown: a state from the last status event hides everything else, then
// a reload mark, then the status itself. A meter with none of these is "starting".
std::string health(const MeterState& m) {
    if (m.state == "not_ready") return "not ready";
    if (!m.state.empty()) return m.state;
    if (m.reloaded) return "reloaded";
    if (m.status.empty()) return "starting";
    return status_meaning(m.status);
}

// Meters are fixed here, in configuration order, which is also their order in meters_json. Events
// for a device that is not among them are dropped by apply.
LiveState::LiveState(const std::vector<MeterConfig>& meters) {
    for (const auto& c : meters) {
        MeterState m;
        m.device_id = c.device_id;
        m.port = c.port;
        m.name = c.name;
        m.location = c.location;
        meters_.push_back(std::move(m));
    }
}

MeterState* LiveState::find(int device_id) {
    for (auto& m : meters_)
        if (m.device_id == device_id) return &m;
    return nullptr;
}

const MeterState* LiveState::meter(int device_id) const {
    for (const auto& m : meters_)
        if (m.device_id == device_id) return &m;
    return nullptr;
}

std::string LiveState::apply(const Event& e) {
    // Must come before the meter lookup, which would drop the event if its device is not a
    // configured meter.
    if (const auto* u = e.as<UplinkBody>()) {  // the runner's, not a meter's
        uplinks_[u->uplink] = u->counters;
        return {};
    }
    MeterState* m = find(e.device_id);
    if (!m) return {};
    // Done before the switch so that the cycle event built by on_record already carries the new
    // counters.
    if (const MeterTally* t = e.tally(); t && newer(m->counters, t->counters))
        m->counters = t->counters;
    switch (e.kind()) {
        case EventKind::Record:
            return on_record(*m, e);
        case EventKind::Values:
            return on_values(*m, e);
        case EventKind::Status:
            return on_status(*m, e);
        case EventKind::Alarm:
            return on_alarm(*m, e);
        // Stored without sending anything, as are errors below: watching clients get no event of
        // their own for either.
        case EventKind::Counters: {
            const auto& c = std::get<CountersBody>(e.body);
            m->bus_load = c.bus_load;
            m->late_window_ms = c.late_window_ms;
            m->widest_late_ms = c.widest_late_ms;
            return {};
        }
        case EventKind::Error:
            ++m->error_events;
            m->last_error = std::get<ErrorBody>(e.body).message;
            return {};
        default:
            return {};
    }
}

std::string LiveState::on_record(MeterState& m, const Event& e) {
    // A reloaded record marks the meter but counts no cycle and sends nothing; the mark stays
    // until the next record that is not reloaded.
    if (e.reloaded) {
        m.reloaded = true;
        return {};
    }
    ++m.cycles;
    // Cleared before health is called below, which could otherwise still answer "reloaded" for a
    // meter that has just completed a cycle.
    m.reloaded = false;
    m.has_cycle = true;
    m.last_cycle = e.ts;
    return "event: cycle\ndata: " +
           JsonLine()
               .num("device_id", m.device_id)
               .num("ts_ms", epoch_ms(e.ts))
               .num("cycles", static_cast<int64_t>(m.cycles))
               .str("health", health(m))
               .raw("counters", counters_json(m.counters))
               .text() +
           "\n\n";
}

// Reloaded values are stored like fresh ones, replacing the whole set; the "reloaded" flag in the
// event lets a client tell them apart.
std::string LiveState::on_values(MeterState& m, const Event& e) {
    m.has_values = true;
    m.values = std::get<ValuesBody>(e.body).values;
    m.values_ts = e.ts;
    return "event: values\ndata: " +
           JsonLine()
               .num("device_id", m.device_id)
               .num("ts_ms", epoch_ms(e.ts))
               .boolean("reloaded", e.reloaded)
               .str("updated", m.values.updated)
               .raw("values", values_json(m.values))
               .text() +
           "\n\n";
}

// Both fields are replaced together, before health reads them. An event with an empty state thus
// ends an earlier one such as "not_ready".
std::string LiveState::on_status(MeterState& m, const Event& e) {
    m.status = std::get<StatusBody>(e.body).status;
    m.state = std::get<StatusBody>(e.body).state;
    return "event: status\ndata: " +
           JsonLine()
               .num("device_id", m.device_id)
               .str("status", m.status)
               .str("health", health(m))
               .text() +
           "\n\n";
}

std::string LiveState::on_alarm(MeterState& m, const Event& e) {
    const auto& body = std::get<AlarmBody>(e.body);
    // The entry's cycle is this meter's count of completed cycles so far, so an alarm that arrives
    // before the first one has cycle 0.
    AlarmEntry a{body.signal_id, body.text, body.value,    body.raised,
                 e.ts,           m.cycles,  body.raised_at};
    // Active alarms are keyed by signal: raising one again replaces its entry, and clearing one
    // that is not active changes nothing.
    if (a.raised)
        m.active[a.signal_id] = a;
    else
        m.active.erase(a.signal_id);
    // The history takes raised and cleared alike, newest at the back. Dropping one entry after
    // each addition is enough to hold it at kRecentAlarms.
    m.recent.push_back(a);
    if (m.recent.size() > kRecentAlarms) m.recent.pop_front();
    // The empty line ends the event, as the event stream format requires.
    return "event: alarm\ndata: " +
           JsonLine().num("device_id", m.device_id).raw("alarm", alarm_json(a)).text() + "\n\n";
}

// `now` is passed in so that all meters in one answer are measured against the same instant, the
// one sent as "now_ms".
std::string LiveState::meter_json(const MeterState& m, WallClock::time_point now) const {
    JsonLine obj;
    obj.num("device_id", m.device_id)
        .str("port", m.port)
        .str("name", m.name)
        .str("location", m.location)
        .str("health", health(m))
        .str("status", m.status)
        .boolean("reloaded", m.reloaded)
        .num("cycles", static_cast<int64_t>(m.cycles));
    // Before the first counted cycle these three keys are absent, since last_cycle holds no real
    // time yet.
    if (m.has_cycle) {
        obj.str("last_cycle", iso_time(m.last_cycle))
            .num("last_cycle_ms", epoch_ms(m.last_cycle))
            .real("seconds_since_cycle", std::chrono::duration<double>(now - m.last_cycle).count());
    }
    obj.raw("counters", counters_json(m.counters)).str("last_error", m.last_error);
    // "values" is present either way, as an empty object until the first values arrive; "updated"
    // and "values_ms" appear only with real values.
    if (m.has_values)
        obj.str("updated", m.values.updated)
            .num("values_ms", epoch_ms(m.values_ts))
            .raw("values", values_json(m.values));
    else
        obj.raw("values", "{}");
    std::vector<AlarmEntry> active;
    // The map yields pairs, while alarm_json takes a bare entry, so the entries are copied out
    // first, in the map's order.
    for (const auto& kv : m.active) active.push_back(kv.second);
    obj.raw("active_alarms", json_array(active, alarm_json));
    return obj.text();
}

std::string LiveState::meters_json(WallClock::time_point now) const {
    return JsonLine()
        .num("now_ms", epoch_ms(now))
        .raw("fields", fields_json())
        .raw("meters", json_array(meters_, [&](const MeterState& m) { return meter_json(m, now); }))
        .text();
}

std::string LiveState::alarms_json(const MeterState& m) const {
    std::vector<AlarmEntry> active;
    for (const auto& kv : m.active) active.push_back(kv.second);
    // Reversed, so that the newest alarm comes first in the answer.
    std::vector<AlarmEntry> recent(m.recent.rbegin(), m.recent.rend());
    return JsonLine()
        .num("device_id", m.device_id)
        .raw("active", json_array(active, alarm_json))
        .raw("recent", json_array(recent, alarm_json))
        .text();
}

}  // namespace kovrin::gw
