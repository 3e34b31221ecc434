/*
 * Renders one event as text in two forms: a JSON object for programs and a short line for people.
 * event_json writes the fields common to every event first, then those of its kind, and last the
 * reload mark. event_readable covers only some kinds and returns an empty string for the others.
 * Both read the event alone and keep no state between calls.
 */
#include "gw/core/event_text.h"

#include <ctime>

#include "gw/core/counter_names.h"
#include "gw/core/json_line.h"
#include "gw/core/report_values.h"

namespace {
std::string meter(int device) { return "meter " + std::to_string(device) + ": "; }

// Local time of day, HH:MM:SS.
std::string clock_time(std::chrono::system_clock::time_point t) {
    const std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    // localtime_r fills the caller's tm; std::localtime's shared buffer could be overwritten by
    // another thread formatting at the same moment.
    localtime_r(&s, &tm);
    // HH:MM:SS takes 8 characters and the terminator, so 16 bytes hold it.
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string values_object(const ReportNumbers& v) {
    JsonLine obj;
    const auto& rows = report_value_rows();
    // Row i names number i, so both lists must keep the same order. Stopping at the shorter one
    // keeps a short or empty numbers list from being read past its end.
    for (size_t i = 0; i < rows.size() && i < v.numbers.size(); ++i) {
        // The update time is text, not a number: its row is passed over here and the key is
        // written once, after the loop, from v.updated.
        if (std::string(rows[i].key) == "updated") continue;
        obj.real(rows[i].key, v.numbers[i]);
    }
    obj.str("updated", v.updated);
    return obj.text();
}
}  // namespace

std::string event_json(const Event& e) {
    JsonLine line;
    line.str("event", event_name(e.kind)).num("device_id", e.device_id).str("ts", iso_time(e.ts));
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // a new kind. Such a kind would carry only the common fields.
    switch (e.kind) {
        case EventKind::Record:
            line.num("data_id", e.data_id).str("hex", to_hex(e.bytes.data(), e.bytes.size()));
            break;
        case EventKind::History:
        case EventKind::Loaded:
            line.str("hex", to_hex(e.bytes.data(), e.bytes.size()));
            break;
        case EventKind::Threshold:
            line.num("level", e.level)
                .str("signal_id", e.signal_id)
                .str("text", e.text)
                .str("value", e.value)
                .boolean("active", e.active);
            break;
        case EventKind::Alarm:
            // The active flag becomes a word here, "raised" or "cleared", where a Threshold event
            // writes it as a boolean.
            line.str("signal_id", e.signal_id)
                .str("state", e.active ? "raised" : "cleared")
                .str("text", e.text)
                .str("value", e.value);
            break;
        case EventKind::Report:
            line.str("text", e.text);
            break;
        case EventKind::Values:
            line.raw("values", values_object(e.values));
            break;
        case EventKind::Status:
            line.str("status", e.text).str("state", e.state);
            break;
        case EventKind::Error:
        case EventKind::Warning:
            line.str("message", e.text);
            break;
        case EventKind::Counters: {
            line.num("cycles", static_cast<int64_t>(e.cycles))
                .num("skipped_polls", static_cast<int64_t>(e.skipped_polls));
            for (const auto& c : counter_totals(e.counters))
                line.num(c.name, static_cast<int64_t>(c.value));
            const auto kinds = error_kinds(e.counters);
            // The key is left out when no kinds are told apart, so a reader cannot count on
            // finding errors_by_kind.
            if (!kinds.empty()) {
                JsonLine by_kind;
                for (const auto& k : kinds) by_kind.num(k.name, static_cast<int64_t>(k.value));
                line.raw("errors_by_kind", by_kind.text());
            }
            line.real("bus_load", e.bus_load);
            // Written only when it is not zero; a missing discarded_cycles means none.
            if (e.discarded > 0) line.num("discarded_cycles", static_cast<int64_t>(e.discarded));
            JsonLine dropped;
            bool any = false;
            // Only outputs that lost something are listed, and without one the whole object is
            // left out. Drops of stdout 0 and history 3 give an object with history 3 alone.
            for (const auto& d : e.drops)
                if (d.dropped > 0) {
                    dropped.num(d.output.c_str(), static_cast<int64_t>(d.dropped));
                    any = true;
                }
            if (any) line.raw("dropped", dropped.text());
            break;
        }
        case EventKind::Trace:
            // Milliseconds become whole microseconds, the fraction cut off: 1.5 ms is written as
            // 1500.
            line.str("port", e.text)
                .str("direction", e.value)
                .num("us", static_cast<int64_t>(e.elapsed_ms * 1000))
                .str("hex", to_hex(e.bytes.data(), e.bytes.size()));
            break;
        case EventKind::Stored:
            line.num("seq", e.seq);
            break;
        case EventKind::Uplink:
            line.str("state", e.text).str("detail", e.value);
            line.num("connects", static_cast<int64_t>(e.uplink.connects))
                .num("drops", static_cast<int64_t>(e.uplink.drops))
                .num("published", static_cast<int64_t>(e.uplink.published))
                .num("delivered", static_cast<int64_t>(e.uplink.delivered))
                .num("backlog", static_cast<int64_t>(e.uplink.backlog))
                .num("dropped", static_cast<int64_t>(e.uplink.dropped))
                .num("requests", static_cast<int64_t>(e.uplink.requests))
                .num("answered", static_cast<int64_t>(e.uplink.answered));
            break;
    }
    // Present only when true, so a missing key means the event did not come from a start-up
    // reload.
    if (e.reloaded) line.boolean("reloaded", true);
    return line.text();
}

std::string event_readable(const Event& e) {
    const std::string who = meter(e.device_id);
    switch (e.kind) {
        case EventKind::Record:
            return who + "record " + std::to_string(e.data_id) + " (" +
                   std::to_string(e.bytes.size()) + " bytes)" + (e.reloaded ? " reloaded" : "");
        case EventKind::Alarm:
            // Both words are padded to 14 characters, so the signal ids of raised and cleared
            // alarms line up for the same meter number.
            return who + (e.active ? "ALARM RAISED  " : "alarm cleared ") + e.signal_id + " " +
                   e.text + " (" + e.value + ")" + (e.reloaded ? " [reloaded]" : "");
        case EventKind::Error:
            return who + "error: " + e.text;
        case EventKind::Warning:
            return who + "warning: " + e.text;
        case EventKind::Status:
            return who + "status " + e.text + " (" + e.state + ")";
        case EventKind::Loaded:
            return who + "reloaded the last stored record";
        // The meter prefix is left off: the line tells of the connection and its backlog.
        case EventKind::Uplink:
            return "mqtt: " + e.text + (e.value.empty() ? "" : " (" + e.value + ")") +
                   ", backlog " + std::to_string(e.uplink.backlog);
        case EventKind::Values:
            // Built without the usual prefix, because the time of day stands between the meter
            // number and the values.
            return "meter " + std::to_string(e.device_id) + " " + clock_time(e.ts) + "  " +
                   values_line(e.values) + (e.reloaded ? "  [reloaded]" : "");
        case EventKind::Counters:
            return who + std::to_string(e.cycles) + " cycles, " + counters_text(e.counters);
        // History, Threshold, Report, Trace and Stored have no readable form; the empty string
        // lets a caller tell that there is nothing to print.
        default:
            return {};
    }
}
