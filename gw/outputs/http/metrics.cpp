#include "gw/outputs/http/metrics.h"

#include <cmath>
#include <cstdio>
#include <functional>

#include "gw/core/counter_names.h"
#include "gw/core/json_line.h"
#include "gw/core/report_values.h"

namespace {
std::string number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return json_real(v);
}

std::string labels(const MeterState& m, const std::string& more = {}) {
    return "{device_id=\"" + std::to_string(m.device_id) + "\",port=" + metric_label(m.port) +
           more + "}";
}

// One metric family: its HELP and TYPE lines, then one sample per meter
// that `value` gives a number for.
void family(std::string& out, const LiveState& state, const std::string& name,
            const std::string& help, const char* type,
            const std::function<void(const MeterState&, std::string&, const std::string&)>& fill) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const auto& m : state.meters()) fill(m, out, name);
}
}  // namespace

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

std::string render_metrics(const LiveState& state, WallClock::time_point now) {
    std::string out;
    family(out, state, "kovrin_up", "1 when the meter's last cycle is fresh, else 0.", "gauge",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + (health(m) == "fresh" ? "1" : "0") + "\n";
           });
    family(out, state, "kovrin_meter_info",
           "The meter's health as a label (fresh, stale, not ready, reloaded, starting).", "gauge",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m, ",health=" + metric_label(health(m))) + " 1\n";
           });
    family(out, state, "kovrin_seconds_since_last_cycle",
           "Seconds since the meter's last completed cycle.", "gauge",
           [now](const MeterState& m, std::string& o, const std::string& n) {
               if (m.has_cycle)
                   o += n + labels(m) + " " +
                        number(std::chrono::duration<double>(now - m.last_cycle).count()) + "\n";
           });
    family(out, state, "kovrin_cycles_total", "Cycles completed since the runner started.",
           "counter", [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.cycles) + "\n";
           });
    family(out, state, "kovrin_requests_total", "Modbus requests sent.", "counter",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.counters.requests) + "\n";
           });
    family(out, state, "kovrin_replies_total", "Modbus replies received and taken.", "counter",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.counters.replies) + "\n";
           });
    family(out, state, "kovrin_unanswered_total", "Modbus requests that met no reply.", "counter",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.counters.silent) + "\n";
           });
    family(out, state, "kovrin_retries_total", "Modbus exchanges repeated after a failure.",
           "counter", [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.counters.retries) + "\n";
           });
    family(out, state, "kovrin_errors_total", "Failed Modbus exchanges by kind.", "counter",
           [](const MeterState& m, std::string& o, const std::string& n) {
               for (const auto& k : error_kinds(m.counters))
                   o += n + labels(m, ",kind=" + metric_label(k.name)) + " " +
                        std::to_string(k.value) + "\n";
           });
    family(out, state, "kovrin_bus_load_ratio", "The line's busy time per polling interval.",
           "gauge", [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + number(m.bus_load) + "\n";
           });
    family(out, state, "kovrin_active_alarms", "Alarm signals holding now.", "gauge",
           [](const MeterState& m, std::string& o, const std::string& n) {
               o += n + labels(m) + " " + std::to_string(m.active.size()) + "\n";
           });
    UplinkCounters uplink;
    if (state.uplink(uplink)) {
        out +=
            "# HELP kovrin_uplink_backlog_records Stored records the uplink has not had "
            "acknowledged yet.\n# TYPE kovrin_uplink_backlog_records gauge\n"
            "kovrin_uplink_backlog_records{uplink=\"mqtt\"} " +
            std::to_string(uplink.backlog) + "\n";
        const struct {
            const char* name;
            const char* help;
            uint64_t value;
        } writes[] = {
            {"kovrin_uplink_write_requests_total", "set/ requests the uplink received.",
             uplink.requests},
            {"kovrin_uplink_write_results_total", "Their results handed to the broker.",
             uplink.answered},
            {"kovrin_uplink_dropped_total", "Messages a full queue of the uplink let go.",
             uplink.dropped},
        };
        for (const auto& w : writes)
            out += std::string("# HELP ") + w.name + " " + w.help + "\n# TYPE " + w.name +
                   " counter\n" + w.name + "{uplink=\"mqtt\"} " + std::to_string(w.value) + "\n";
    }
    const auto& rows = report_value_rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        const ReportValueRow& r = rows[i];
        if (std::string(r.key) == "updated") continue;
        const std::string name = std::string("kovrin_") + r.key + (r.total ? "_total" : "");
        std::string help = std::string(r.label) + (*r.unit ? std::string(" (") + r.unit + ")" : "");
        family(
            out, state, name, help, r.total ? "counter" : "gauge",
            [i](const MeterState& m, std::string& o, const std::string& n) {
                if (m.has_values && i < m.values.numbers.size() && !std::isnan(m.values.numbers[i]))
                    o += n + labels(m) + " " + number(m.values.numbers[i]) + "\n";
            });
    }
    return out;
}

std::string render_listener_metrics(const ListenerStats& s, const HttpLimits& l) {
    std::string o;
    auto head = [&o](const char* name, const char* help, const char* type) {
        o += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    head("kovrin_http_connections_open", "Connections to the HTTP listener now.", "gauge");
    o += "kovrin_http_connections_open " + std::to_string(s.open) + "\n";
    head("kovrin_http_connections_total", "Connections accepted.", "counter");
    o += "kovrin_http_connections_total " + std::to_string(s.accepted) + "\n";
    head("kovrin_http_requests_total", "Requests read whole and answered.", "counter");
    o += "kovrin_http_requests_total " + std::to_string(s.requests) + "\n";
    head("kovrin_http_closed_total",
         "Connections the listener closed, by the limit they went over.", "counter");
    for (size_t r = 0; r < kCloseReasons; ++r)
        o += std::string("kovrin_http_closed_total{reason=\"") +
             close_reason_name(static_cast<CloseReason>(r)) + "\"} " + std::to_string(s.closed[r]) +
             "\n";
    head("kovrin_http_limit", "The listener's limits (seconds, connections, bytes).", "gauge");
    const std::pair<const char*, double> limits[] = {
        {"head_timeout_seconds", l.head_timeout_ms / 1000.0},
        {"idle_timeout_seconds", l.idle_timeout_ms / 1000.0},
        {"write_timeout_seconds", l.write_timeout_ms / 1000.0},
        {"connections", static_cast<double>(l.max_connections)},
        {"connections_per_address", static_cast<double>(l.max_per_address)},
        {"head_bytes", static_cast<double>(l.max_head_bytes)},
        {"body_bytes", static_cast<double>(l.max_body_bytes)},
        {"requests_per_connection", static_cast<double>(l.max_requests_per_connection)},
    };
    for (const auto& [name, value] : limits)
        o += std::string("kovrin_http_limit{limit=\"") + name + "\"} " + number(value) + "\n";
    return o;
}
