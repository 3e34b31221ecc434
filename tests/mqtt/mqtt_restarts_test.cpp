// What a restart or a reload of the runner tells a broker: a meter that
// went silent stays offline, its state keeps its record's time, an alarm
// keeps the time it was raised; and the sensors' expiry follows the line's
// round. Against a real Mosquitto broker, retained messages read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "broker.h"
#include "e2e_support.h"
#include "gw/core/plugin/record_fields.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "uplink_site.h"

using namespace kovrin::gw;

namespace {
// The retained payload of each topic as a new subscriber finds it.
std::map<std::string, std::string> retained_now(const Broker& broker, const std::string& file) {
    const Subscriber sub(broker, file, {std::string(kPrefix) + "/#"});
    std::map<std::string, std::string> out;
    for (const auto& r : sub.received())
        if (r.retained) out[r.topic] = r.payload;
    return out;
}

std::vector<unsigned char> bytes_of_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool is_status(const Json::Value& e, int device, const char* state) {
    return e["event"] == "status" && e["device_id"] == device && e["state"] == state;
}

// The newest record a run stored of a meter.
Json::Value newest_history(const Runner& gw, int device) {
    Json::Value out;
    for (const auto& h : gw.named("history"))
        if (h["device_id"] == device) out = h;
    return out;
}

// Meter 1 goes silent and stale; a SIGHUP and then a restart each hand its
// last record back. Its availability never says online again, and its
// state is that record's, of its time. Meter 2 polls on throughout.
TEST(MqttRestarts, ADeadMeterStaysOfflineAcrossAReloadAndARestart) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    const std::string cfg =
        tmp.write("gw.json", site_config(site.meters(), broker, tmp.path("h.db")));
    Subscriber all(broker, tmp.path("all.txt"), {std::string(kPrefix) + "/1/availability"});
    // Each poll that fails ages the meter's values 30 s: stale within a few polls.
    const std::vector<std::string> run{"run", "--config", cfg, "--json", "--test-clock-step", "30"};
    auto gw = std::make_unique<Runner>(run, tmp.path("err.txt"));
    ASSERT_TRUE(gw->wait_for([](const Json::Value& e) { return is_status(e, 1, "fresh"); }, 20000));
    ASSERT_TRUE(stored(*gw, 6, 20000));
    ASSERT_EQ(site.sims[0]->command("silent on"), "ok");
    ASSERT_TRUE(gw->wait_for([](const Json::Value& e) { return is_status(e, 1, "stale"); }, 20000));
    const Json::Value last = newest_history(*gw, 1);
    ASSERT_TRUE(last.isObject());
    const std::string updated = record_update_text(bytes_of_hex(last["hex"].asString()));
    ASSERT_FALSE(updated.empty());
    auto said_offline = [&all] {
        const auto got = all.received();
        return !got.empty() && got.back().payload == "offline";
    };
    for (int i = 0; i < 200 && !said_offline(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(said_offline());
    const size_t offline_at = all.received().size();

    for (const char* how : {"reload", "restart"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "reload") {
            gw->stop(SIGHUP);
        } else {
            gw->stop(SIGTERM);
            ASSERT_EQ(gw->finish(20000), 0);
            gw = std::make_unique<Runner>(run, tmp.path("err.txt"));
        }
        const auto loaded = gw->wait_for(
            [](const Json::Value& e) { return e["event"] == "loaded" && e["device_id"] == 1; },
            20000);
        ASSERT_TRUE(loaded);
        EXPECT_EQ((*loaded)["ts"], last["ts"]) << "as of the stored record";
        ASSERT_TRUE(stored(*gw, 6, 20000)) << "meter 2 polls on";
        const auto retained = retained_now(broker, tmp.path(std::string(how) + ".txt"));
        const std::string p = kPrefix;
        EXPECT_EQ(retained.at(p + "/1/availability"), "offline");
        EXPECT_EQ(retained.at(p + "/2/availability"), "online");
        const Json::Value state = json_of(retained.at(p + "/1/state"));
        EXPECT_EQ(state["ts"], last["ts"]);
        EXPECT_EQ(state["updated"].asString(), updated);
    }
    gw->stop(SIGTERM);
    EXPECT_EQ(gw->finish(20000), 0);
    const auto said = all.received();
    ASSERT_GT(said.size(), offline_at) << "said again at the reload and the restart";
    for (size_t i = offline_at; i < said.size(); ++i) EXPECT_EQ(said[i].payload, "offline") << i;
}

// Raised, then a reload and a restart: neither raises it again, each
// hands it back with its own raise time; the clear after them carries that
// time and its own.
TEST(MqttRestarts, AnAlarmKeepsItsRaiseTimeAcrossAReloadAndARestart) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site(1);
    const std::string cfg =
        tmp.write("gw.json", site_config(site.meters(), broker, tmp.path("h.db")));
    const std::vector<std::string> run{"run", "--config", cfg, "--json"};
    auto gw = std::make_unique<Runner>(run, tmp.path("err.txt"));
    ASSERT_TRUE(stored(*gw, 4, 20000));
    ASSERT_EQ(site.sims[0]->command("set 4096 24550"), "ok");
    const auto raised = gw->wait_for("alarm", "state", "raised", 20000);
    ASSERT_TRUE(raised);
    const Json::Value raised_ts = (*raised)["ts"];
    EXPECT_EQ((*raised)["raised_ts"], raised_ts);
    const std::string topic = std::string(kPrefix) + "/1/alarm/" + kOverVoltage;

    for (const char* how : {"reload", "restart"}) {
        SCOPED_TRACE(how);
        size_t before = gw->named("alarm").size();
        if (std::string(how) == "reload") {
            gw->stop(SIGHUP);
        } else {
            gw->stop(SIGTERM);
            ASSERT_EQ(gw->finish(20000), 0);
            gw = std::make_unique<Runner>(run, tmp.path("err.txt"));
            before = 0;
        }
        ASSERT_TRUE(gw->wait_for(
            [](const Json::Value& e) { return e["event"] == "loaded" && e["device_id"] == 1; },
            20000));
        ASSERT_TRUE(stored(*gw, 10, 20000)) << "live cycles, still over the threshold";
        const auto alarms = gw->named("alarm");
        ASSERT_EQ(alarms.size(), before + 1) << "handed back once, not raised again";
        EXPECT_EQ(alarms.back()["state"], "raised");
        EXPECT_EQ(alarms.back()["reloaded"], true);
        EXPECT_EQ(alarms.back()["ts"], raised_ts);
        const Json::Value retained = json_of(retained_now(broker, tmp.path(how)).at(topic));
        EXPECT_TRUE(retained["active"].asBool());
        EXPECT_EQ(retained["ts"], raised_ts);
    }
    ASSERT_EQ(site.sims[0]->command("set 4096 22000"), "ok");
    const auto cleared = gw->wait_for("alarm", "state", "cleared", 20000);
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)["raised_ts"], raised_ts);
    EXPECT_GT((*cleared)["ts"].asString(), raised_ts.asString());
    ASSERT_TRUE(stored(*gw, 4, 20000));
    const Json::Value retained = json_of(retained_now(broker, tmp.path("cleared.txt")).at(topic));
    EXPECT_FALSE(retained["active"].asBool());
    EXPECT_EQ(retained["ts"], (*cleared)["ts"]) << "the clear's own time";
    EXPECT_EQ(retained["raised_ts"], raised_ts);
    gw->stop(SIGTERM);
    EXPECT_EQ(gw->finish(20000), 0);
}

// The sensors' expiry is announced from the line's estimated round and
// announced again once a measured round outgrows it, never for a shorter.
TEST(MqttRestarts, SensorsExpiryFollowsTheLinesRound) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    const std::string topic = "homeassistant/sensor/kovrin_site_1/ua_v/config";
    Subscriber sub(broker, tmp.path("got.txt"), {topic});
    EventBus bus;
    Json::Value section;
    section["url"] = broker.url();
    MqttOutput uplink(parse_mqtt_config(section, "site"), DiscoverySite{"site", "", 1000}, "",
                      {{1, "", "", {}, 12000}}, "", bus, {});
    bus.add(uplink, uplink.options());
    auto expiries = [&] {
        std::vector<int> out;
        for (const auto& r : sub.received())
            if (r.topic == topic) out.push_back(json_of(r.payload)["expire_after"].asInt());
        return out;
    };
    auto counters = [&](double bus_load) {
        CountersBody c;
        c.bus_load = bus_load;
        bus.publish(Event(1, c));
        bus.flush();
    };
    for (int i = 0; i < 200 && expiries().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(expiries(), std::vector<int>{36}) << "three estimated rounds of 12 s";
    counters(5);   // a round of 5 s: shorter than announced
    counters(20);  // 20 s: outgrows it
    for (int i = 0; i < 200 && expiries().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    counters(19);
    bus.publish(Event(1, ValuesBody{{{1.0}, {}}}));
    bus.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(expiries(), (std::vector<int>{36, 60}));
    bus.finish();
}
}  // namespace
