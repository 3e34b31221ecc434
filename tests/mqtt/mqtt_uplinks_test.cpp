// Several uplinks of one runner: each with its own broker, connection,
// delivery marks and counters, and each carrying the topics it is told to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "broker.h"
#include "gw/outputs/mqtt/mqtt_delivery.h"
#include "gw/store/history_store.h"
#include "uplink_site.h"

using namespace kovrin::gw;

namespace {
bool uplink_state(const Json::Value& e, const std::string& uplink, const std::string& state) {
    return mqtt_state(e, state) && e["uplink"].asString() == uplink;
}

// Waits until every uplink named has said `state`, reading the runner's events.
bool all_said(Runner& gw, const std::set<std::string>& uplinks, const std::string& state) {
    auto said = [&] {
        std::set<std::string> seen;
        for (const auto& e : gw.named("mqtt"))
            if (mqtt_state(e, state)) seen.insert(e["uplink"].asString());
        return std::includes(seen.begin(), seen.end(), uplinks.begin(), uplinks.end());
    };
    return said() || gw.wait_for([&](const Json::Value&) { return said(); }, 30000).has_value();
}

Json::Value uplink(const std::string& name, const Broker& broker, const std::string& prefix) {
    Json::Value u;
    u["name"] = name;
    u["url"] = broker.url();
    u["topic_prefix"] = prefix;
    u["discovery"] = false;
    return u;
}

Json::Value topics(const std::vector<std::string>& names) {
    Json::Value list(Json::arrayValue);
    for (const auto& n : names) list.append(n);
    return list;
}

std::string config_with(const Site& site, const std::string& db, const Json::Value& uplinks) {
    Json::Value doc = json_of(config_json(site.meters(), db, 50));
    doc["gateway_id"] = "site";
    doc["history_commit_ms"] = 100;
    doc["mqtt"] = uplinks;
    return Json::FastWriter().write(doc);
}

// Whether the subscriber has every record of each meter up to `newest`.
bool has_all(const Subscriber& sub, const std::map<int, int64_t>& newest) {
    const auto arrived = record_seqs(sub.received());
    for (const auto& [d, n] : newest) {
        auto it = arrived.find(d);
        const std::set<int64_t> seen =
            it == arrived.end() ? std::set<int64_t>()
                                : std::set<int64_t>(it->second.begin(), it->second.end());
        for (int64_t s = 1; s <= n; ++s)
            if (!seen.count(s)) return false;
    }
    return true;
}

std::string dir_of(const TempDir& tmp, const std::string& name) {
    const std::string d = tmp.path(name);
    mkdir(d.c_str(), 0700);
    return d;
}
}  // namespace

// Two uplinks to two brokers, the central one stopped for a minute: the LAN
// one keeps receiving every record as it is stored (at every check during
// the outage its subscriber has every row stored before it), the central
// one catches up once its broker is back; each gets every record in order,
// the LAN one each exactly once and the central one each once but for what
// was in flight as its link went.
TEST(MqttUplinksThreads, OneUplinkAwayNeverHoldsTheOtherBack) {
    REQUIRE_BROKER();
    const auto outage = std::chrono::seconds(60);
    TempDir tmp;
    // The centre's subscriber comes back after the outage too: while it is
    // away the broker keeps the catch-up for it, not only the first 1000.
    Broker lan(dir_of(tmp, "lan")), central(dir_of(tmp, "central"), "max_queued_messages 0\n");
    Site site;
    const std::string records = std::string(kPrefix) + "/+/record";
    Subscriber lan_sub(lan, tmp.path("lan.txt"), {records});
    Subscriber central_sub(central, tmp.path("central.txt"), {records}, "kovrin-test-centre");
    const std::string db = tmp.path("h.db");
    Json::Value uplinks;
    uplinks.append(uplink("lan", lan, kPrefix));
    uplinks.append(uplink("central", central, kPrefix));
    uplinks[1]["publish"] = topics({"records", "alarms", "availability", "status"});
    Runner gw({"run", "--config", tmp.write("gw.json", config_with(site, db, uplinks)), "--json"});
    ASSERT_TRUE(all_said(gw, {"lan", "central"}, "connected"));
    ASSERT_TRUE(stored(gw, 10, 20000));
    central.stop();
    const auto back = std::chrono::steady_clock::now() + outage;
    ASSERT_TRUE(gw.wait_for(
        [](const Json::Value& e) { return uplink_state(e, "central", "dropped"); }, 20000));
    int checks = 0;
    while (std::chrono::steady_clock::now() < back) {
        ASSERT_TRUE(stored(gw, 20, 30000)) << "polling stopped with the central broker";
        std::map<int, int64_t> newest;
        {
            HistoryStore h(db, true);
            for (int d : {1, 2}) newest[d] = h.newest_seq(d);
        }
        bool lan_has_all = has_all(lan_sub, newest);
        for (int i = 0; i < 100 && !lan_has_all; ++i) {
            stored(gw, 1, 100);  // keeps reading the runner's events
            lan_has_all = has_all(lan_sub, newest);
        }
        ASSERT_TRUE(lan_has_all) << "the LAN uplink waited for the central one, check " << checks;
        ++checks;
        for (int i = 0; i < 50 && std::chrono::steady_clock::now() < back; ++i) stored(gw, 1, 100);
    }
    EXPECT_GE(checks, 5);
    ASSERT_TRUE(central.start());
    ASSERT_TRUE(gw.wait_for(
        [](const Json::Value& e) { return uplink_state(e, "central", "caught_up"); }, 60000))
        << Json::FastWriter().write(gw.named("mqtt").back());
    ASSERT_TRUE(stored(gw, 10, 20000));
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);

    std::map<std::string, Json::Value> last;  // each uplink's "stopped" event
    for (const auto& e : gw.named("mqtt")) last[e["uplink"].asString()] = e;
    HistoryStore h(db, true);
    const uint64_t rows = static_cast<uint64_t>(h.newest_seq(1) + h.newest_seq(2));
    for (const char* u : {"lan", "central"}) {
        SCOPED_TRACE(u);
        EXPECT_EQ(last[u]["state"].asString(), "stopped");
        EXPECT_EQ(last[u]["backlog"].asUInt64(), 0u);
        EXPECT_GE(last[u]["delivered"].asUInt64(), rows);
    }
    EXPECT_EQ(last["lan"]["drops"].asUInt64(), 0u);
    EXPECT_EQ(last["central"]["drops"].asUInt64(), 1u);
    EXPECT_EQ(last["lan"]["published"].asUInt64(), rows) << "none sent twice";
    // Sent again: at most what was unacknowledged as the link went, never
    // the outage's records (about 2,400).
    EXPECT_LE(last["central"]["published"].asUInt64(), rows + MqttDelivery::kWindow);
    expect_every_row_in_order(db, lan_sub, {1, 2});
    expect_every_row_in_order(db, central_sub, {1, 2});
    for (const auto& [d, seqs] : record_seqs(lan_sub.received()))
        EXPECT_EQ(static_cast<int64_t>(seqs.size()), h.newest_seq(d)) << "meter " << d;
}

// Each uplink carries the topics its "publish" lists and no other: status,
// availability, state, alarms, records, discovery configs and write results.
TEST(MqttUplinks, PublishLeavesOutEveryTopicItDoesNotList) {
    REQUIRE_BROKER();
    struct Case {
        const char* name;
        std::vector<std::string> publish;  // empty: no "publish", everything
    };
    const std::vector<std::string> all = {"records", "state",     "alarms", "availability",
                                          "status",  "discovery", "writes"};
    const Case cases[] = {
        {"all", {}},
        {"central", {"records", "alarms", "availability", "status"}},
        {"state", {"state"}},
        {"writes", {"writes", "availability"}},
        {"home", {"state", "availability", "status", "discovery"}},
    };
    TempDir tmp;
    Broker broker(dir_of(tmp, "broker"));
    Site site(1);
    Subscriber sub(broker, tmp.path("sub.txt"), {"#"});
    Json::Value uplinks;
    for (const Case& c : cases) {
        Json::Value u = uplink(c.name, broker, std::string("p/") + c.name);
        u["discovery"] = true;
        u["discovery_prefix"] = std::string("ha_") + c.name;
        if (!c.publish.empty()) u["publish"] = topics(c.publish);
        uplinks.append(u);
    }
    Runner gw({"run", "--config",
               tmp.write("gw.json", config_with(site, tmp.path("h.db"), uplinks)), "--json"});
    std::set<std::string> names;
    for (const Case& c : cases) names.insert(c.name);
    ASSERT_TRUE(all_said(gw, names, "connected"));
    ASSERT_TRUE(stored(gw, 6, 20000));
    for (const Case& c : cases) {
        const std::string pub = "exec mosquitto_pub -h 127.0.0.1 -p " +
                                std::to_string(broker.port()) + " -q 1 -t p/" + c.name +
                                "/1/set/4096 -m 22100";
        ChildProcess({"/bin/sh", "-c", pub}).wait(5000);
    }
    // The uplinks that carry writes answer; the others never subscribed.
    auto answered = [&] {
        size_t n = 0;
        for (const auto& r : sub.received()) n += r.topic.find("/result") != std::string::npos;
        return n >= 2;
    };
    for (int i = 0; i < 200 && !answered(); ++i) stored(gw, 1, 100);
    ASSERT_TRUE(stored(gw, 4, 20000));
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);

    // The topic each message belongs to, by case.
    std::map<std::string, std::set<std::string>> carried;
    for (const auto& r : sub.received()) {
        for (const Case& c : cases) {
            const std::string prefix = std::string("p/") + c.name + "/";
            const std::string discovery = std::string("ha_") + c.name + "/";
            const std::string& t = r.topic;
            if (t.rfind(discovery, 0) == 0) carried[c.name].insert("discovery");
            if (t.rfind(prefix, 0) != 0) continue;
            const std::string rest = t.substr(prefix.size());
            if (rest == "status")
                carried[c.name].insert("status");
            else if (rest == "1/availability")
                carried[c.name].insert("availability");
            else if (rest == "1/state")
                carried[c.name].insert("state");
            else if (rest == "1/record")
                carried[c.name].insert("records");
            else if (rest.rfind("1/alarm/", 0) == 0)
                carried[c.name].insert("alarms");
            else if (rest == "1/set/4096/result")
                carried[c.name].insert("writes");
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string>& listed = c.publish.empty() ? all : c.publish;
        EXPECT_EQ(carried[c.name], std::set<std::string>(listed.begin(), listed.end()));
    }
}

// A thinned uplink sends a meter's state at once, then at most once per
// interval: the newest when the interval ends, and at the end of the run.
// The records all go, on every uplink. (The plug-in's values refresh once a
// second, so a report comes about every second.)
TEST(MqttUplinks, StateIntervalThinsStatesWhileEveryRecordGoes) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(dir_of(tmp, "broker"));
    Site site(1);
    Subscriber sub(broker, tmp.path("sub.txt"), {"p/#"});
    const std::string db = tmp.path("h.db");
    Json::Value uplinks;
    uplinks.append(uplink("every", broker, "p/every"));
    uplinks.append(uplink("hourly", broker, "p/hourly"));  // longer than the test
    uplinks[1]["state_interval_ms"] = 3600000;
    uplinks.append(uplink("two_s", broker, "p/two_s"));
    uplinks[2]["state_interval_ms"] = 2000;
    Runner gw({"run", "--config", tmp.write("gw.json", config_with(site, db, uplinks)), "--json"});
    ASSERT_TRUE(all_said(gw, {"every", "hourly", "two_s"}, "connected"));
    auto states = [&sub](const std::string& uplink) {
        std::vector<std::string> out;
        for (const auto& r : sub.received())
            if (r.topic == "p/" + uplink + "/1/state") out.push_back(r.payload);
        return out;
    };
    // A report every second: the two-second uplink has sent its first state
    // and one that waited out its interval before the run ends.
    for (int i = 0; i < 300 && (states("every").size() < 5 || states("two_s").size() < 2); ++i)
        stored(gw, 1, 100);  // keeps reading the runner's events
    const size_t every_before = states("every").size();
    EXPECT_GE(every_before, 5u);
    EXPECT_GE(states("two_s").size(), 2u);
    EXPECT_LT(states("two_s").size(), every_before);
    EXPECT_EQ(states("hourly").size(), 1u) << "sent again within its interval";
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);

    const auto every = states("every"), hourly = states("hourly");
    ASSERT_FALSE(every.empty());
    ASSERT_EQ(hourly.size(), 2u) << "the first, and the newest at the end";
    EXPECT_EQ(hourly.back(), every.back()) << "the newest state was not sent";
    EXPECT_EQ(states("two_s").back(), every.back());
    HistoryStore h(db, true);
    const auto arrived = record_seqs(sub.received());
    EXPECT_EQ(arrived.at(1).size(), 3 * static_cast<size_t>(h.newest_seq(1)))
        << "every record on every uplink";
}
