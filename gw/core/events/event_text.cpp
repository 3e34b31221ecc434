/*
 * Writes an event in two forms. event_json puts the common members first and then lets std::visit
 * pick the members() overload for the body, which adds its own to the same JsonLine;
 * event_from_json reads those names back, so a renamed member must change in both places.
 * event_readable tests for one body after another and words the first that fits, with the meter's
 * label in front for most kinds. Neither keeps state between calls.
 */
#include "gw/core/events/event_text.h"

#include <ctime>

#include "gw/core/events/json_line.h"
#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
// Local time of day, HH:MM:SS.
std::string clock_time(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm; plain localtime shares one buffer between threads.
    localtime_r(&s, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Pairs names and numbers by index and stops at the shorter list, so numbers must be in the order
// of report_value_rows. The "updated" row is passed over because its text is added at the end;
// otherwise the key would stand in the object twice. NaN is written as null.
std::string values_object(const ReportNumbers& v) {
    JsonLine obj;
    const auto& rows = report_value_rows();
    for (size_t i = 0; i < rows.size() && i < v.numbers.size(); ++i) {
        if (std::string(rows[i].key) == "updated") continue;
        obj.real(rows[i].key, v.numbers[i]);
    }
    obj.str("updated", v.updated);
    return obj.text();
}

// The members of each kind after "ts"; one overload per body, so that a
// kind without one does not compile.
void members(JsonLine& line, const RecordBody& b) {
    line.num("data_id", b.data_id).hex("hex", b.bytes.data(), b.bytes.size());
}
void members(JsonLine& line, const HistoryBody& b) {
    line.hex("hex", b.bytes.data(), b.bytes.size());
}
void members(JsonLine& line, const LoadedBody& b) {
    line.hex("hex", b.bytes.data(), b.bytes.size());
}
void members(JsonLine& line, const ThresholdBody& b) {
    line.num("level", b.level)
        .str("signal_id", b.signal_id)
        .str("text", b.text)
        .str("value", b.value)
        .boolean("active", b.active);
}
void members(JsonLine& line, const AlarmBody& b) {
    // The state goes out as a word, and event_from_json takes just "raised" as true.
    line.str("signal_id", b.signal_id)
        .str("state", b.raised ? "raised" : "cleared")
        .str("text", b.text)
        .str("value", b.value);
    // A raised_at at the epoch stands for an unknown time, so the member is left out instead of
    // showing 1970.
    if (b.raised_at.time_since_epoch().count() != 0) line.str("raised_ts", iso_time(b.raised_at));
}
void members(JsonLine& line, const ReportBody& b) { line.str("text", b.text); }
void members(JsonLine& line, const ValuesBody& b) { line.raw("values", values_object(b.values)); }
void members(JsonLine& line, const StatusBody& b) {
    line.str("status", b.status).str("state", b.state);
}
void members(JsonLine& line, const ErrorBody& b) { line.str("message", b.message); }
void members(JsonLine& line, const WarningBody& b) { line.str("message", b.message); }
void members(JsonLine& line, const CountersBody& b) {
    line.num("cycles", static_cast<int64_t>(b.tally.cycles))
        .num("skipped_polls", static_cast<int64_t>(b.skipped_polls));
    for (const auto& c : counter_totals(b.tally.counters))
        line.num(c.name, static_cast<int64_t>(c.value));
    const auto kinds = error_kinds(b.tally.counters);
    // The breakdown is an object of its own, built first and then set in as raw text; with no
    // kinds to list the member is absent, which reads back as zeros.
    if (!kinds.empty()) {
        JsonLine by_kind;
        for (const auto& k : kinds) by_kind.num(k.name, static_cast<int64_t>(k.value));
        line.raw("errors_by_kind", by_kind.text());
    }
    line.real("bus_load", b.bus_load);
    if (b.discarded > 0) line.num("discarded_cycles", static_cast<int64_t>(b.discarded));
    // The window is written just together with a lateness above 0; a reader takes the absent pair
    // as 0.
    if (b.widest_late_ms > 0)
        line.num("late_window_ms", b.late_window_ms).num("widest_late_ms", b.widest_late_ms);
    JsonLine dropped;
    bool any = false;
    for (const auto& d : b.drops)
        if (d.dropped > 0) {
            dropped.num(d.output.c_str(), static_cast<int64_t>(d.dropped));
            any = true;
        }
    if (any) line.raw("dropped", dropped.text());
}
void members(JsonLine& line, const TraceBody& b) {
    // Milliseconds become whole microseconds: 2 ms is written as 2000, and the cast cuts off any
    // fraction.
    line.str("port", b.port)
        .str("direction", b.sent ? "sent" : "received")
        .num("us", static_cast<int64_t>(b.elapsed_ms * 1000))
        .hex("hex", b.bytes.data(), b.bytes.size());
}
void members(JsonLine& line, const StoredBody& b) { line.num("seq", b.seq); }
// Adds no members, yet must exist: std::visit needs an overload for each body the event can hold.
void members(JsonLine&, const RoundBody&) {}
void members(JsonLine& line, const UplinkBody& b) {
    line.str("uplink", b.uplink).str("state", b.state).str("detail", b.detail);
    line.num("connects", static_cast<int64_t>(b.counters.connects))
        .num("drops", static_cast<int64_t>(b.counters.drops))
        .num("published", static_cast<int64_t>(b.counters.published))
        .num("delivered", static_cast<int64_t>(b.counters.delivered))
        .num("backlog", static_cast<int64_t>(b.counters.backlog))
        .num("dropped", static_cast<int64_t>(b.counters.dropped))
        .num("requests", static_cast<int64_t>(b.counters.requests))
        .num("answered", static_cast<int64_t>(b.counters.answered));
}
}  // namespace

std::string event_json(const Event& e) {
    JsonLine line;
    line.str("event", event_name(e.kind())).num("device_id", e.device_id).str("ts", iso_time(e.ts));
    std::visit([&line](const auto& body) { members(line, body); }, e.body);
    // Written just when true; event_from_json reads the absent member as false.
    if (e.reloaded) line.boolean("reloaded", true);
    return line.text();
}

std::string meter_label(int device_id, const MeterNames& names) {
    const auto named = names.find(device_id);
    // An empty name counts as no name, so that the label is never just " (1)".
    if (named == names.end() || named->second.empty()) return "meter " + std::to_string(device_id);
    return named->second + " (" + std::to_string(device_id) + ")";
}

// Bodies without a branch, such as HistoryBody or ThresholdBody, fall through to the empty string
// at the end, so a caller has to test for it before printing a line.
std::string event_readable(const Event& e, const MeterNames& names) {
    const std::string label = meter_label(e.device_id, names);
    const std::string who = label + ": ";
    if (const auto* r = e.as<RecordBody>())
        return who + "record " + std::to_string(r->data_id) + " (" +
               std::to_string(r->bytes.size()) + " bytes)" + (e.reloaded ? " reloaded" : "");
    if (const auto* a = e.as<AlarmBody>())
        return who + (a->raised ? "ALARM RAISED  " : "alarm cleared ") + a->signal_id + " " +
               signal_readable(a->signal_id, a->text) + " " +
               signal_value_text(a->signal_id, a->value) + (e.reloaded ? " [reloaded]" : "");
    if (const auto* err = e.as<ErrorBody>()) return who + "error: " + err->message;
    if (const auto* w = e.as<WarningBody>()) return who + "warning: " + w->message;
    if (const auto* s = e.as<StatusBody>())
        return who + "status " + s->status + " (" + s->state + ")";
    if (e.is<LoadedBody>()) return who + "reloaded the last stored record";
    // Leaves the meter label out and names the uplink instead: "site" in state "up" with no detail
    // and 3 waiting gives "mqtt site: up, backlog 3". An uplink itself called "mqtt" is not named
    // twice.
    if (const auto* u = e.as<UplinkBody>())
        return (u->uplink == "mqtt" ? std::string("mqtt") : "mqtt " + u->uplink) + ": " + u->state +
               (u->detail.empty() ? "" : " (" + u->detail + ")") + ", backlog " +
               std::to_string(u->counters.backlog);
    // Uses the label without its colon, since the time of day follows it directly.
    if (const auto* v = e.as<ValuesBody>())
        return label + " " + clock_time(e.ts) + "  " + values_line(v->values) +
               (e.reloaded ? "  [reloaded]" : "");
    if (const auto* c = e.as<CountersBody>())
        return who + std::to_string(c->tally.cycles) + " cycles, " +
               counters_text(c->tally.counters);
    return {};
}

}  // namespace kovrin::gw
