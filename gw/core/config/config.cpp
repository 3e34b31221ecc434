/*
 * Reads, parses and checks the gateway's configuration and collects faults instead of stopping at
 * the first. read_config_file yields the JSON document, config_of_file passes it to parse_config
 * and resolves relative paths, and the parse helpers fill one GwConfig while adding to one
 * ConfigFaults. Nested helpers throw a ConfigError holding several faults, which the caller's
 * collector flattens into its own list. What depends on the machine, such as ports and the
 * history's folder, is checked separately on the finished configuration.
 */
#include "gw/core/config/config.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "framework/endpoint.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/config/input_file.h"
#include "gw/core/config/name_rules.h"
#include "gw/core/process/journal.h"
#include "gw/core/time/time_text.h"

namespace kovrin::gw {

using namespace framework;

namespace {
std::string meter_name(size_t index) { return "meters[" + std::to_string(index) + "]"; }

// An absent key and an explicit null read alike. The static null outlives the call, so the
// reference stays valid. The value passed must be an object or null, which isMember requires;
// callers rule out other types first.
const Json::Value& member(const Json::Value& obj, const char* key) {
    static const Json::Value null_value;
    return obj.isMember(key) ? obj[key] : null_value;
}

// Gives an empty string for an absent key, so callers that must tell absent from empty have to
// test for null themselves.
std::string optional_string(const Json::Value& obj, const char* key) {
    const Json::Value& v = member(obj, key);
    if (v.isNull()) return {};
    if (!v.isString()) throw ConfigError(std::string("\"") + key + "\" must be a string");
    return v.asString();
}

// The numbers of a meter's line, each with the range it may take.
struct NumberRange {
    // The key as written in the file; both bounds below are allowed values.
    const char* key;
    int min;
    int max;
};
const NumberRange kLineNumbers[] = {
    {"slave", 1, 247},  // 0 is the broadcast address: nothing answers it
    {"timeout_ms", 1, 60000}, {"byte_timeout_ms", 0, 10000}, {"pause_ms", 0, 10000},
    {"data_bits", 7, 8},      {"stop_bits", 1, 2},           {"retries", 0, 10},
};

// The longest port name: a device path or a network address.
constexpr size_t kMaxPortLength = 255;

// What the RTS line may do while sending in RS-485 mode.
const char* const kRtsLevels[] = {"up", "down"};
constexpr int kMaxRtsDelayUs = 1000000;

// The speeds the serial line can be set to; any other would silently be
// another speed.
const int kBaudRates[] = {110,     300,     600,     1200,    2400,    4800,    9600,   19200,
                          38400,   57600,   115200,  230400,  460800,  500000,  576000, 921600,
                          1000000, 1152000, 1500000, 2500000, 3000000, 3500000, 4000000};

// Names a meter by its place in the file and its device id, as in "meters[2] (meter 7)".
std::string who(const std::string& where, int device_id) {
    return where + " (meter " + std::to_string(device_id) + ")";
}

// The port's RS-485 mode: {"rts": "up"|"down", "delay_us": 0..1000000}.
void check_rs485(const std::string& whose, const Json::Value& rs485) {
    // The section is optional. A fault in it is thrown at once, so a wrong "rts" is told before
    // "delay_us" is looked at.
    if (rs485.isNull()) return;
    if (!rs485.isObject())
        throw ConfigError(whose + ": \"rs485\" must be an object {\"rts\", \"delay_us\"}");
    const Json::Value& rts = member(rs485, "rts");
    if (!rts.isNull() &&
        !(rts.isString() && std::any_of(std::begin(kRtsLevels), std::end(kRtsLevels),
                                        [&](const char* l) { return rts.asString() == l; })))
        throw ConfigError(whose + ": \"rs485\".\"rts\" must be \"up\" or \"down\"");
    const Json::Value& delay = member(rs485, "delay_us");
    if (!delay.isNull() && (!delay.isInt() || delay.asInt() < 0 || delay.asInt() > kMaxRtsDelayUs))
        throw ConfigError(whose + ": \"rs485\".\"delay_us\" must be an integer from 0 to " +
                          std::to_string(kMaxRtsDelayUs));
}

// Tests types first and ranges second, each value in its own check, so that one bad number does
// not hide another. The range checks pass over anything that is not an integer, which keeps a
// wrong type from being told twice. With "slave" 300 the type passes and the range 1 to 247 gives
// the one fault.
void check_line_numbers(ConfigFaults& faults, const std::string& where, int device_id,
                        const Json::Value& v) {
    // Has "baud" as well, which is missing from the range table because its values come from a
    // list.
    for (const char* key : {"baud", "slave", "timeout_ms", "byte_timeout_ms", "pause_ms",
                            "data_bits", "stop_bits", "retries"}) {
        const Json::Value& n = member(v, key);
        faults.check([&] {
            if (!n.isNull() && !n.isInt())
                throw ConfigError(who(where, device_id) + ": \"" + key + "\" must be an integer");
        });
    }
    for (const NumberRange& r : kLineNumbers) {
        const Json::Value& n = member(v, r.key);
        faults.check([&] {
            if (n.isInt() && (n.asInt() < r.min || n.asInt() > r.max))
                throw ConfigError(who(where, device_id) + ": \"" + r.key + "\" must be from " +
                                  std::to_string(r.min) + " to " + std::to_string(r.max) +
                                  ", not " + std::to_string(n.asInt()));
        });
    }
    const Json::Value& baud = member(v, "baud");
    faults.check([&] {
        if (baud.isInt() && std::find(std::begin(kBaudRates), std::end(kBaudRates), baud.asInt()) ==
                                std::end(kBaudRates)) {
            std::string speeds;
            // Builds the list for the message from the same table the test uses, so the two stay
            // in step.
            for (int b : kBaudRates) speeds += (speeds.empty() ? "" : ", ") + std::to_string(b);
            throw ConfigError(who(where, device_id) + ": \"baud\" " + std::to_string(baud.asInt()) +
                              " is not a speed the serial line supports (" + speeds + ")");
        }
    });
    // The plug-in reads "b_mode" as text: a number or a string.
    const Json::Value& app = member(v, "appSetting");
    faults.check([&] {
        if (!app.isNull() && !app.isObject())
            throw ConfigError(who(where, device_id) + ": \"appSetting\" must be an object");
        // The object check above must come first: here the value is an object or null, and a null
        // one yields a null mode, which is accepted.
        const Json::Value& mode = member(app, "b_mode");
        if (!mode.isNull() && !mode.isNumeric() && !mode.isString())
            throw ConfigError(who(where, device_id) +
                              ": \"appSetting\".\"b_mode\" must be a number");
    });
    faults.check([&] { check_rs485(who(where, device_id), member(v, "rs485")); });
}

// What all meters on one line must agree on, with the serial defaults.
std::string line_settings(const Json::Value& v) {
    // Absent values are replaced by the defaults, so a meter that leaves out "baud" and one that
    // says 9600 give the same text. The text serves both for comparing two meters and for the
    // message. Time-outs, pauses and retries are not in it, so these may differ between meters on
    // one line.
    auto num = [&](const char* key, int fallback) {
        const Json::Value& n = member(v, key);
        return std::to_string(n.isInt() ? n.asInt() : fallback);
    };
    const Json::Value& parity = member(v, "parity");
    return "baud " + num("baud", 9600) + ", parity " +
           (parity.isString() ? parity.asString() : std::string("N")) + ", data_bits " +
           num("data_bits", 8) + ", stop_bits " + num("stop_bits", 1);
}

// A meter as its line sees it; one that could not be read takes part with
// the port and slave address it names.
struct LineMember {
    // The place in the file's "meters" array, used in messages. It can differ from the place in
    // the list of members, from which some meters are left out.
    size_t index;
    MeterConfig meter;
    bool read;
};

// Makes what it can of a meter that parse_meter refused, say for a wrong parity, so that an
// address clash with it is still told. Without an integer device id, a string port and a usable
// slave entry there is nothing to compare, and the meter is left out.
std::optional<LineMember> line_member(size_t index, const Json::Value& v) {
    const Json::Value& id = member(v, "device_id");
    const Json::Value& port = member(v, "port");
    const Json::Value& slave = member(v, "slave");
    if (!id.isInt() || !port.isString() || !(slave.isNull() || slave.isInt())) return std::nullopt;
    MeterConfig m;
    m.device_id = id.asInt();
    m.port = port.asString();
    m.settings = v;
    return LineMember{index, m, false};
}

// Meters on one line share its settings, and each answers to its own slave
// address: a second meter at the same address would be the same meter.
// Every pair at fault is told.
void check_lines(const std::vector<LineMember>& members, ConfigFaults& faults) {
    // Each pair is looked at once, with the later meter first in the message. Three meters at one
    // address give three faults: 1 with 0, 2 with 0 and 2 with 1.
    for (size_t i = 0; i < members.size(); ++i) {
        const MeterConfig& mi = members[i].meter;
        const std::string line_i = line_name(mi.port);
        for (size_t j = 0; j < i; ++j) {
            const MeterConfig& mj = members[j].meter;
            // Compares lines and not port texts, since two names can lead to one device.
            if (line_name(mj.port) != line_i) continue;
            const std::string here = who(meter_name(members[i].index), mi.device_id);
            const std::string there = who(meter_name(members[j].index), mj.device_id);
            const Json::Value& si = member(mi.settings, "slave");
            const Json::Value& sj = member(mj.settings, "slave");
            // A missing slave address counts as 1, so a meter without one clashes with a meter on
            // the same line that says 1.
            if ((si.isInt() ? si.asInt() : 1) == (sj.isInt() ? sj.asInt() : 1)) {
                faults.add(ConfigError(here + ": port " + mi.port + " and slave " +
                                       std::to_string(si.isInt() ? si.asInt() : 1) +
                                       " are those of " + there));
                // One fault for the pair is enough; their settings are not compared as well.
                continue;
            }
            // A meter not read has its own faults to tell.
            if (!members[i].read || !members[j].read) continue;
            const std::string a = line_settings(mi.settings);
            const std::string b = line_settings(mj.settings);
            if (a != b)
                faults.add(ConfigError(here + ": " + a + " on port " + mi.port + ", but " + there +
                                       " has " + b +
                                       " on the same line: meters on one line share its settings"));
        }
    }
}

// Collects the faults of one signal and throws them together; the caller's check adds them to the
// meter's. "config" is required, while "threshold" and "confirm_cycles" keep their defaults when
// absent.
SignalSetting parse_signal(const std::string& where, const Json::Value& v) {
    if (!v.isObject()) throw ConfigError(where + " must be an object {\"config\", \"threshold\"}");
    ConfigFaults faults;
    faults.check([&] { refuse_unknown_keys(v, signal_keys(), where); });
    SignalSetting s;
    faults.check([&] {
        const Json::Value& cfg = member(v, "config");
        // A missing "config" arrives here as null, fails the test and is refused.
        if (!cfg.isInt()) throw ConfigError(where + ".config must be an integer");
        s.config = cfg.asInt();
    });
    faults.check([&] {
        const Json::Value& thr = member(v, "threshold");
        if (thr.isNull()) return;
        if (!thr.isNumeric()) throw ConfigError(where + ".threshold must be a number");
        s.threshold = thr.asFloat();
    });
    faults.check([&] {
        const Json::Value& confirm = member(v, "confirm_cycles");
        if (confirm.isNull()) return;
        if (!confirm.isInt() || confirm.asInt() < 1 || confirm.asInt() > kMaxConfirmCycles)
            throw ConfigError(where + ".confirm_cycles must be an integer from 1 to " +
                              std::to_string(kMaxConfirmCycles));
        s.confirm_cycles = confirm.asInt();
    });
    faults.throw_if_any();
    return s;
}

// A meter's device id, port, name and location.
void parse_meter_names(ConfigFaults& faults, const std::string& where, const Json::Value& v,
                       MeterConfig& m) {
    faults.check([&] {
        const Json::Value& id = member(v, "device_id");
        // An absent id is null and so refused too. The id then stays 0 in the meter under
        // construction, which is never returned, because the fault makes parse_meter throw.
        if (!id.isInt() || id.asInt() < 0)
            throw ConfigError(where + ".device_id must be a non-negative integer");
        m.device_id = id.asInt();
    });
    faults.check([&] {
        const Json::Value& port = member(v, "port");
        if (!port.isString() || port.asString().empty())
            throw ConfigError(
                where + ".port must name a serial device, tcp://host:port or rtu+tcp://host:port");
        // Stored before the name is checked; a meter whose port fails the check is thrown away
        // with its faults.
        m.port = port.asString();
        if (const std::string why = name_fault(m.port, kMaxPortLength, false); !why.empty())
            throw ConfigError(where + ".port " + escaped(m.port) + " " + why);
    });
    // The pairs point at the fields to fill, so one body serves both labels. The names are
    // captured again by initializers because a C++17 lambda cannot capture structured bindings
    // directly.
    for (const auto& [key, out] :
         {std::make_pair("name", &m.name), std::make_pair("location", &m.location)})
        faults.check([&, key = key, out = out] {
            const Json::Value& text = member(v, key);
            if (text.isNull()) return;
            if (!text.isString()) throw ConfigError(where + "." + key + " must be a string");
            *out = text.asString();
            if (const std::string why = name_fault(*out, kMaxMeterLabelLength, false); !why.empty())
                throw ConfigError(where + "." + key + " " + escaped(*out) + " " + why);
        });
}

void parse_meter_signals(ConfigFaults& faults, const std::string& where, const Json::Value& v,
                         MeterConfig& m) {
    const Json::Value& signals = member(v, "signals");
    // Thrown inside a check so that the fault is recorded and the function goes on to the return
    // below, which also serves an absent section.
    if (!signals.isNull() && !signals.isObject())
        faults.check([&] { throw ConfigError(where + ".signals must be an object"); });
    if (!signals.isObject()) return;
    for (const auto& name : signals.getMemberNames()) {
        faults.check([&] {
            // Refuses an unknown name before parsing its value, so that a misspelt signal yields
            // one fault about the name.
            if (!known_signal(name))
                throw ConfigError(where + ".signals: " + escaped(name) +
                                  " is not one of the meter's alarm signals");
            m.signals[name] = parse_signal(where + ".signals." + name, signals[name]);
        });
    }
}

// Anything but an object ends the meter at once, as no key could be looked up in it. All other
// faults are gathered and thrown together at the end, so a returned meter has passed every check
// here.
MeterConfig parse_meter(size_t index, const Json::Value& v) {
    const std::string where = meter_name(index);
    if (!v.isObject()) throw ConfigError(where + " must be an object");
    ConfigFaults faults;
    faults.check([&] { refuse_unknown_keys(v, meter_keys(), where); });
    MeterConfig m;
    parse_meter_names(faults, where, v, m);
    faults.check([&] {
        const Json::Value& parity = member(v, "parity");
        if (!parity.isNull() &&
            !(parity.isString() &&
              (parity.asString() == "N" || parity.asString() == "E" || parity.asString() == "O")))
            throw ConfigError(where + ".parity must be \"N\", \"E\" or \"O\"");
    });
    // Runs after the names are read, because its messages carry m.device_id.
    check_line_numbers(faults, where, m.device_id, v);
    for (const auto& [key, keys] : {std::make_pair("appSetting", &app_setting_keys()),
                                    std::make_pair("rs485", &rs485_keys())})
        if (member(v, key).isObject())
            faults.check([&, key = key, keys = keys] {
                refuse_unknown_keys(member(v, key), *keys, where + "." + key);
            });
    parse_meter_signals(faults, where, v, m);
    faults.throw_if_any();
    // Keeps the object as written, because the line numbers, "appSetting" and "rs485" are checked
    // above but not copied into fields; check_lines and threshold_mode read them from here.
    m.settings = v;
    return m;
}
}  // namespace

ConfigError::ConfigError(const std::string& fault) : std::runtime_error(fault), faults_{fault} {}

namespace {
// Joins with line breaks between the faults and none at the end.
std::string one_a_line(const std::vector<std::string>& faults) {
    std::string text;
    for (const auto& f : faults) text += (text.empty() ? "" : "\n") + f;
    return text;
}
}  // namespace

// The base class is initialized before the members, so the text is built from the list before the
// list is moved away.
ConfigError::ConfigError(std::vector<std::string> faults)
    : std::runtime_error(one_a_line(faults)), faults_(std::move(faults)) {}

// Takes over the single faults and not the joined text, so that throw_if_any can later put a
// prefix before each one.
void ConfigFaults::add(const ConfigError& e) {
    faults_.insert(faults_.end(), e.faults().begin(), e.faults().end());
}

// Puts the prefix before every fault, not once before all: with "gw.json: " and two faults, both
// lines begin with the file. Inner helpers throw without a prefix and the outermost caller gives
// it, otherwise the path would appear twice.
void ConfigFaults::throw_if_any(const std::string& prefix) const {
    if (faults_.empty()) return;
    std::vector<std::string> out;
    for (const auto& f : faults_) out.push_back(prefix + f);
    throw ConfigError(std::move(out));
}

namespace {
// The top level's names: plug-in, history, gateway id, control socket and
// the output sections.
void parse_names(const Json::Value& doc, GwConfig& c, ConfigFaults& faults) {
    // Each name has a check of its own, so a fault in one leaves the others to be read and judged.
    faults.check([&] { c.plugin = optional_string(doc, "plugin"); });
    faults.check([&] { c.history = optional_string(doc, "history"); });
    faults.check([&] {
        // An empty id passes, whatever name_fault says of it, since leaving it out is allowed.
        c.gateway_id = optional_string(doc, "gateway_id");
        // It becomes one level of every topic and part of the client id.
        if (const std::string why = name_fault(c.gateway_id, kMaxNameLength, true);
            !c.gateway_id.empty() && !why.empty())
            throw ConfigError("\"gateway_id\" " + escaped(c.gateway_id) + " " + why);
    });
    faults.check([&] {
        // Returns before assigning, so an absent key leaves the optional without a value, while an
        // empty string in the file gives it one. Assigning unconditionally would lose that
        // difference.
        if (member(doc, "control_socket").isNull()) return;
        c.control_socket = optional_string(doc, "control_socket");
    });
    // Taken as written and not checked here; the output sections have parsers of their own.
    c.mqtt = member(doc, "mqtt");
    c.http = member(doc, "http");
}

// "history_tiers" (the raw keep also as "history_keep_days", not both) and
// "history_max_mb".
void parse_history_tiers(const Json::Value& doc, GwConfig& c, ConfigFaults& faults) {
    // Runs inside a check of parse_settings, so a direct throw ends this section and the rest of
    // the file is still read. The single spans below have checks of their own.
    const Json::Value& max = member(doc, "history_max_mb");
    if (!max.isNull()) {
        if (!max.isInt() || max.asInt() < 1 || max.asInt() > 1048576)
            throw ConfigError("\"history_max_mb\" must be an integer in 1..1048576");
        c.history_max_mb = max.asInt();
    }
    const Json::Value& tiers = member(doc, "history_tiers");
    if (tiers.isNull()) return;
    if (!tiers.isObject())
        throw ConfigError(
            "\"history_tiers\" must be an object of raw_keep, minute_keep, quarter_keep");
    faults.check([&] { refuse_unknown_keys(tiers, history_tier_keys(), "history_tiers"); });
    // Both would set raw_keep_s, and the value read later would silently win, so the file must
    // choose one.
    if (tiers.isMember("raw_keep") && !member(doc, "history_keep_days").isNull())
        throw ConfigError(
            "\"history_keep_days\" and \"history_tiers\".raw_keep say the same: give one");
    const struct {
        // Each row ties a key to the field its span in seconds goes to; an absent key leaves that
        // field as it is.
        const char* key;
        int64_t* out;
    } keeps[] = {{"raw_keep", &c.history_tiers.raw_keep_s},
                 {"minute_keep", &c.history_tiers.minute_keep_s},
                 {"quarter_keep", &c.history_tiers.quarter_keep_s}};
    for (const auto& k : keeps)
        faults.check([&] {
            // The document is const here, so looking up a missing key gives null and does not add
            // it.
            const Json::Value& v = tiers[k.key];
            if (v.isNull()) return;
            // A bare number is refused like a malformed text, because it names no unit.
            const auto s = v.isString() ? parse_duration_text(v.asString()) : std::nullopt;
            if (!s || *s <= 0)
                throw ConfigError(
                    std::string("\"history_tiers\".") + k.key +
                    " must be a span such as \"90s\", \"15m\", \"24h\", \"30d\" or \"10y\"");
            *k.out = *s;
        });
}

// The polling and history settings of the top level.
void parse_settings(const Json::Value& doc, GwConfig& c, ConfigFaults& faults) {
    // Each row holds a key, its inclusive bounds and the field to set. The largest interval and
    // back-off, 86400000 ms, are one day. An absent key keeps the field's default.
    const struct {
        const char* key;
        int lo, hi;
        int* out;
    } numbers[] = {{"interval_ms", 0, 86400000, &c.interval_ms},
                   {"backoff_after", 0, 1000, &c.backoff_after},
                   {"backoff_max_ms", 0, 86400000, &c.backoff_max_ms},
                   {"history_commit_ms", 0, 60000, &c.history_commit_ms}};
    for (const auto& n : numbers) {
        faults.check([&] {
            const Json::Value& v = member(doc, n.key);
            if (v.isNull()) return;
            if (!v.isInt() || v.asInt() < n.lo || v.asInt() > n.hi)
                throw ConfigError(std::string("\"") + n.key + "\" must be an integer in " +
                                  std::to_string(n.lo) + ".." + std::to_string(n.hi));
            *n.out = v.asInt();
        });
    }
    faults.check([&] {
        const Json::Value& v = member(doc, "prove_quiet");
        if (v.isNull()) return;
        // Takes a real boolean; 0 and 1 are refused.
        if (!v.isBool()) throw ConfigError("\"prove_quiet\" must be true or false");
        c.prove_quiet = v.asBool();
    });
    faults.check([&] {
        const Json::Value& v = member(doc, "log_level");
        if (v.isNull()) return;
        // The name is checked here but stored as text, so whoever uses it looks the level up
        // again.
        if (!v.isString() || !log_level_named(v.asString()))
            throw ConfigError(
                "\"log_level\" must be \"error\", \"warning\", \"info\" or \"debug\"");
        c.log_level = v.asString();
    });
    faults.check([&] {
        const Json::Value& v = member(doc, "history_values");
        if (v.isNull()) return;
        if (!v.isString() || (v.asString() != "every_record" && v.asString() != "every_3_min"))
            throw ConfigError("\"history_values\" must be \"every_record\" or \"every_3_min\"");
        // The test above has left two possible texts, so comparing with one of them settles it.
        c.history_values_sparse = v.asString() == "every_3_min";
    });
    faults.check([&] {
        const Json::Value& keep = member(doc, "history_keep_days");
        if (keep.isNull()) return;
        if (!keep.isInt() || keep.asInt() < 0)
            throw ConfigError("\"history_keep_days\" must be a non-negative integer");
        c.history_keep_days = keep.asInt();
        // Widened before multiplying: 30 days give 2592000 seconds, but from 24856 days on the
        // product, 2147558400, would overflow a 32-bit int.
        c.history_tiers.raw_keep_s = int64_t(c.history_keep_days) * 86400;
    });
    // Comes after "history_keep_days" and writes the same raw_keep_s field; the refusal of both
    // together is what keeps the order from mattering.
    faults.check([&] { parse_history_tiers(doc, c, faults); });
}

// Every meter, each device id once, then the lines they share.
void parse_meters(const Json::Value& doc, GwConfig& c, ConfigFaults& faults) {
    const Json::Value& meters = member(doc, "meters");
    faults.check([&] {
        // The check records the fault and lets the function go on, which is why the loop below
        // tests for an array again.
        if (!meters.isArray()) throw ConfigError("\"meters\" must be an array of meters");
        if (meters.empty()) throw ConfigError("no meters configured (\"meters\" is empty)");
    });
    std::set<int> ids;
    std::vector<LineMember> members;
    for (Json::ArrayIndex i = 0; meters.isArray() && i < meters.size(); ++i) {
        // A plain catch and not faults.check, because a refused meter must also be offered to
        // line_member before the loop moves on.
        try {
            c.meters.push_back(parse_meter(i, meters[i]));
        } catch (const ConfigError& e) {
            faults.add(e);
            if (auto m = line_member(i, meters[i])) members.push_back(*m);
            continue;
        }
        // Uses the index in the file, since c.meters holds only the meters that were read and its
        // positions can be lower.
        members.push_back({i, c.meters.back(), true});
        // Only a meter that was read claims its id. With device 3 in meters[0] and meters[2], the
        // fault names meters[2], the later one.
        if (!ids.insert(c.meters.back().device_id).second)
            faults.check([&] {
                throw ConfigError(meter_name(i) + ".device_id " +
                                  std::to_string(c.meters.back().device_id) + " is used twice");
            });
    }
    // Has to wait until all meters are collected, as it compares them in pairs.
    check_lines(members, faults);
}
}  // namespace

// A document that is no object ends it at once, since the helpers look up keys in it. The order of
// the calls sets the order in which faults are told. The configuration is returned only when none
// was found, so callers never see a partly filled one.
GwConfig parse_config(const Json::Value& doc) {
    if (!doc.isObject()) throw ConfigError("the configuration must be a JSON object");
    ConfigFaults faults;
    faults.check([&] { refuse_unknown_keys(doc, top_level_keys(), ""); });
    GwConfig c;
    parse_names(doc, c, faults);
    parse_settings(doc, c, faults);
    parse_meters(doc, c, faults);
    faults.throw_if_any();
    return c;
}

// Meters without a name have no entry, so a lookup must expect to find nothing.
std::map<int, std::string> meter_names(const std::vector<MeterConfig>& meters) {
    std::map<int, std::string> names;
    for (const MeterConfig& m : meters)
        if (!m.name.empty()) names[m.device_id] = m.name;
    return names;
}

Json::Value read_config_file(const std::string& path) {
    InputFile in(path);
    if (!in.ok()) throw ConfigError("cannot open configuration " + path + ": " + in.why());
    // Read no more than a configuration can be (a file that grows as it is
    // read would be read whole).
    const std::string s = in.read(kMaxConfigBytes + 1);
    // One byte more than allowed was asked for, so a file of exactly 1048576 bytes passes and a
    // longer one shows itself by the extra byte.
    if (s.size() > kMaxConfigBytes)
        throw ConfigError("configuration " + path + " is larger than " +
                          std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB");
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // One object and nothing after it; a key given twice is refused rather
    // than the last one silently winning.
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    // Lets an object or an array through, so parse_config still has to refuse the array.
    builder["strictRoot"] = true;
    // The builder returns a raw pointer that the caller owns.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value doc;
    std::string errors;
    if (!reader->parse(s.data(), s.data() + s.size(), &doc, &errors))
        throw ConfigError(path + ": not valid JSON: " + errors);
    return doc;
}

// Throws the faults without the path in front; the callers add it through throw_if_any.
GwConfig config_of_file(const Json::Value& doc, const std::string& path) {
    GwConfig c = parse_config(doc);
    const auto slash = path.rfind('/');
    // Keeps the slash: "conf/gw.json" gives "conf/", so a history "h.db" becomes "conf/h.db".
    // Without a slash the folder is empty and names stay relative to the working directory.
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // An unset control socket becomes a null pointer and is skipped. Empty strings stay empty, as
    // a folder put in front would turn "not given" into a path.
    for (std::string* p : {&c.plugin, &c.history, c.control_socket ? &*c.control_socket : nullptr})
        if (p && !p->empty() && (*p)[0] != '/') *p = dir + *p;
    return c;
}

// Faults of reading name the path in their own text and pass straight through; those of the
// content are collected and get the path as prefix.
GwConfig load_config(const std::string& path) {
    const Json::Value doc = read_config_file(path);
    ConfigFaults faults;
    GwConfig c;
    faults.check([&] { c = config_of_file(doc, path); });
    faults.throw_if_any(path + ": ");
    return c;
}

// Falls back to 1 when the mode is absent or has no text form, such as an object. A text that is
// not a number gives 0, because atof does: "x" is mode 0, not 1.
int threshold_mode(const Json::Value& settings) {
    if (!settings.isObject()) return 1;
    const Json::Value& app = member(settings, "appSetting");
    if (!app.isObject()) return 1;
    const Json::Value& mode = member(app, "b_mode");
    if (mode.isNull() || !mode.isConvertibleTo(Json::stringValue)) return 1;
    const double v = std::atof(mode.asString().c_str());
    // NaN and values outside int are handled before the cast, which would be undefined for them.
    // So "nan" gives 0 and "1e10" gives INT_MAX.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    // Drops the fraction: 2.9 is mode 2 and -0.5 is mode 0.
    return static_cast<int>(v);
}

std::vector<std::string> config_warnings(const GwConfig& config) {
    std::vector<std::string> out;
    if (config.interval_ms < 1000)
        out.push_back("\"interval_ms\" " + std::to_string(config.interval_ms) +
                      " is below 1000: the values refresh at most once a second");
    for (const auto& m : config.meters) {
        // Goes through threshold_mode, so the string "2" and the number 2.0 count as mode 2 and
        // give no warning.
        if (!m.signals.empty() && threshold_mode(m.settings) != 2)
            out.push_back("meter " + std::to_string(m.device_id) +
                          ": \"signals\" are not evaluated without \"appSetting\": "
                          "{\"b_mode\": 2}");
    }
    return out;
}

namespace {
// File systems whose files are the kernel's, not stored data. Magic numbers
// are 32 bits; `f_type` is a signed word, 32 bits wide on the gateway.
const uint32_t kPseudoFileSystems[] = {PROC_SUPER_MAGIC,   SYSFS_MAGIC,        DEBUGFS_MAGIC,
                                       DEVPTS_SUPER_MAGIC, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
                                       SECURITYFS_MAGIC,   TRACEFS_MAGIC,      BPF_FS_MAGIC};

bool on_pseudo_file_system(const std::string& path) {
    struct statfs fs {};
    // A path that cannot be examined counts as ordinary; the callers' own tests of the path decide
    // then.
    if (statfs(path.c_str(), &fs) != 0) return false;
    // The cast makes a magic number with its top bit set compare equal even where f_type is a
    // signed 32-bit word and reads as negative.
    return std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems),
                     static_cast<uint32_t>(fs.f_type)) != std::end(kPseudoFileSystems);
}
}  // namespace

void check_history_place(const std::string& path) {
    // An empty path means that no history is kept, so there is no place to check.
    if (path.empty()) return;
    const std::string name = "history " + escaped(path);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        // Files under /proc and the like can claim to be regular, so the file system is asked as
        // well.
        if (!S_ISREG(st.st_mode) || on_pseudo_file_system(path))
            throw ConfigError(name + " is not a regular file");
        if (access(path.c_str(), R_OK | W_OK) != 0)
            throw ConfigError(name + " cannot be read and written");
        return;
    }
    // The file is not there, so its folder is judged instead. "h.db" gives ".", "/h.db" gives "/"
    // and "/data/h.db" gives "/data"; the root needs its own case because cutting at position 0
    // would leave an empty name.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw ConfigError(name + ": its folder " + escaped(folder) + " does not exist");
    // Creating a file needs both write and search permission on the folder.
    if (on_pseudo_file_system(folder) || access(folder.c_str(), W_OK | X_OK) != 0)
        throw ConfigError(name + ": its folder " + escaped(folder) + " cannot be written");
}

// Both checks run even when the first finds faults, so a bad port and a bad history place are told
// together.
void check_usable(const GwConfig& config) {
    ConfigFaults faults;
    faults.check([&] { check_ports(config); });
    faults.check([&] { check_history_place(config.history); });
    faults.throw_if_any();
}

namespace {
struct DeviceFault {
    Device device;
    const char* fault;
};
// Lists the findings that refuse a port; a result not listed here passes check_ports.
constexpr DeviceFault kDeviceFaults[] = {
    {Device::NotCharacter, " is not a character device"},
    {Device::NotTerminal, " is not a serial line (not a terminal)"},
};

// The device of a meter's serial port, or nothing for a network port.
std::optional<Device> device_of(const MeterConfig& m) {
    Endpoint where;
    // parse_endpoint gives the reason as text, and an empty one means the port was understood.
    if (const std::string why = parse_endpoint(m.port, where); !why.empty())
        throw ConfigError("meter " + std::to_string(m.device_id) + ": port " + why);
    if (where.kind != Endpoint::Serial) return std::nullopt;
    return probe_device(where.path);
}
}  // namespace

// A port that is not there yet (an adapter plugged in later) is the line's to
// wait for, and so is one in use or not permitted.
void check_ports(const GwConfig& config) {
    ConfigFaults faults;
    for (const auto& m : config.meters) {
        faults.check([&] {
            // Without a value for a network port, and an empty optional equals none of the listed
            // faults, so such ports pass.
            const std::optional<Device> device = device_of(m);
            for (const DeviceFault& f : kDeviceFaults)
                if (device == f.device)
                    throw ConfigError("meter " + std::to_string(m.device_id) + ": port " + m.port +
                                      f.fault);
        });
    }
    faults.throw_if_any();
}

std::vector<std::string> port_warnings(const GwConfig& config) {
    std::vector<std::string> out;
    for (const auto& m : config.meters) {
        Endpoint where;
        // A port that cannot be parsed is skipped, as check_ports tells it as a fault; network
        // ports have no device that could be missing.
        if (!parse_endpoint(m.port, where).empty() || where.kind != Endpoint::Serial) continue;
        if (device_present(where.path)) continue;
        out.push_back("meter " + std::to_string(m.device_id) + ": port " + m.port +
                      " does not exist (yet): the line waits for it");
    }
    return out;
}

}  // namespace kovrin::gw
