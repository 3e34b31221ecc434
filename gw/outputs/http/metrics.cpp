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
