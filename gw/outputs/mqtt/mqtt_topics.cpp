#include "gw/outputs/mqtt/mqtt_topics.h"

#include <cmath>

#include "gw/core/json_line.h"
#include "gw/core/report_values.h"
#include "gw/store/history_store.h"

namespace {
// Discovery ids hold letters, digits, '_' and '-' only.
std::string entity_id(const std::string& s) {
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
    if (digits.empty() || digits.size() > 9 || (digits[0] == '0' && digits.size() > 1) ||
        (negative && digits == "0"))
        return false;
    long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    v = negative ? -v : v;
    if (v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_int(const std::string& s, int& out) { return canonical(s, 0, 999999999, out); }

// The levels of <prefix>/<device>/set/<register>; false for another topic.
bool set_levels(const std::string& prefix, const std::string& topic, std::string& device,
                std::string& reg) {
    if (topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    const std::string rest = topic.substr(prefix.size() + 1);
    const auto a = rest.find('/');
    if (a == std::string::npos || rest.compare(a, 5, "/set/") != 0) return false;
    device = rest.substr(0, a);
    reg = rest.substr(a + 5);
    return reg.find('/') == std::string::npos;
}

std::string device_block(const std::string& node, const std::string& gateway_id, int device_id) {
    JsonLine dev;
    dev.raw("identifiers", "[" + json_quote(node) + "]")
        .str("name", "Meter " + std::to_string(device_id) + " (" + gateway_id + ")")
        .str("manufacturer", "kovrin")
        .str("model", "three-phase power meter");
    return dev.text();
}
}  // namespace

std::string status_topic(const std::string& prefix) { return prefix + "/status"; }

std::string device_topic(const std::string& prefix, int device_id, const std::string& leaf) {
    return prefix + "/" + std::to_string(device_id) + "/" + leaf;
}

bool status_online(const std::string& status_text) {
    const std::string meaning = status_meaning(status_text);
    return meaning == "fresh" || status_text == "value";
}

std::string state_payload(const ReportNumbers& values, std::chrono::system_clock::time_point ts) {
    JsonLine obj;
    const auto& rows = report_value_rows();
    for (size_t i = 0; i < rows.size() && i < values.numbers.size(); ++i)
        if (std::isfinite(values.numbers[i])) obj.real(rows[i].key, values.numbers[i]);
    if (!values.updated.empty()) obj.str("updated", values.updated);
    obj.str("ts", iso_time(ts));
    return obj.text();
}

std::string alarm_payload(const Event& alarm) {
    JsonLine obj;
    obj.boolean("active", alarm.active)
        .str("text", alarm.text)
        .str("value", alarm.value)
        .str("ts", iso_time(alarm.ts));
    return obj.text();
}

std::string record_payload(const StoredRecord& r) {
    JsonLine obj;
    obj.num("seq", r.seq).num("device_id", r.device_id);
    obj.str(
        "stored_at",
        iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(r.stored_ms))));
    obj.str("hex", to_hex(r.bytes.data(), r.bytes.size()));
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
    return set_levels(prefix, topic, device, reg_text) && to_int(device, device_id) &&
           canonical(reg_text, 0, 65535, reg);
}

bool read_set_request(const std::string& prefix, const std::string& topic,
                      const std::string& payload, bool retained, SetRequest& out) {
    std::string device, reg;
    if (!set_levels(prefix, topic, device, reg)) return false;
    out = SetRequest{};
    out.has_value = canonical(payload, -32768, 65535, out.value);
    if (!to_int(device, out.device_id))
        out.refusal = "refused: the device must be a number from 0 to 999999999";
    else if (!canonical(reg, 0, 65535, out.reg))
        out.refusal = "refused: the register must be a number from 0 to 65535";
    else if (!out.has_value)
        out.refusal = "refused: the value must be a 16-bit integer";
    // A retained request would be carried out again at every connect.
    else if (retained)
        out.refusal = "refused: a retained request is not carried out";
    return true;
}

std::string write_result_payload(const SetRequest& request, const std::string& result) {
    if (request.has_value) return write_result_payload(request.value, result);
    JsonLine obj;
    obj.raw("value", "null").str("result", result);
    return obj.text();
}

std::vector<MqttMessage> discovery_messages(const MqttConfig& c, const std::string& gateway_id,
                                            int device_id,
                                            const std::vector<std::string>& signals) {
    const std::string node = "kovrin_" + entity_id(gateway_id) + "_" + std::to_string(device_id);
    const std::string device = device_block(node, gateway_id, device_id);
    const std::string availability = device_topic(c.topic_prefix, device_id, "availability");
    std::vector<MqttMessage> out;
    for (const ReportValueRow& row : report_value_rows()) {
        if (std::string(row.key) == "updated") continue;
        JsonLine cfg;
        cfg.str("name", row.label)
            .str("unique_id", node + "_" + row.key)
            .str("object_id", node + "_" + row.key)
            .str("state_topic", device_topic(c.topic_prefix, device_id, "state"))
            .str("value_template", std::string("{{ value_json.") + row.key + " }}");
        if (row.unit[0]) cfg.str("unit_of_measurement", row.unit);
        if (const char* q = quantity_class(row); q[0]) cfg.str("device_class", q);
        cfg.str("state_class", row.total ? "total_increasing" : "measurement")
            .str("availability_topic", availability)
            .raw("device", device);
        out.push_back(
            {c.discovery_prefix + "/sensor/" + node + "/" + row.key + "/config", cfg.text(), true});
    }
    for (const std::string& signal : signals) {
        const std::string id = entity_id(signal);
        JsonLine cfg;
        cfg.str("name", "Alarm " + signal)
            .str("unique_id", node + "_alarm_" + id)
            .str("object_id", node + "_alarm_" + id)
            .str("state_topic", device_topic(c.topic_prefix, device_id, "alarm/" + signal))
            .str("value_template", "{{ 'ON' if value_json.active else 'OFF' }}")
            .str("device_class", "problem")
            .str("availability_topic", availability)
            .raw("device", device);
        out.push_back({c.discovery_prefix + "/binary_sensor/" + node + "/alarm_" + id + "/config",
                       cfg.text(), true});
    }
    return out;
}
