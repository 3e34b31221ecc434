/*
 * Builds the uplink's topic strings and JSON payloads, and takes incoming write requests apart. It
 * keeps no state: functions work from their arguments and the shared table of report values, and
 * discovery hands back finished messages for the caller to publish. An incoming topic is first
 * split into its device and register text and only then checked as numbers, so a malformed request
 * can still be answered with a refusal. Discovery puts one node id, device block and availability
 * list into all entities of a meter, and its templates read the same keys that the state and alarm
 * payloads write.
 */
#include "gw/outputs/mqtt/mqtt_topics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>

#include "gw/core/events/json_line.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/report_values.h"
#include "kovrin_version.h"

namespace kovrin::gw {

namespace {
// Discovery ids hold letters, digits, '_' and '-' only.
std::string entity_id(const std::string& s) {
    // Works byte by byte and keeps the length: a two-byte UTF-8 letter becomes two '_' in the
    // default C locale.
    std::string out;
    for (char c : s)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    return out;
}

// A canonical decimal: digits without a leading zero (but "0"), with a
// '-' only before a number other than 0; false beyond `lo`..`hi`.
bool canonical(const std::string& s, long lo, long hi, int& out) {
    const bool negative = !s.empty() && s[0] == '-';
    const std::string digits = negative ? s.substr(1) : s;
    // At most nine digits, so the sum below cannot overflow even a 32-bit long. An empty text, a
    // lone "-", "007" and "-0" all end here; a "+5" fails at its sign in the loop.
    if (digits.empty() || digits.size() > 9 || (digits[0] == '0' && digits.size() > 1) ||
        (negative && digits == "0"))
        return false;
    long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    v = negative ? -v : v;
    // `out` is written only on success, so a caller's default stays in place after a refusal.
    if (v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_int(const std::string& s, int& out) { return canonical(s, 0, 999999999, out); }

// The levels of <prefix>/<device>/set/<register>; false for another topic.
bool set_levels(const std::string& prefix, const std::string& topic, std::string& device,
                std::string& reg) {
    // The '/' is part of the comparison, so the prefix "gw" does not match "gw1/7/set/40". A topic
    // shorter than the prefix compares unequal, which keeps the substr below in range.
    if (topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    const std::string rest = topic.substr(prefix.size() + 1);
    const auto a = rest.find('/');
    // With the prefix "kv", "kv/7/set/40" leaves "7/set/40": the first '/' is at 1, the device is
    // "7" and the register "40". Either may come out empty; the number checks of the callers
    // refuse that.
    if (a == std::string::npos || rest.compare(a, 5, "/set/") != 0) return false;
    device = rest.substr(0, a);
    reg = rest.substr(a + 5);
    // A further level means another topic, above all the ".../result" one, which must not be read
    // as a request. Both outputs are already filled by then, so they mean something only when this
    // returns true.
    return reg.find('/') == std::string::npos;
}

// An entity id's object part: lower-case letters, digits and single '_'
// between words.
std::string slug(const std::string& s) {
    // A run of other characters gives a single '_', and none is put at the start: "Kovrin_GW--1_"
    // becomes "kovrin_gw_1".
    std::string out;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The bound on `u` keeps bytes of multi-byte characters out even where the locale counts
        // them as letters.
        if (std::isalnum(u) && u < 0x80)
            out += static_cast<char>(std::tolower(u));
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

std::string capitalized(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// The root of all discovery ids: a meter's node is this plus '_' and its device id. A change here
// makes Home Assistant see new devices and entities instead of the known ones.
std::string gateway_node(const DiscoverySite& site) {
    return "kovrin_" + entity_id(site.gateway_id);
}

std::string origin_block(const DiscoverySite& site) {
    JsonLine o;
    o.str("name", "kovrin-gw").str("sw_version", KOVRIN_VERSION);
    if (!site.page_url.empty()) o.str("support_url", site.page_url);
    return o.text();
}

// The block is repeated in each config of a meter; Home Assistant joins the entities into one
// device by the shared identifier.
std::string device_block(const std::string& node, const DiscoverySite& site, int device_id,
                         const std::string& name, const std::string& location) {
    JsonLine dev;
    dev.raw("identifiers", "[" + json_quote(node) + "]")
        .str("name", name.empty()
                         ? "Meter " + std::to_string(device_id) + " (" + site.gateway_id + ")"
                         : name);
    if (!location.empty()) dev.str("suggested_area", location);
    dev.str("manufacturer", "kovrin")
        .str("model", "three-phase power meter")
        .str("sw_version", KOVRIN_VERSION);
    if (!site.page_url.empty()) dev.str("configuration_url", site.page_url);
    // Must equal the identifier that gateway_discovery gives the gateway's own device, or the
    // meter is not linked to it.
    dev.str("via_device", gateway_node(site));
    return dev.text();
}

// Available only while the gateway is connected and the meter fresh.
std::string availability(const MqttConfig& c, int device_id) {
    // Names no payloads, so Home Assistant's defaults "online" and "offline" apply. That both
    // topics have to say online comes from the availability_mode "all" set beside this list in the
    // configs.
    return "[{\"topic\":" + json_quote(status_topic(c.topic_prefix)) +
           "},{\"topic\":" + json_quote(device_topic(c.topic_prefix, device_id, "availability")) +
           "}]";
}

// What a new meter shows: the phases' voltages and currents, the totals of
// power and energy, the power factor and the frequency.
const char* const kShown[] = {"ua_v",     "ub_v", "uc_v",         "ia_a",
                              "ib_a",     "ic_a", "p_total_kw",   "q_total_kvar",
                              "pf_total", "f_hz", "ep_total_kwh", "eq_total_kvarh"};
// Settings of the meter rather than measurements.
const char* const kDiagnostic[] = {"pt", "ct"};

bool listed(const char* const* begin, const char* const* end, const std::string& key) {
    // Compares contents, not pointers, because `key` is a std::string.
    return std::find(begin, end, key) != end;
}

// The others are there, disabled until enabled in Home Assistant.
bool shown_by_default(const std::string& key) {
    return listed(std::begin(kShown), std::end(kShown), key) ||
           listed(std::begin(kDiagnostic), std::end(kDiagnostic), key);
}
}  // namespace

std::string status_topic(const std::string& prefix) { return prefix + "/status"; }

std::string device_topic(const std::string& prefix, int device_id, const std::string& leaf) {
    return prefix + "/" + std::to_string(device_id) + "/" + leaf;
}

bool meter_online(const StatusBody& status) { return status.state == "fresh"; }

std::string state_payload(const ReportNumbers& values, std::chrono::system_clock::time_point ts) {
    JsonLine obj;
    const auto& rows = report_value_rows();
    // Numbers belong to rows by position, so both must keep the same order; the shorter one ends
    // the loop. JSON has no NaN or infinity, so such a value is left out with its key.
    for (size_t i = 0; i < rows.size() && i < values.numbers.size(); ++i)
        if (std::isfinite(values.numbers[i])) obj.real(rows[i].key, values.numbers[i]);
    if (!values.updated.empty()) obj.str("updated", values.updated);
    obj.str("ts", iso_time(ts));
    return obj.text();
}

std::string alarm_payload(const AlarmBody& alarm, std::chrono::system_clock::time_point ts) {
    JsonLine obj;
    obj.boolean("active", alarm.raised)
        .str("text", alarm.text)
        .str("value", alarm.value)
        .str("ts", iso_time(ts));
    // A time of zero stands for no known raise time, and the key is then left out.
    if (alarm.raised_at.time_since_epoch().count() != 0)
        obj.str("raised_ts", iso_time(alarm.raised_at));
    return obj.text();
}

std::string write_result_payload(int value, const std::string& result) {
    JsonLine obj;
    obj.num("value", value).str("result", result);
    return obj.text();
}

bool parse_set_topic(const std::string& prefix, const std::string& topic, int& device_id,
                     int& reg) {
    std::string device, reg_text;
    // The device is stored before the register is checked, so after a false `device_id` may
    // already hold the new number.
    return set_levels(prefix, topic, device, reg_text) && to_int(device, device_id) &&
           canonical(reg_text, 0, 65535, reg);
}

bool read_set_request(const std::string& prefix, const std::string& topic,
                      const std::string& payload, bool retained, SetRequest& out) {
    std::string device, reg;
    if (!set_levels(prefix, topic, device, reg)) return false;
    // Clears what an earlier message left, since the parsers below leave their target alone when
    // they fail.
    out = SetRequest{};
    // Read ahead of the other checks, so that the result can repeat the value even when the device
    // or register is refused. The range takes in both signed and unsigned 16-bit values.
    out.has_value = canonical(payload, -32768, 65535, out.value);
    // The first check that fails gives the refusal, and fields not reached keep their 0. With all
    // passed, `refusal` stays empty, which means carry it out.
    if (!to_int(device, out.device_id))
        out.refusal = "refused: the device must be a number from 0 to 999999999";
    else if (!canonical(reg, 0, 65535, out.reg))
        out.refusal = "refused: the register must be a number from 0 to 65535";
    else if (!out.has_value)
        out.refusal = "refused: the value must be a 16-bit integer";
    // A retained request would be carried out again at every connect.
    else if (retained)
        out.refusal = "refused: a retained request is not carried out";
    // True also for a refused request: the caller has to look at `refusal` before it writes
    // anything.
    return true;
}

std::string write_result_payload(const SetRequest& request, const std::string& result) {
    // A payload that was no valid number is answered with null rather than with the 0 left in
    // `value`.
    if (request.has_value) return write_result_payload(request.value, result);
    JsonLine obj;
    obj.raw("value", "null").str("result", result);
    return obj.text();
}

int state_expiry_seconds(int interval_ms, int round_ms) {
    // Widened before the multiplication, as three times a large int would overflow. The 999 rounds
    // up to whole seconds: 10001 ms gives 30003, then 31002 / 1000 = 31. The 0 keeps negative
    // inputs out.
    const long long three = (3LL * std::max({interval_ms, round_ms, 0}) + 999) / 1000;
    return static_cast<int>(std::max(30LL, three));
}

MqttMessage gateway_discovery(const MqttConfig& c, const DiscoverySite& site) {
    const std::string node = gateway_node(site);
    JsonLine dev;
    dev.raw("identifiers", "[" + json_quote(node) + "]")
        .str("name", "Gateway " + site.gateway_id)
        .str("manufacturer", "kovrin")
        .str("model", "kovrin-gw")
        .str("sw_version", KOVRIN_VERSION);
    if (!site.page_url.empty()) dev.str("configuration_url", site.page_url);
    const std::string status = status_topic(c.topic_prefix);
    JsonLine cfg;
    cfg.str("name", "MQTT connection")
        .str("unique_id", node + "_status")
        .str("default_entity_id", "binary_sensor." + slug(node + "_status"))
        .str("object_id", node + "_status")
        .str("state_topic", status)
        .str("payload_on", "online")
        .str("payload_off", "offline")
        .str("device_class", "connectivity")
        .str("entity_category", "diagnostic")
        .raw("availability", "[{\"topic\":" + json_quote(status) + "}]")
        .raw("device", dev.text())
        .raw("origin", origin_block(site));
    // Retained, so that Home Assistant also gets the config when it subscribes later.
    return {c.discovery_prefix + "/binary_sensor/" + node + "/status/config", cfg.text(), true};
}

std::vector<MqttMessage> discovery_messages(const MqttConfig& c, const DiscoverySite& site,
                                            int device_id, const std::vector<std::string>& signals,
                                            const std::string& name, const std::string& location,
                                            int round_ms) {
    // The parts common to all entities are built once here and embedded below as ready JSON.
    const std::string node = gateway_node(site) + "_" + std::to_string(device_id);
    const std::string device = device_block(node, site, device_id, name, location);
    const std::string origin = origin_block(site);
    const std::string available = availability(c, device_id);
    std::vector<MqttMessage> out;
    for (const ReportValueRow& row : report_value_rows()) {
        const std::string key = row.key;
        // The state carries this one as text, not as a number, so it gets no sensor.
        if (key == "updated") continue;
        const bool diagnostic = listed(std::begin(kDiagnostic), std::end(kDiagnostic), key);
        JsonLine cfg;
        cfg.str("name", capitalized(row.label))
            .str("unique_id", node + "_" + key)
            .str("default_entity_id", "sensor." + slug(node + "_" + key))
            .str("object_id", node + "_" + key)
            .str("state_topic", device_topic(c.topic_prefix, device_id, "state"))
            .str("value_template", "{{ value_json." + key + " }}");
        // An empty unit or class is left out of the config instead of being sent as an empty
        // string.
        if (row.unit[0]) cfg.str("unit_of_measurement", row.unit);
        if (const char* q = quantity_class(row); q[0]) cfg.str("device_class", q);
        // The ratios are settings: no statistics are kept of them.
        if (diagnostic)
            cfg.str("entity_category", "diagnostic");
        else
            cfg.str("state_class", row.total ? "total_increasing" : "measurement");
        // Sent only when false, because Home Assistant enables an entity by default.
        if (!shown_by_default(key)) cfg.boolean("enabled_by_default", false);
        // Each new state restarts this time; it covers a meter whose values stop while both
        // availability topics still say online.
        cfg.num("expire_after", state_expiry_seconds(site.interval_ms, round_ms))
            .raw("availability", available)
            .str("availability_mode", "all")
            .raw("device", device)
            .raw("origin", origin);
        out.push_back(
            {c.discovery_prefix + "/sensor/" + node + "/" + key + "/config", cfg.text(), true});
    }
    for (const std::string& signal : signals) {
        // The cleaned id goes into the ids and the config topic, while the state topic keeps the
        // signal's own name and so must match the topic its alarms are published on.
        const std::string id = entity_id(signal);
        // Null for a signal without a label; the name then falls back to the signal itself.
        const char* label = plugin_tables::signal_label(signal.c_str());
        JsonLine cfg;
        // An alarm's state comes on its changes only: it has no expiry.
        cfg.str("name", label ? capitalized(label) : "Alarm " + signal)
            .str("unique_id", node + "_alarm_" + id)
            .str("default_entity_id", "binary_sensor." + slug(node + "_alarm_" + id))
            .str("object_id", node + "_alarm_" + id)
            .str("state_topic", device_topic(c.topic_prefix, device_id, "alarm/" + signal))
            .str("value_template", "{{ 'ON' if value_json.active else 'OFF' }}")
            .str("device_class", "problem")
            .raw("availability", available)
            .str("availability_mode", "all")
            .raw("device", device)
            .raw("origin", origin);
        out.push_back({c.discovery_prefix + "/binary_sensor/" + node + "/alarm_" + id + "/config",
                       cfg.text(), true});
    }
    return out;
}

}  // namespace kovrin::gw
