/*
 * Checks a discovery message against tables of allowed keys, classes and units, and works out from
 * retained messages whether an entity is available. The topic is matched first, because the
 * component found in it selects the keys and classes that the payload is held against. A bad topic
 * or a payload that is no JSON object ends the check at once; later faults are collected, so one
 * call can report several. The availability function takes an already parsed config and reports no
 * faults. Both read optional strings through one helper that turns anything but a string into "".
 */
#include "ha_rules.h"

#include <regex>
#include <set>

namespace {
using Names = std::set<std::string>;

// Sensor device classes the payloads may use: the units each accepts ("":
// none) and its state classes.
struct SensorClass {
    const char* name;
    // An empty string among the units lets the unit be left out; without it a missing unit is a
    // fault.
    Names units;
    Names state_classes;
};
// Class names must stay unique here, because the lookup runs through the whole table and the last
// match would win.
const SensorClass kSensorClasses[] = {
    {"voltage", {"µV", "mV", "V", "kV", "MV"}, {"measurement"}},
    {"current", {"mA", "A"}, {"measurement"}},
    {"power", {"mW", "W", "kW", "MW", "GW", "TW", "BTU/h"}, {"measurement"}},
    {"reactive_power", {"mvar", "var", "kvar"}, {"measurement"}},
    {"apparent_power", {"mVA", "VA", "kVA"}, {"measurement"}},
    {"frequency", {"Hz", "kHz", "MHz", "GHz"}, {"measurement"}},
    {"power_factor", {"", "%"}, {"measurement"}},
    {"energy",
     {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal",
      "Gcal"},
     {"total", "total_increasing"}},
    {"reactive_energy", {"varh", "kvarh"}, {"total", "total_increasing"}},
};
// The state classes allowed to a sensor without a device class. "measurement_angle" is in no row
// of the table above, so it is refused as soon as a known device class is set.
const Names kStateClasses = {"measurement", "measurement_angle", "total", "total_increasing"};
// "power" is also a sensor class with units of its own, so the component has to decide which table
// applies.
const Names kBinaryClasses = {"battery",
                              "battery_charging",
                              "carbon_monoxide",
                              "cold",
                              "connectivity",
                              "door",
                              "garage_door",
                              "gas",
                              "heat",
                              "light",
                              "lock",
                              "moisture",
                              "motion",
                              "moving",
                              "occupancy",
                              "opening",
                              "plug",
                              "power",
                              "presence",
                              "problem",
                              "running",
                              "safety",
                              "smoke",
                              "sound",
                              "tamper",
                              "update",
                              "vibration",
                              "window"};

// The options of each component (abbreviations are not used here).
const Names kCommonKeys = {"availability",
                           "availability_mode",
                           "availability_template",
                           "availability_topic",
                           "default_entity_id",
                           "device",
                           "device_class",
                           "enabled_by_default",
                           "encoding",
                           "entity_category",
                           "entity_picture",
                           "expire_after",
                           "force_update",
                           "icon",
                           "json_attributes_template",
                           "json_attributes_topic",
                           "name",
                           "object_id",
                           "origin",
                           "payload_available",
                           "payload_not_available",
                           "platform",
                           "qos",
                           "state_topic",
                           "unique_id",
                           "value_template"};
// The keys here must cover the components that kTopic accepts: one added to the pattern alone
// would make the at() lookup in discovery_faults throw.
const std::map<std::string, Names> kComponentKeys = {
    {"sensor",
     {"unit_of_measurement", "state_class", "suggested_display_precision", "options",
      "last_reset_value_template"}},
    {"binary_sensor", {"payload_on", "payload_off", "off_delay"}},
};
const Names kDeviceKeys = {"configuration_url", "connections",    "hw_version", "identifiers",
                           "manufacturer",      "model",          "model_id",   "name",
                           "serial_number",     "suggested_area", "sw_version", "via_device"};
const Names kOriginKeys = {"name", "sw_version", "support_url"};
const Names kAvailabilityKeys = {"topic", "payload_available", "payload_not_available",
                                 "value_template"};
const Names kAvailabilityModes = {"all", "any", "latest"};

// <prefix>/<component>/[<node_id>/]<object_id>/config
const std::regex kTopic(
    R"(^[^#+]+/(sensor|binary_sensor)/([a-zA-Z0-9_-]+/)?[a-zA-Z0-9_-]+/config$)");
// An entity id: lower-case words joined by single '_'.
const std::regex kEntityId(R"(^(sensor|binary_sensor)\.[a-z0-9]+(_[a-z0-9]+)*$)");
const std::regex kUrl(R"(^(https?://[^/\s]+(/\S*)?|homeassistant://\S+)$)");

// Keeps asString from throwing on an array or object. Absent, null and wrongly typed values all
// come back as "", so callers use isMember where absence is allowed.
std::string text(const Json::Value& v) { return v.isString() ? v.asString() : ""; }
}  // namespace

// Faults come out in the order of the checks, and one mistake may give two of them.
std::vector<std::string> discovery_faults(const std::string& topic, const std::string& payload) {
    std::vector<std::string> out;
    auto fault = [&out](const std::string& s) { out.push_back(s); };
    std::smatch m;
    // The whole topic must match, and the prefix may contain slashes. For
    // "ha/sensor/kovrin_site_1/ua_v/config" the first group is "sensor".
    if (!std::regex_match(topic, m, kTopic)) {
        fault("topic is not <prefix>/<component>/[<node_id>/]<object_id>/config");
        return out;
    }
    const std::string component = m[1];
    Json::Value parsed;
    // Bound before parsing, but it refers to the same object and so sees the result. A missing key
    // reads as null, which fails the isString() tests below; added keys would upset the later
    // isMember checks.
    const Json::Value& c = parsed;  // const: looking a key up adds none
    // The parse has to come first, since isObject() looks at what it filled in.
    if (!Json::Reader().parse(payload, parsed) || !c.isObject()) {
        fault("payload is not a JSON object");
        return out;
    }
    // Cannot throw: the topic pattern lets through just the two components in the map.
    const Names& own = kComponentKeys.at(component);
    for (const auto& k : c.getMemberNames())
        if (!kCommonKeys.count(k) && !own.count(k)) fault("unknown key " + k);
    if (!c["state_topic"].isString()) fault("state_topic is required");
    if (!c["name"].isString() || c["name"].asString().empty()) fault("name is required");
    // A device and the entity registry need a unique id.
    if (!c["unique_id"].isString()) fault("unique_id is required");
    // The old key is tolerated beside the new one; alone it is a fault.
    if (c.isMember("object_id") && !c.isMember("default_entity_id"))
        fault("object_id is deprecated: default_entity_id must be there");
    if (c.isMember("default_entity_id")) {
        const std::string id = text(c["default_entity_id"]);
        // rfind at position 0 tests for a prefix. "sensor.ua_v" is well formed but still a fault
        // under a binary_sensor topic, and "sensor.ua__v" fails the pattern.
        if (!std::regex_match(id, kEntityId) || id.rfind(component + ".", 0) != 0)
            fault("default_entity_id " + id + " is no " + component + " entity id");
    }
    if (c.isMember("availability") && c.isMember("availability_topic"))
        fault("availability and availability_topic exclude each other");
    if (c.isMember("availability")) {
        const Json::Value& a = c["availability"];
        // An empty list is a fault here, although entity_available would take it as no
        // availability at all and answer true.
        if (!a.isArray() || a.empty()) fault("availability is a list of topics");
        for (const auto& item : a) {
            if (!item.isObject() || !item["topic"].isString())
                fault("availability item has no topic");
            for (const auto& k : item.getMemberNames())
                if (!kAvailabilityKeys.count(k)) fault("unknown availability key " + k);
        }
    }
    if (c.isMember("availability_mode") && !kAvailabilityModes.count(text(c["availability_mode"])))
        fault("availability_mode must be all, any or latest");
    // The type is tested before asInt(), which would throw on an array or object. Zero is refused
    // as well as negative numbers.
    if (c.isMember("expire_after") &&
        (!c["expire_after"].isInt() || c["expire_after"].asInt() <= 0))
        fault("expire_after is a positive number of seconds");
    // Only a JSON boolean will do: 1 and "true" are faults.
    if (c.isMember("enabled_by_default") && !c["enabled_by_default"].isBool())
        fault("enabled_by_default is true or false");
    // Holds for both components, so "config" is refused for a binary sensor too.
    if (c.isMember("entity_category") && text(c["entity_category"]) != "diagnostic")
        fault("a sensor's entity_category can only be diagnostic");

    const std::string cls = text(c["device_class"]);
    if (component == "binary_sensor") {
        // Leaving the class out is fine, but an explicit null counts as a member, reads as "" and
        // is a fault.
        if (c.isMember("device_class") && !kBinaryClasses.count(cls))
            fault("no binary sensor class " + cls);
    } else {
        const std::string unit = text(c["unit_of_measurement"]);
        const std::string state = text(c["state_class"]);
        // Checked against the general list first and against the device class further down.
        // "total" on a voltage passes here and fails there; a misspelt one on a known class is
        // reported twice.
        if (c.isMember("state_class") && !kStateClasses.count(state))
            fault("no state class " + state);
        if (c.isMember("device_class")) {
            const SensorClass* known = nullptr;
            for (const auto& s : kSensorClasses)
                if (cls == s.name) known = &s;
            if (!known) {
                fault("no sensor class " + cls);
            } else {
                // Tested even when the unit is absent: a voltage without one is a fault, while a
                // power_factor without one passes.
                if (!known->units.count(unit)) fault("unit '" + unit + "' is not one of " + cls);
                // The state class stays optional; it is compared with the row only when given.
                if (c.isMember("state_class") && !known->state_classes.count(state))
                    fault("state class " + state + " is not one of " + cls);
            }
        }
    }

    if (c.isMember("device")) {
        const Json::Value& d = c["device"];
        for (const auto& k : d.getMemberNames())
            if (!kDeviceKeys.count(k)) fault("unknown device key " + k);
        // Either list is enough to tie the entity to a device.
        if (!d["identifiers"].isArray() && !d["connections"].isArray())
            fault("a device needs identifiers or connections");
        if (!d["name"].isString()) fault("a device needs a name");
        if (d.isMember("configuration_url") &&
            !std::regex_match(text(d["configuration_url"]), kUrl))
            fault("configuration_url is no URL");
        // Home Assistant strips it and warns.
        const std::string device_name = text(d["name"]);
        // The empty name is excluded because every string starts with "", which would fault every
        // entity. With the device "Meter 1", "Meter 1 voltage" is a fault and "Voltage" is not.
        if (!device_name.empty() && text(c["name"]).rfind(device_name, 0) == 0)
            fault("the entity's name starts with its device's name");
    }
    if (c.isMember("origin")) {
        const Json::Value& o = c["origin"];
        for (const auto& k : o.getMemberNames())
            if (!kOriginKeys.count(k)) fault("unknown origin key " + k);
        if (!o["name"].isString()) fault("an origin needs a name");
        if (o.isMember("support_url") && !std::regex_match(text(o["support_url"]), kUrl))
            fault("support_url is no URL");
    }
    return out;
}

// Compares the retained payloads as they stand; a value_template is not applied.
bool entity_available(const Json::Value& c, const std::map<std::string, std::string>& retained) {
    // The entity's own payload_available is the fallback for list items that name none.
    const std::string on_default =
        c.isMember("payload_available") ? text(c["payload_available"]) : "online";
    std::vector<std::pair<std::string, std::string>> topics;  // topic, its "available" payload
    // A list takes precedence, and availability_topic is then not looked at.
    if (c["availability"].isArray()) {
        for (const auto& item : c["availability"])
            topics.emplace_back(text(item["topic"]), item.isMember("payload_available")
                                                         ? text(item["payload_available"])
                                                         : on_default);
    } else if (c.isMember("availability_topic")) {
        topics.emplace_back(text(c["availability_topic"]), on_default);
    }
    // Has to come before the modes: with no topics "any" and "latest" would give false.
    if (topics.empty()) return true;
    // A mode that is neither "all" nor "any" ends in the last return, so two topics without a mode
    // give false even when both say "online".
    const std::string mode =
        c.isMember("availability_mode") ? text(c["availability_mode"]) : "latest";
    size_t up = 0;
    for (const auto& [topic, on] : topics) {
        // A topic without a retained message adds nothing. With the gateway's status "offline" and
        // a meter's availability "online", up is 1 of 2: "all" gives false, "any" gives true.
        auto it = retained.find(topic);
        up += it != retained.end() && it->second == on;
    }
    if (mode == "all") return up == topics.size();
    if (mode == "any") return up > 0;
    // "latest" follows the newest message of any topic: only one topic is decidable.
    return topics.size() == 1 && up == 1;
}
