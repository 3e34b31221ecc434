/*
 * Carries out the `check` command: it reads a configuration, tries the plug-in and prints what a
 * run would use. check_command() gathers the warnings first, then hands the configuration to the
 * print functions, which write to one data stream while warnings go to standard error. The meters
 * are grouped by line in one place, lines_of(), and the time of a round comes from the same
 * estimate for the warning and for the printed line, so the two agree. Nothing is polled here.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/endpoint.h"
#include "gw/commands/command_guard.h"
#include "gw/commands/commands.h"
#include "gw/commands/data_stream.h"
#include "gw/commands/history_budget.h"
#include "gw/commands/usable_config.h"
#include "gw/core/config/config.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/config/name_rules.h"
#include "gw/core/control/control_socket_place.h"
#include "gw/core/line/round_estimate.h"
#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/http/http_settings.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/store/store_room.h"

namespace kovrin::gw {

namespace {
const char kUsage[] =
    "usage: kovrin-gw check --config FILE\n"
    "\n"
    "Runs every check a run makes before it polls (keys, types, alarm signals,\n"
    "ports, the plug-in) and prints the meters, lines and signals it would use.\n"
    "Every fault is told, one a line; a serial port that is not there (yet) is\n"
    "a warning. Exit status 0 when the configuration can be run, 1 when it\n"
    "cannot.\n"
    "\n"
    "  -c, --config FILE  the configuration (JSON)\n";

// A missing key and an explicit null both give the fallback. A value that is no string is shown as
// its JSON text, cut to 40 bytes; FastWriter ends it with a newline, which is why callers pass the
// result through trimmed().
std::string setting(const Json::Value& meter, const char* key, const char* fallback) {
    const Json::Value& v = meter.isMember(key) ? meter[key] : Json::Value();
    if (v.isNull()) return fallback;
    return v.isString() ? v.asString() : Json::FastWriter().write(v).substr(0, 40);
}

// Strips the end alone; spaces at the front stay.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// "mqtt      " for the single object, "mqtt lan  " for one of a list.
std::string uplink_heading(const MqttConfig& m) {
    std::string head = m.name == "mqtt" ? "mqtt" : "mqtt " + m.name;
    // Pads to at least ten columns, the width of the other headings, with two spaces or more
    // before the value: "mqtt" grows from 4 to 10, "mqtt office" from 11 to 13.
    head.resize(std::max<size_t>(head.size() + 2, 10), ' ');
    return head;
}

std::string published(const MqttConfig& m) {
    std::string out;
    // Relies on the topics being numbered from 0 to kTopicCount - 1 without a gap.
    for (unsigned t = 0; t < kTopicCount; ++t)
        if (m.publishes(static_cast<MqttTopic>(t)))
            out += std::string(out.empty() ? "" : ",") + mqtt_topic_name(static_cast<MqttTopic>(t));
    return out.empty() ? "nothing" : out;
}

// The runner's parts: plug-in, history, interval, control socket, outputs.
void print_parts(FILE* out, const UsableConfig& usable, const std::string& plugin_path,
                 const std::string& config_path) {
    const GwConfig& config = usable.config;
    std::fprintf(out, "plug-in   %s\n", plugin_path.c_str());
    std::fprintf(out, "history   %s\n", config.history.empty() ? "none" : config.history.c_str());
    if (!config.history.empty())
        for (const std::string& line :
             history_budget_lines(config, history_max_bytes(config.history, config.history_max_mb)))
            std::fprintf(out, "          %s\n", line.c_str());
    std::fprintf(out, "interval  %d ms\n", config.interval_ms);
    // An empty path from the lookup means that there is no control socket.
    const std::string control =
        control_socket_place(config.control_socket, config_path, runtime_places()).path;
    std::fprintf(out, "control   %s\n", control.empty() ? "no socket" : control.c_str());
    for (const MqttConfig& m : usable.uplinks) {
        std::string warning;
        // Called for its warning; the password returned is dropped and not printed.
        read_mqtt_password(m, warning);
        if (!warning.empty()) std::fprintf(stderr, "kovrin-gw: warning: %s\n", warning.c_str());
        // Discovery shows "on" when it is switched on and its topic is among those published;
        // either one missing gives "off".
        std::fprintf(out, "%s%s  prefix %s  qos %d  discovery %s  writes %s\n",
                     uplink_heading(m).c_str(), m.url.c_str(), m.topic_prefix.c_str(), m.qos,
                     m.discovery && m.publishes(MqttTopic::Discovery) ? "on" : "off",
                     m.writes ? "on" : "off");
        // Left out when the uplink publishes all topics with no state interval. The strings built
        // inside the call live until fprintf returns, so their c_str() pointers are good that
        // long.
        if (m.publish != kAllTopics || m.state_interval_ms)
            std::fprintf(
                out, "          publish %s  state %s\n", published(m).c_str(),
                m.state_interval_ms
                    ? ("at most every " + std::to_string(m.state_interval_ms) + " ms").c_str()
                    : "every report");
        if (m.records == RecordForm::Batch)
            std::fprintf(out,
                         "          records in batches: %d ms after the first, or %d records\n",
                         m.batch_ms, m.batch_records);
    }
    // Tells whether a token is set without printing it.
    if (usable.http)
        std::fprintf(
            out, "http      %s:%d  %s%s\n", usable.http->host.c_str(), usable.http->port,
            usable.http->token.empty() ? "no token (loopback)" : "bearer token required",
            usable.http->public_url.empty() ? "" : ("  public " + usable.http->public_url).c_str());
}

// Rounds to the nearest millisecond, halves up: 1499 us gives 1 and 1500 us gives 2. This holds
// for times that are not negative.
long long ms_of(std::chrono::microseconds us) { return (us.count() + 500) / 1000; }

// Each line's meters, in the order of their first meter.
std::vector<std::pair<std::string, std::vector<MeterConfig>>> lines_of(const GwConfig& config) {
    std::vector<std::pair<std::string, std::vector<MeterConfig>>> out;
    for (const auto& m : config.meters) {
        // The name line_name() gives is the key, so ports it names alike share a line.
        const std::string line = line_name(m.port);
        auto it =
            std::find_if(out.begin(), out.end(), [&](const auto& l) { return l.first == line; });
        // A vector with a search, not a map, keeps the order of first appearance: meters 1, 2 and
        // 3 on lines A, B and A give A with 1 and 3, then B with 2. The iterator is taken anew
        // from insert, since growing the vector invalidates the old one.
        if (it == out.end()) it = out.insert(out.end(), {line, {}});
        it->second.push_back(m);
    }
    return out;
}

// A line whose predicted round does not fit the interval, and by how much.
std::vector<std::string> round_warnings(const GwConfig& config) {
    std::vector<std::string> out;
    // Without an interval a round has nothing to fit into; print_lines() treats 0 and below in the
    // same way.
    if (config.interval_ms <= 0) return out;
    for (const auto& [line, meters] : lines_of(config)) {
        // Judged in whole milliseconds, after rounding, and a round equal to the interval fits.
        // With an interval of 1000 ms, a round of 1250 ms is reported as 250 ms more.
        const long long round = ms_of(estimate_round(meters, config.prove_quiet).answered);
        if (round <= config.interval_ms) continue;
        out.push_back("line " + line + ": a round of its " + std::to_string(meters.size()) +
                      " meters takes about " + std::to_string(round) + " ms, " +
                      std::to_string(round - config.interval_ms) + " ms more than the " +
                      std::to_string(config.interval_ms) +
                      " ms interval: a longer \"interval_ms\", a higher speed or fewer meters on "
                      "the line");
    }
    return out;
}

void print_lines(FILE* out, const GwConfig& config) {
    for (const auto& [line, meters] : lines_of(config)) {
        std::string list;
        for (const auto& m : meters)
            list += (list.empty() ? "" : ", ") + std::to_string(m.device_id);
        std::fprintf(out, "line %s: meter%s %s, polled one after another\n", line.c_str(),
                     meters.size() == 1 ? "" : "s", list.c_str());
        const RoundEstimate e = estimate_round(meters, config.prove_quiet);
        const long long round = ms_of(e.answered);
        // Three outcomes: no interval, a round that fits, and one that is too long. The limits
        // must stay those of round_warnings(), or the report could contradict the warning.
        const std::string fits =
            config.interval_ms <= 0 ? "(no interval: polled as fast as the line goes)"
            : round <= config.interval_ms
                ? "of the " + std::to_string(config.interval_ms) + " ms interval"
                : "DOES NOT FIT the " + std::to_string(config.interval_ms) + " ms interval, by " +
                      std::to_string(round - config.interval_ms) + " ms";
        std::fprintf(out,
                     "  round about %lld ms %s; about %lld ms with a meter that does not answer\n",
                     round, fits.c_str(), ms_of(e.one_silent));
    }
}

void print_meter(FILE* out, const MeterConfig& m) {
    // Settings that are absent appear as the fallbacks written here, so a serial meter with no
    // settings reads "9600 baud 8N1", slave 1, timeout 1000 ms. These are literals of this
    // function: a default changed elsewhere has to be changed here too.
    const Json::Value& s = m.settings;
    // Speed and framing are a serial line's alone.
    const std::string serial = is_network_port(m.port)
                                   ? std::string()
                                   : "  " + trimmed(setting(s, "baud", "9600")) + " baud " +
                                         trimmed(setting(s, "data_bits", "8")) +
                                         trimmed(setting(s, "parity", "N")) +
                                         trimmed(setting(s, "stop_bits", "1"));
    std::fprintf(out, "meter %d  port %s%s  slave %s  timeout %s ms\n", m.device_id, m.port.c_str(),
                 serial.c_str(), trimmed(setting(s, "slave", "1")).c_str(),
                 trimmed(setting(s, "timeout_ms", "1000")).c_str());
    // Name and location share a line of their own, which is left out when both are empty. Both are
    // passed through escaped() before they are printed.
    std::string labels;
    if (!m.name.empty()) labels += "  name " + escaped(m.name);
    if (!m.location.empty()) labels += "  location " + escaped(m.location);
    if (!labels.empty()) std::fprintf(out, "%s\n", labels.c_str());
    for (const auto& [id, sig] : m.signals) {
        // A count of 1 or less adds nothing to the line; the wait is mentioned from 2 cycles on.
        const std::string confirm =
            sig.confirm_cycles > 1
                ? "  confirmed after " + std::to_string(sig.confirm_cycles) + " cycles"
                : "";
        std::fprintf(out, "  signal %s  config %d  threshold %g%s  %s\n", id.c_str(), sig.config,
                     static_cast<double>(sig.threshold), confirm.c_str(),
                     signal_readable(id, signal_text(id)).c_str());
    }
}
}  // namespace

// The work is done in a lambda run by guarded(), which also receives the usage text. A wrong call
// leaves by UsageError, so the lines below can rely on the option being there.
int check_command(int argc, char** argv) {
    return guarded(kUsage, [&] {
        const Options opt(argc, argv, {"config"}, {});
        // Comes before the test for --config, so that help can be asked for alone.
        if (opt.has("help")) {
            std::fputs(kUsage, stdout);
            return int(kExitOk);
        }
        if (!opt.has("config")) throw UsageError("--config is required");
        const UsableConfig usable = usable_config(opt.get("config"));
        const GwConfig& config = usable.config;
        // A copy, since `usable` is const and the warnings about rounds are added to it. The final
        // line counts this list.
        std::vector<std::string> warnings = usable.warnings;
        for (std::string& w : round_warnings(config)) warnings.push_back(std::move(w));
        print_warnings(warnings);
        FILE* out = take_data_stream();
        // The plug-in is loaded and released again within the braces below, before the first line
        // of the report. One that cannot be loaded therefore ends the check without a half-printed
        // report.
        const std::string plugin_path =
            config.plugin.empty() ? default_plugin_path() : config.plugin;
        { const Plugin plugin(plugin_path); }

        print_parts(out, usable, plugin_path, opt.get("config"));
        print_lines(out, config);
        for (const auto& m : config.meters) print_meter(out, m);
        // Reached when nothing above has thrown, so this line marks a complete report. Warnings do
        // not change the exit status; they are counted, as in "(1 warning)" or "(3 warnings)".
        std::fprintf(out, "configuration usable%s\n",
                     warnings.empty() ? ""
                                      : (" (" + std::to_string(warnings.size()) + " warning" +
                                         (warnings.size() == 1 ? ")" : "s)"))
                                            .c_str());
        finish_data(out, "the check");
        return int(kExitOk);
    });
}

}  // namespace kovrin::gw
