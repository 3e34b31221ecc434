/*
 * Turns the live meter state and the HTTP listener's statistics into Prometheus text, appended
 * piece by piece to one string. render_metrics writes three groups in turn: each meter's state and
 * counters, the uplinks' counters, and the report's values. Tables of names, help texts and types
 * drive all three, so a new metric is mostly a new row. The loops go by family first and by meter
 * or uplink second, because the format wants a family's samples together under its HELP and TYPE
 * lines. The state is read without a lock here, so the caller holds the owner's mutex for the
 * whole of render_metrics.
 */
#include "gw/outputs/http/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "gw/core/events/json_line.h"
#include "gw/core/line/counter_names.h"
#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
// kW to W, kvar to var and kVA to VA: 1.5 kW goes out as 1500 W. The energy factor below is this
// times the 3600 seconds of an hour.
constexpr double kKilo = 1000;
constexpr double kKiloHour = 3.6e6;  // kWh to J, kvarh to var s

// clang-format off
const std::vector<MetricRow> kMetricRows = {
    {"pt", "kovrin_voltage_transformer_ratio", "", 1, "The meter's voltage transformer ratio (PT)."},
    {"ct", "kovrin_current_transformer_ratio", "", 1, "The meter's current transformer ratio (CT)."},
    {"ua_v", "kovrin_phase_voltage_volts", "phase=\"a\"", 1, "Phase to neutral voltage."},
    {"ub_v", "kovrin_phase_voltage_volts", "phase=\"b\"", 1, "Phase to neutral voltage."},
    {"uc_v", "kovrin_phase_voltage_volts", "phase=\"c\"", 1, "Phase to neutral voltage."},
    {"u_avg_v", "kovrin_phase_voltage_average_volts", "", 1, "Mean of the phase voltages."},
    {"uab_v", "kovrin_line_voltage_volts", "phases=\"ab\"", 1, "Line to line voltage."},
    {"ubc_v", "kovrin_line_voltage_volts", "phases=\"bc\"", 1, "Line to line voltage."},
    {"uca_v", "kovrin_line_voltage_volts", "phases=\"ca\"", 1, "Line to line voltage."},
    {"ull_avg_v", "kovrin_line_voltage_average_volts", "", 1, "Mean of the line voltages."},
    {"ia_a", "kovrin_current_amperes", "phase=\"a\"", 1, "Phase current."},
    {"ib_a", "kovrin_current_amperes", "phase=\"b\"", 1, "Phase current."},
    {"ic_a", "kovrin_current_amperes", "phase=\"c\"", 1, "Phase current."},
    {"i_avg_a", "kovrin_current_average_amperes", "", 1, "Mean of the phase currents."},
    {"in_a", "kovrin_neutral_current_amperes", "", 1, "Neutral current."},
    {"pa_kw", "kovrin_active_power_watts", "phase=\"a\"", kKilo, "Active power of a phase."},
    {"pb_kw", "kovrin_active_power_watts", "phase=\"b\"", kKilo, "Active power of a phase."},
    {"pc_kw", "kovrin_active_power_watts", "phase=\"c\"", kKilo, "Active power of a phase."},
    {"p_total_kw", "kovrin_total_active_power_watts", "", kKilo, "Active power of the three phases."},
    {"qa_kvar", "kovrin_reactive_power_volt_amperes_reactive", "phase=\"a\"", kKilo, "Reactive power of a phase."},
    {"qb_kvar", "kovrin_reactive_power_volt_amperes_reactive", "phase=\"b\"", kKilo, "Reactive power of a phase."},
    {"qc_kvar", "kovrin_reactive_power_volt_amperes_reactive", "phase=\"c\"", kKilo, "Reactive power of a phase."},
    {"q_total_kvar", "kovrin_total_reactive_power_volt_amperes_reactive", "", kKilo, "Reactive power of the three phases."},
    {"sa_kva", "kovrin_apparent_power_volt_amperes", "phase=\"a\"", kKilo, "Apparent power of a phase."},
    {"sb_kva", "kovrin_apparent_power_volt_amperes", "phase=\"b\"", kKilo, "Apparent power of a phase."},
    {"sc_kva", "kovrin_apparent_power_volt_amperes", "phase=\"c\"", kKilo, "Apparent power of a phase."},
    {"s_total_kva", "kovrin_total_apparent_power_volt_amperes", "", kKilo, "Apparent power of the three phases."},
    {"pfa", "kovrin_power_factor_ratio", "phase=\"a\"", 1, "Power factor of a phase."},
    {"pfb", "kovrin_power_factor_ratio", "phase=\"b\"", 1, "Power factor of a phase."},
    {"pfc", "kovrin_power_factor_ratio", "phase=\"c\"", 1, "Power factor of a phase."},
    {"pf_total", "kovrin_total_power_factor_ratio", "", 1, "Power factor of the three phases."},
    {"f_hz", "kovrin_frequency_hertz", "", 1, "Line frequency."},
    {"angle_a_deg", "kovrin_phase_angle_degrees", "phase=\"a\"", 1, "Phase angle (the meter measures phase A only; B and C read 0)."},
    {"angle_b_deg", "kovrin_phase_angle_degrees", "phase=\"b\"", 1, "Phase angle (the meter measures phase A only; B and C read 0)."},
    {"angle_c_deg", "kovrin_phase_angle_degrees", "phase=\"c\"", 1, "Phase angle (the meter measures phase A only; B and C read 0)."},
    {"epa_kwh", "kovrin_active_energy_joules_total", "phase=\"a\"", kKiloHour, "Forward active energy of a phase."},
    {"epb_kwh", "kovrin_active_energy_joules_total", "phase=\"b\"", kKiloHour, "Forward active energy of a phase."},
    {"epc_kwh", "kovrin_active_energy_joules_total", "phase=\"c\"", kKiloHour, "Forward active energy of a phase."},
    {"ep_total_kwh", "kovrin_total_active_energy_joules_total", "", kKiloHour, "Forward active energy of the three phases."},
    {"eqa_kvarh", "kovrin_reactive_energy_volt_ampere_reactive_seconds_total", "phase=\"a\"", kKiloHour, "Forward reactive energy of a phase."},
    {"eqb_kvarh", "kovrin_reactive_energy_volt_ampere_reactive_seconds_total", "phase=\"b\"", kKiloHour, "Forward reactive energy of a phase."},
    {"eqc_kvarh", "kovrin_reactive_energy_volt_ampere_reactive_seconds_total", "phase=\"c\"", kKiloHour, "Forward reactive energy of a phase."},
    {"eq_total_kvarh", "kovrin_total_reactive_energy_volt_ampere_reactive_seconds_total", "", kKiloHour, "Forward reactive energy of the three phases."},
    {"updated", nullptr, "", 1, ""},  // a time text: kovrin_seconds_since_last_cycle tells its age
};
// clang-format on

std::string number(double v) {
    // The text format spells these NaN, +Inf and -Inf. They are caught before json_real because
    // JSON has no number for them.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return json_real(v);
}

// `more` is put straight behind the labels before it, so it brings its own leading comma and its
// values already quoted. Device 3 on port p1 without a name, with `more` as ,kind="x", gives
// {device_id="3",port="p1",kind="x"}. An empty name leaves its label out.
std::string labels(const MeterState& m, const std::string& more = {}) {
    return "{device_id=\"" + std::to_string(m.device_id) + "\",port=" + metric_label(m.port) +
           (m.name.empty() ? "" : ",name=" + metric_label(m.name)) + more + "}";
}

// One metric family: its HELP and TYPE lines, then one sample per meter
// that `value` gives a number for.
void family(std::string& out, const LiveState& state, const std::string& name,
            const std::string& help, const char* type,
            const std::function<void(const MeterState&, std::string&, const std::string&)>& fill) {
    // The head is written even when `fill` then adds no sample. `fill` may add none, one or
    // several lines for a meter, each with its own line end. The help text goes in as it is, so it
    // must stay on one line.
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const auto& m : state.meters()) fill(m, out, name);
}
}  // namespace

const std::vector<MetricRow>& metric_rows() { return kMetricRows; }

// Scaling goes through the decimal text to keep binary noise out. The float nearest 26.88 is
// 26.8799991608 as a double, and times 1000 that would print as 26879.9991608; read back from the
// text "26.88" it prints as 26880.
std::string scaled_sample(double value, double scale) {
    // A factor of 1 needs no rounding, and NaN and the infinities must go to number() for their
    // spelling in this format.
    if (!std::isfinite(value) || scale == 1) return number(value);
    // The value as the report gave it (a float's shortest digits), then
    // scaled: at most 9 + 2 significant digits, all of them kept by %.12g.
    const double scaled = std::strtod(json_real(value).c_str(), nullptr) * scale;
    // Room to spare: %.12g gives at most a sign, 12 digits, a point and an exponent or a few
    // leading zeros, about 20 characters.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.12g", scaled);
    return buf;
}

// Returns the value with its quotes, so callers add none. Each character is looked at once, so the
// backslash put before a quote is not itself escaped again: a"b becomes "a\"b".
std::string metric_label(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

namespace {
using Fill = void (*)(const MeterState&, std::string&, const std::string&, WallClock::time_point);

// The families of each meter's state and counters, in the order shown.
const struct {
    const char* name;
    const char* help;
    // "gauge" or "counter", copied as it stands into the TYPE line.
    const char* type;
    // A plain function pointer, so the lambdas in the table can capture nothing; whatever they
    // need, the time included, comes in as an argument.
    Fill fill;
} kMeterFamilies[] = {
    {"kovrin_up", "1 when the meter's last cycle is fresh, else 0.", "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // Written for each meter, also one without a cycle yet, so that a meter that is down
         // shows as 0 and not as a missing series. The text compared must stay the one health()
         // returns.
         o += n + labels(m) + " " + (health(m) == "fresh" ? "1" : "0") + "\n";
     }},
    {"kovrin_meter_info",
     "The meter's health as a label (fresh, stale, not ready, reloaded, starting).", "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // The value is a constant 1 and the health is in the label, so a change of health ends
         // one series and starts another.
         o += n + labels(m, ",health=" + metric_label(health(m))) + " 1\n";
     }},
    {"kovrin_seconds_since_last_cycle", "Seconds since the meter's last completed cycle.", "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point now) {
         // Without a cycle last_cycle is still the epoch, which would show as an age of decades,
         // so the sample is left out. The age is by the wall clock and keeps its fraction of a
         // second.
         if (m.has_cycle)
             o += n + labels(m) + " " +
                  number(std::chrono::duration<double>(now - m.last_cycle).count()) + "\n";
     }},
    {"kovrin_cycles_total", "Cycles completed since the runner started.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // Counters go out through to_string as whole digits. number() takes a double, which would
         // round counts above 2^53.
         o += n + labels(m) + " " + std::to_string(m.cycles) + "\n";
     }},
    {"kovrin_requests_total", "Modbus requests sent.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         o += n + labels(m) + " " + std::to_string(m.counters.requests) + "\n";
     }},
    {"kovrin_replies_total", "Modbus replies received and taken.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         o += n + labels(m) + " " + std::to_string(m.counters.replies) + "\n";
     }},
    {"kovrin_unanswered_total", "Modbus requests that met no reply.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         o += n + labels(m) + " " + std::to_string(m.counters.silent) + "\n";
     }},
    {"kovrin_retries_total", "Modbus exchanges repeated after a failure.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         o += n + labels(m) + " " + std::to_string(m.counters.retries) + "\n";
     }},
    {"kovrin_errors_total", "Failed Modbus exchanges by kind.", "counter",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // One sample for each kind, told apart by the kind label. Kinds and names come from
         // error_kinds, so a kind added there shows up here without a change.
         for (const auto& k : error_kinds(m.counters))
             o += n + labels(m, ",kind=" + metric_label(k.name)) + " " + std::to_string(k.value) +
                  "\n";
     }},
    {"kovrin_bus_load_ratio", "The line's busy time per polling interval.", "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // A double, unlike the counters around it, so it goes through number(), which also spells
         // a value that is not finite.
         o += n + labels(m) + " " + number(m.bus_load) + "\n";
     }},
    {"kovrin_late_window_seconds",
     "The silence the line keeps after a time-out of the meter's, widened by its late answers.",
     "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // The divisor is a double on purpose: 250 ms gives 0.25, where whole-number division
         // would give 0.
         o += n + labels(m) + " " + number(m.late_window_ms / 1000.0) + "\n";
     }},
    {"kovrin_widest_late_seconds", "The latest answer seen from the meter, from its request.",
     "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         o += n + labels(m) + " " + number(m.widest_late_ms / 1000.0) + "\n";
     }},
    {"kovrin_active_alarms", "Alarm signals holding now.", "gauge",
     [](const MeterState& m, std::string& o, const std::string& n, WallClock::time_point) {
         // Counts the entries of `active`; the alarms kept in `recent` do not add to it.
         o += n + labels(m) + " " + std::to_string(m.active.size()) + "\n";
     }},
};

// The same idea as the meter table, but each row names a field instead of a function, since every
// sample here is one plain counter.
const struct {
    const char* name;
    const char* help;
    const char* type;
    // Which counter the row shows, read below as counters.*f.value. A new row therefore needs a
    // uint64_t field of UplinkCounters and no new code.
    uint64_t UplinkCounters::*value;
} kUplinkFamilies[] = {
    {"kovrin_uplink_backlog_records", "Stored records the uplink has not had acknowledged yet.",
     "gauge", &UplinkCounters::backlog},
    {"kovrin_uplink_write_requests_total", "set/ requests the uplink received.", "counter",
     &UplinkCounters::requests},
    {"kovrin_uplink_write_results_total", "Their results handed to the broker.", "counter",
     &UplinkCounters::answered},
    {"kovrin_uplink_dropped_total", "Messages a full queue of the uplink let go.", "counter",
     &UplinkCounters::dropped},
};

// A family per counter, a sample per uplink (labelled by its name).
void uplink_metrics(std::string& out, const LiveState& state) {
    // A gateway without uplinks shows none of these families, not even their HELP and TYPE lines,
    // unlike the meter families, whose heads are written regardless.
    if (state.uplinks().empty()) return;
    for (const auto& f : kUplinkFamilies) {
        out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " +
               f.type + "\n";
        // uplinks() is a map, so the samples come in the order of the uplinks' names and keep that
        // order from one scrape to the next.
        for (const auto& [uplink, counters] : state.uplinks())
            out += std::string(f.name) + "{uplink=" + metric_label(uplink) + "} " +
                   std::to_string(counters.*f.value) + "\n";
    }
}

// The report's values, a family at a time, in the order they first come.
void report_metrics(std::string& out, const LiveState& state) {
    // The tables are matched by position: numbers[i] is exposed under the family, labels and scale
    // of kMetricRows[i]. A row put in the wrong place would give the values after it the wrong
    // names.
    const auto& rows = report_value_rows();
    std::vector<const MetricRow*> firsts;  // each family's first row
    for (const MetricRow& r : kMetricRows)
        if (r.family && std::none_of(firsts.begin(), firsts.end(), [&r](const MetricRow* f) {
                // Compared as text, because equal literals need not share an address. The test for
                // a null family comes first, as a std::string cannot be made from a null pointer.
                // Of ua_v, ub_v and uc_v, which share a family, just ua_v is kept.
                return std::string(f->family) == r.family;
            }))
            firsts.push_back(&r);
    for (const MetricRow* first : firsts) {
        const std::string name = first->family;
        // The help and the type are taken from the family's first row alone, so the rows of a
        // family must agree in both. A key that is not found counts as a gauge.
        const ReportValueRow* value = report_value_row(first->key);
        family(out, state, name, first->help, value && value->total ? "counter" : "gauge",
               [&rows](const MeterState& m, std::string& o, const std::string& n) {
                   // Values that are not current are left out, so that they go stale.
                   if (!m.has_values || health(m) != "fresh") return;
                   // Walks all the rows again for each family and meter and picks the family's
                   // own. For kovrin_phase_voltage_volts these are rows 2, 3 and 4, after pt and
                   // ct, which gives three samples.
                   for (size_t i = 0; i < kMetricRows.size() && i < rows.size(); ++i) {
                       const MetricRow& r = kMetricRows[i];
                       // A report with fewer numbers than the table has rows ends the samples
                       // early instead of being read past its end. NaN here is a value left out,
                       // not a sample that reads NaN.
                       if (!r.family || n != r.family || i >= m.values.numbers.size() ||
                           std::isnan(m.values.numbers[i]))
                           continue;
                       // The row's labels are finished text such as phase="a", so a comma joins
                       // them on. The first character is read to see whether there are any, so a
                       // row without labels needs "" and not a null pointer.
                       o += n + labels(m, *r.labels ? std::string(",") + r.labels : "") + " " +
                            scaled_sample(m.values.numbers[i], r.scale) + "\n";
                   }
               });
    }
}
}  // namespace

// One `now` serves the whole answer, so the ages of all the meters are measured from the same
// instant.
std::string render_metrics(const LiveState& state, WallClock::time_point now) {
    std::string out;
    for (const auto& f : kMeterFamilies)
        family(out, state, f.name, f.help, f.type,
               [&f, now](const MeterState& m, std::string& o, const std::string& n) {
                   // family() knows nothing of the time, so this lambda carries `now` and the row
                   // and hands both on to the row's function.
                   f.fill(m, o, n, now);
               });
    uplink_metrics(out, state);
    report_metrics(out, state);
    return out;
}

// Reads nothing but its two arguments, so it needs neither a LiveState nor the mutex around one.
std::string render_listener_metrics(const ListenerStats& s, const HttpLimits& l) {
    std::string o;
    // Starts a family, so it has to come right before the samples of that name.
    auto head = [&o](const char* name, const char* help, const char* type) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    head("kovrin_http_connections_open", "Connections to the HTTP listener now.", "gauge");
    o += "kovrin_http_connections_open " + std::to_string(s.open) + "\n";
    head("kovrin_http_connections_total", "Connections accepted.", "counter");
    o += "kovrin_http_connections_total " + std::to_string(s.accepted) + "\n";
    head("kovrin_http_requests_total", "Requests read whole and answered.", "counter");
    o += "kovrin_http_requests_total " + std::to_string(s.requests) + "\n";
    head("kovrin_http_event_streams_open", "Event streams being served now.", "gauge");
    o += "kovrin_http_event_streams_open " + std::to_string(s.streams) + "\n";
    head("kovrin_http_closed_total",
         "Connections the listener closed, by the limit they went over.", "counter");
    // A sample for each reason, also those still at zero. The index doubles as the enum's value,
    // so the CloseReason values must run from 0 to kCloseReasons - 1 without a gap, in the order
    // of s.closed.
    for (size_t r = 0; r < kCloseReasons; ++r)
        o += std::string("kovrin_http_closed_total{reason=\"") +
             close_reason_name(static_cast<CloseReason>(r)) + "\"} " + std::to_string(s.closed[r]) +
             "\n";
    head("kovrin_http_limit", "The listener's limits (seconds, connections, bytes).", "gauge");
    // Limits of different units share one family, so the name in the label tells the unit where
    // there is one. Times are turned from milliseconds to seconds: 10000 ms shows as 10.
    const std::pair<const char*, double> limits[] = {
        {"head_timeout_seconds", l.head_timeout_ms / 1000.0},
        {"idle_timeout_seconds", l.idle_timeout_ms / 1000.0},
        {"write_timeout_seconds", l.write_timeout_ms / 1000.0},
        {"connections", static_cast<double>(l.max_connections)},
        {"connections_per_address", static_cast<double>(l.max_per_address)},
        {"head_bytes", static_cast<double>(l.max_head_bytes)},
        {"body_bytes", static_cast<double>(l.max_body_bytes)},
        {"requests_per_connection", static_cast<double>(l.max_requests_per_connection)},
        {"event_streams", static_cast<double>(l.event_streams)},
        {"stream_queue_bytes", static_cast<double>(l.stream_queue_bytes)},
    };
    for (const auto& [name, value] : limits)
        o += std::string("kovrin_http_limit{limit=\"") + name + "\"} " + number(value) + "\n";
    return o;
}

}  // namespace kovrin::gw
