// Every discovery payload of a site held against Home Assistant's rules
// (ha_rules.h), and the rules shown to catch what they are there for.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/report_values.h"
#include "gw/outputs/mqtt/mqtt_topics.h"
#include "ha_rules.h"

using namespace kovrin::gw;

namespace {
// A text that does not parse raises no failure here: the expectations that read the result are
// what fail, so a payload has to be checked for its members and not just parsed.
Json::Value json_of(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// A site whose gateway id needs cleaning for ids, with its page on and
// every alarm signal configured; meter 7 has a name and a location, meter 8
// neither.
struct Site {
    // The dot in the gateway id is what gets cleaned: device ids come out as kovrin_Plant-3_A,
    // while topics keep kovrin/Plant-3.A. The expected strings in the tests below are spelled from
    // these values, so changing one here means changing them too.
    Site() {
        config.topic_prefix = "kovrin/Plant-3.A";
        site.gateway_id = "Plant-3.A";
        site.page_url = "http://plant-3:8080/";
        site.interval_ms = 1000;
        for (size_t i = 0; i < plugin_tables::kSignalCount; ++i)
            signals.push_back(plugin_tables::kSignals[i].id);
    }
    // Meter 8 is asked for without name and location, so the defaults of discovery_messages() are
    // covered next to the explicit values of meter 7.
    std::vector<MqttMessage> all() const {
        std::vector<MqttMessage> out{gateway_discovery(config, site)};
        for (auto& m : discovery_messages(config, site, 7, signals, "Main incomer", "Cellar"))
            out.push_back(m);
        for (auto& m : discovery_messages(config, site, 8, signals)) out.push_back(m);
        return out;
    }
    MqttConfig config;
    DiscoverySite site;
    std::vector<std::string> signals;
};

TEST(HomeAssistantDiscovery, EveryPayloadKeepsTheDocumentedRules) {
    const Site s;
    const auto messages = s.all();
    // One message for the gateway, then for each of the two meters 43 value entities and one
    // entity per alarm signal. A value entity added to the discovery changes the 43; a new signal
    // is counted by itself.
    ASSERT_EQ(messages.size(), 1 + 2 * (43 + plugin_tables::kSignalCount));
    // The state a meter publishes: every value template reads a member of it.
    ReportNumbers values;
    // Only the member names of the state matter here, so every row gets the same number. Sizing by
    // report_value_rows() keeps the list in step with the table.
    values.numbers.assign(report_value_rows().size(), 1.0);
    values.updated = "2026-12-18 15:14:21";
    const Json::Value state = json_of(state_payload(values, {}));

    // These sets span both meters and the gateway, so an id that repeats between two meters is
    // caught as well as one that repeats within a meter.
    std::set<std::string> unique_ids, entity_ids, devices;
    // A device enters this map only if its payload has a via_device. The gateway's absence from
    // the expected map below therefore proves that it names no parent.
    std::map<std::string, std::string> via;           // device -> the device it connects through
    std::map<std::string, std::string> names, areas;  // device -> its name, its area
    for (const auto& m : messages) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        // Each fault is added as a failure of its own, so one run lists everything wrong with a
        // payload, under the topic given by SCOPED_TRACE.
        for (const auto& f : discovery_faults(m.topic, m.payload)) ADD_FAILURE() << f;
        const Json::Value c = json_of(m.payload);
        EXPECT_TRUE(unique_ids.insert(c["unique_id"].asString()).second) << "unique_id twice";
        EXPECT_TRUE(entity_ids.insert(c["default_entity_id"].asString()).second);
        const std::string device = c["device"]["identifiers"][0].asString();
        devices.insert(device);
        if (c["device"].isMember("via_device")) via[device] = c["device"]["via_device"].asString();
        names[device] = c["device"]["name"].asString();
        if (c["device"].isMember("suggested_area"))
            areas[device] = c["device"]["suggested_area"].asString();
        EXPECT_EQ(c["origin"]["sw_version"].asString(), c["device"]["sw_version"].asString());
        EXPECT_EQ(c["device"]["configuration_url"].asString(), s.site.page_url);

        // Unavailable as soon as the gateway is gone, whatever the meter said.
        std::set<std::string> topics;
        // Being a set, this folds repeated topics together; the size of 2 expected below means two
        // different topics, the gateway's status and one more.
        for (const auto& a : c["availability"]) topics.insert(a["topic"].asString());
        EXPECT_TRUE(topics.count("kovrin/Plant-3.A/status")) << "not bound to the gateway";
        if (device == "kovrin_Plant-3_A") continue;  // the gateway's own entity
        // With "all", Home Assistant wants every topic to say online. Under "any", a meter's
        // retained "online" would keep its entities available after the gateway went away.
        EXPECT_EQ(c["availability_mode"].asString(), "all");
        EXPECT_EQ(topics.size(), 2u);
        const std::string tmpl = c["value_template"].asString();
        // The slashes on both sides matter: "/binary_sensor/" does not contain "/sensor/", so
        // alarms take the other branch.
        if (m.topic.find("/sensor/") != std::string::npos) {
            // The opening "{{ value_json." is 14 characters and the closing " }}" is 3, together
            // the 17 taken off. "{{ value_json.ua_v }}" has 21 characters, so 4 are kept from
            // position 14: ua_v.
            const std::string key = tmpl.substr(14, tmpl.size() - 17);  // {{ value_json.KEY }}
            EXPECT_TRUE(state.isMember(key)) << tmpl;
            // Three intervals of 1000 ms are only 3 s, so the minimum of 30 s applies.
            EXPECT_EQ(c["expire_after"].asInt(), 30);
        } else {
            EXPECT_EQ(tmpl, "{{ 'ON' if value_json.active else 'OFF' }}");
            EXPECT_FALSE(c.isMember("expire_after")) << "alarms are published on change only";
        }
    }
    EXPECT_EQ(devices, (std::set<std::string>{"kovrin_Plant-3_A", "kovrin_Plant-3_A_7",
                                              "kovrin_Plant-3_A_8"}));
    EXPECT_EQ(via,
              (std::map<std::string, std::string>{{"kovrin_Plant-3_A_7", "kovrin_Plant-3_A"},
                                                  {"kovrin_Plant-3_A_8", "kovrin_Plant-3_A"}}));
    // Meter 7 shows the name it was given; meter 8, given none, gets one made of its number and
    // the uncleaned gateway id.
    EXPECT_EQ(names,
              (std::map<std::string, std::string>{{"kovrin_Plant-3_A", "Gateway Plant-3.A"},
                                                  {"kovrin_Plant-3_A_7", "Main incomer"},
                                                  {"kovrin_Plant-3_A_8", "Meter 8 (Plant-3.A)"}}));
    EXPECT_EQ(areas, (std::map<std::string, std::string>{{"kovrin_Plant-3_A_7", "Cellar"}}));
}

// What a meter's entities are, and which a new meter shows.
TEST(HomeAssistantDiscovery, MeterEntitiesByClassUnitAndWhetherShown) {
    const Site s;
    std::map<std::string, Json::Value> by_id;
    for (const auto& m : discovery_messages(s.config, s.site, 7, s.signals)) {
        const Json::Value c = json_of(m.payload);
        // Keyed by what follows the device id and its underscore: kovrin_Plant-3_A_7_ua_v is
        // stored as ua_v.
        by_id[c["unique_id"].asString().substr(std::string("kovrin_Plant-3_A_7_").size())] = c;
    }
    struct Entity {
        const char* id;
        const char* name;
        const char* device_class;  // "": none
        const char* unit;
        const char* state_class;
        bool enabled;
        const char* category;
    };
    const Entity table[] = {
        {"ua_v", "Phase A voltage", "voltage", "V", "measurement", true, ""},
        {"u_avg_v", "Mean phase voltage", "voltage", "V", "measurement", false, ""},
        {"uab_v", "Line voltage AB", "voltage", "V", "measurement", false, ""},
        {"ic_a", "Phase C current", "current", "A", "measurement", true, ""},
        {"in_a", "Neutral current", "current", "A", "measurement", false, ""},
        {"pb_kw", "Phase B active power", "power", "kW", "measurement", false, ""},
        {"p_total_kw", "Total active power", "power", "kW", "measurement", true, ""},
        {"q_total_kvar", "Total reactive power", "reactive_power", "kvar", "measurement", true, ""},
        {"s_total_kva", "Total apparent power", "apparent_power", "kVA", "measurement", false, ""},
        {"pf_total", "Total power factor", "power_factor", "", "measurement", true, ""},
        {"f_hz", "Frequency", "frequency", "Hz", "measurement", true, ""},
        {"angle_b_deg", "Phase B angle", "", "°", "measurement", false, ""},
        {"ep_total_kwh", "Total active energy", "energy", "kWh", "total_increasing", true, ""},
        {"epa_kwh", "Phase A active energy", "energy", "kWh", "total_increasing", false, ""},
        {"eq_total_kvarh", "Total reactive energy", "reactive_energy", "kvarh", "total_increasing",
         true, ""},
        {"pt", "Voltage transformer ratio", "", "", "", true, "diagnostic"},
        {"ct", "Current transformer ratio", "", "", "", true, "diagnostic"},
        {"alarm_110200270010", "Line voltage AB very low", "problem", "", "", true, ""},
        {"alarm_120200220010", "AC input power failure", "problem", "", "", true, ""},
    };
    for (const Entity& e : table) {
        SCOPED_TRACE(e.id);
        // This has to come before the lookup: operator[] on the map would insert a null value for
        // a missing id, and every expectation below would then fail with a misleading message.
        ASSERT_TRUE(by_id.count(e.id));
        const Json::Value& c = by_id[e.id];
        EXPECT_EQ(c["name"].asString(), e.name);
        // A member that is absent reads as null, whose asString() is empty, so an empty string in
        // the table matches an entity without that member.
        EXPECT_EQ(c["device_class"].asString(), e.device_class);
        EXPECT_EQ(c["unit_of_measurement"].asString(), e.unit);
        EXPECT_EQ(c["state_class"].asString(), e.state_class);
        // Home Assistant enables an entity whose payload does not say otherwise, hence the default
        // of true.
        EXPECT_EQ(c.get("enabled_by_default", true).asBool(), e.enabled);
        EXPECT_EQ(c["entity_category"].asString(), e.category);
    }
    // Counts over all entities and not just the table, so a value newly enabled by default is
    // noticed. Alarms are left out by their id prefix, the two transformer ratios by their
    // entity_category.
    size_t shown = 0;
    for (const auto& [id, c] : by_id)
        shown += id.rfind("alarm_", 0) != 0 && c.get("enabled_by_default", true).asBool() &&
                 !c.isMember("entity_category");
    EXPECT_EQ(shown, 12u) << "a dozen measurements shown on a new meter";
    // The id Home Assistant is asked for, and the one older releases take.
    EXPECT_EQ(by_id["ua_v"]["default_entity_id"].asString(), "sensor.kovrin_plant_3_a_7_ua_v");
    EXPECT_EQ(by_id["ua_v"]["object_id"].asString(), "kovrin_Plant-3_A_7_ua_v");
}

// The rules bite: a sound payload with one thing broken is refused for it.
TEST(HomeAssistantDiscovery, RulesRefuseWhatHomeAssistantWouldNot) {
    const Site s;
    const auto messages = discovery_messages(s.config, s.site, 7, s.signals);
    MqttMessage energy;
    for (const auto& m : messages)
        if (m.topic.find("/eq_total_kvarh/") != std::string::npos) energy = m;
    // The unchanged payload must be free of faults, or a fault found below could not be put down
    // to the one change made.
    ASSERT_TRUE(discovery_faults(energy.topic, energy.payload).empty());
    struct Case {
        const char* name;
        const char* key;  // member changed ("device.name": in the device)
        Json::Value value;
        const char* fault;
    };
    Json::Value both;
    both.append(Json::Value());
    both[0]["topic"] = "kovrin/x/status";
    // Each row relies on the rest of the payload staying as it was: the unit is still kvarh when
    // the class becomes energy, object_id remains once default_entity_id is gone, and the
    // availability list is still there when availability_topic joins it.
    const Case cases[] = {
        {"kvarh as energy", "device_class", "energy", "unit 'kvarh' is not one of energy"},
        {"an energy measured", "state_class", "measurement", "state class measurement"},
        {"object_id alone", "default_entity_id", Json::Value(), "object_id is deprecated"},
        {"an upper-case entity id", "default_entity_id", "sensor.Kovrin_7", "no sensor entity id"},
        {"both availabilities", "availability_topic", "kovrin/x/status", "exclude each other"},
        {"a misspelt key", "availabilty_mode", "all", "unknown key availabilty_mode"},
        {"a config category", "entity_category", "config", "only be diagnostic"},
        {"name after the device", "name", "Meter 7 (Plant-3.A) total", "starts with its device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsed afresh for each case, so that changes do not pile up from one row to the next.
        Json::Value p = json_of(energy.payload);
        // A null value in the table means that the member is taken out, not that it is set to
        // null.
        if (c.value.isNull())
            p.removeMember(c.key);
        else
            p[c.key] = c.value;
        // One change may break several rules, so the faults are joined and the expected text may
        // stand anywhere among them.
        const auto faults = discovery_faults(energy.topic, Json::FastWriter().write(p));
        std::string all;
        for (const auto& f : faults) all += f + "; ";
        EXPECT_NE(all.find(c.fault), std::string::npos) << all;
    }
}

TEST(HomeAssistantDiscovery, SensorsExpireAfterThreeIntervalsAndAtLeastThirtySeconds) {
    const struct {
        int interval_ms;
        // Part seconds round up: 10000 ms gives exactly 30, while 10001 ms gives 30.003 and so 31.
        int seconds;
    } cases[] = {{0, 30}, {50, 30}, {1000, 30}, {10000, 30}, {10001, 31}, {60000, 180}};
    for (const auto& c : cases)
        EXPECT_EQ(state_expiry_seconds(c.interval_ms), c.seconds) << c.interval_ms;
}

// 40 meters at 2400 baud take 36.4 s a round: three intervals of 1 s would
// leave every sensor unavailable for part of each round.
TEST(HomeAssistantDiscovery, SensorsExpireAfterThreeRoundsWhenTheRoundIsLonger) {
    const struct {
        int interval_ms, round_ms;
        // The longer of interval and round counts. A round of 36400 ms makes 109.2 s, rounded up
        // to 110; one of 9000 ms makes 27 s, raised to 30; an interval of 60000 ms outlasts its
        // round and gives 180. A round of 0 leaves the interval to decide.
        int seconds;
    } cases[] = {{1000, 36400, 110}, {1000, 9000, 30}, {60000, 36400, 180}, {1000, 0, 30}};
    for (const auto& c : cases)
        EXPECT_EQ(state_expiry_seconds(c.interval_ms, c.round_ms), c.seconds) << c.round_ms;
    Site s;
    // The round time is the last argument, so the empty name and location are spelled out to reach
    // it. This shows that the time arrives in the payloads and not only in state_expiry_seconds().
    for (const auto& m : discovery_messages(s.config, s.site, 7, s.signals, "", "", 36400)) {
        const Json::Value c = json_of(m.payload);
        if (m.topic.find("/sensor/") != std::string::npos) {
            EXPECT_EQ(c["expire_after"], 110);
        }
    }
}

// Availability as Home Assistant decides it, from retained payloads alone.
TEST(HomeAssistantDiscovery, AvailabilityFromRetainedMessages) {
    const Site s;
    // No signals are passed, so no alarms are asked for and the first message can stand for the
    // meter's values.
    const Json::Value sensor = json_of(discovery_messages(s.config, s.site, 7, {}).front().payload);
    const std::string status = "kovrin/Plant-3.A/status";
    const std::string meter = "kovrin/Plant-3.A/7/availability";
    const struct {
        const char* name;
        // Topic to retained payload. A topic missing from the map has never been heard, which
        // counts against availability just as "offline" does.
        std::map<std::string, std::string> retained;
        bool available;
    } cases[] = {
        {"both online", {{status, "online"}, {meter, "online"}}, true},
        {"gateway gone, meter said online", {{status, "offline"}, {meter, "online"}}, false},
        {"meter stale", {{status, "online"}, {meter, "offline"}}, false},
        {"meter never said", {{status, "online"}}, false},
        {"nothing retained", {}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entity_available(sensor, c.retained), c.available) << c.name;
}
}  // namespace
