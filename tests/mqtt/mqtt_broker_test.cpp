// The runner publishing a simulated site to a real Mosquitto broker, read
// back with mosquitto_sub. Skipped where no broker is installed; the broker
// and its clients are programs of the build machine, so a cross-built run
// uses them too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "broker.h"
#include "e2e_support.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/outputs/mqtt/mqtt_delivery.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "gw/store/record_payload.h"
#include "ha_rules.h"
#include "uplink_site.h"

using namespace kovrin::gw;

namespace {
// Records stored while the broker is away, in each of the kill test's two
// outages.
constexpr uint64_t kDuringOutage = 120;
// The runner sends a record again only when it was in flight as a link went
// (taken by the broker, its acknowledgement lost): a few batches at the most,
// more on a loaded machine. Marks that were forgotten would send an outage's
// worth again, or everything. (A subscriber may see more: a broker that was
// stopped hands a persistent session what it still held for it, delivered
// or not.)
constexpr uint64_t kRepeats = kDuringOutage / 3;

// Tests run side by side: while a test's broker is away its port must not
// go to another test's listener, or the runner would reconnect to that one.
TEST(TestBroker, KeepsItsPortWhileStoppedAndListensOnItAgain) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    broker.stop();
    // Tries the port as an unrelated program would: a plain socket with no reuse options, bound to
    // the loopback address. While the broker is stopped this bind can fail with EADDRINUSE only if
    // something still holds the port.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(broker.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // errno is saved before close(), which may overwrite it, so the check below sees the error
    // that bind() left.
    const int err = errno;
    close(fd);
    EXPECT_NE(rc, 0) << "another program was given the stopped broker's port";
    EXPECT_EQ(err, EADDRINUSE);
    ASSERT_TRUE(broker.start());
    Subscriber sub(broker, tmp.path("sub.txt"), {"x"});  // subscribes only where it listens
}

// One run seen from both ends: the runner's own JSON events on one side, what a subscriber got on
// the other. Meter 1 is driven over its voltage limit and back while meter 2 is left alone, so an
// alarm that reached the wrong meter's topic would show up as an extra message there.
TEST(MqttUplink, TwoMeterSitePublishesStateAvailabilityAlarmsAndRecords) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    // The subscriber is there before the runner starts and takes the whole prefix, so for each
    // topic the first payload it holds is the first one published. The checks on "online" first,
    // "offline" last and the three alarm messages all rest on that.
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/#"});
    const std::string db = tmp.path("h.db");
    Runner gw({"run", "--config", tmp.write("gw.json", site_config(site.meters(), broker, db)),
               "--json"});
    ASSERT_TRUE(
        gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
    ASSERT_TRUE(stored(gw, 6, 20000));
    // The register counts hundredths of a volt: 24550 is 245.5 V, the value the alarm message must
    // carry below, and 22000 is 220 V, which clears it. Waiting for "raised" before lowering the
    // value matters: if both writes fell between two polls, the runner would see no excursion at
    // all.
    ASSERT_EQ(site.sims[0]->command("set 4096 24550"), "ok");
    ASSERT_TRUE(gw.wait_for("alarm", "state", "raised", 20000));
    ASSERT_EQ(site.sims[0]->command("set 4096 22000"), "ok");
    ASSERT_TRUE(gw.wait_for("alarm", "state", "cleared", 20000));
    ASSERT_TRUE(stored(gw, 4, 20000));
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);
    // Taken after finish(), so the last mqtt event is the one that closes the run and its counters
    // are final. An empty backlog together with as many deliveries as history events means that
    // the stop waited for the broker to acknowledge each stored record.
    const auto stopped = gw.named("mqtt").back();
    EXPECT_EQ(stopped["state"].asString(), "stopped");
    EXPECT_EQ(stopped["backlog"].asInt(), 0);
    EXPECT_EQ(stopped["delivered"].asUInt64(), gw.named("history").size());

    const auto got = sub.received();
    std::map<std::string, std::vector<std::string>> by_topic;
    // Messages are appended in the order they arrived, so within a topic front(), back() and the
    // indexes below stand for first, last and n-th in time. Order between topics is lost here.
    for (const auto& r : got) by_topic[r.topic].push_back(r.payload);
    const std::string p = kPrefix;
    // operator[] on the map makes an empty list for a topic that was not seen. The emptiness has
    // to be asserted before front() or back(), which are undefined on an empty vector.
    ASSERT_FALSE(by_topic[p + "/status"].empty());
    EXPECT_EQ(by_topic[p + "/status"].front(), "online");
    EXPECT_EQ(by_topic[p + "/status"].back(), "offline");  // said on the way out
    for (const char* d : {"1", "2"}) {
        SCOPED_TRACE(std::string("meter ") + d);
        const auto& avail = by_topic[p + "/" + d + "/availability"];
        ASSERT_FALSE(avail.empty());
        // An orderly stop leaves the meter's own topic at "online"; only the gateway's status
        // topic says "offline". A consumer has to look at both to know whether a value is current.
        EXPECT_EQ(avail.back(), "online");
        const auto& states = by_topic[p + "/" + d + "/state"];
        ASSERT_FALSE(states.empty());
        const Json::Value state = json_of(states.back());
        EXPECT_TRUE(state["ua_v"].isDouble());
        EXPECT_TRUE(state["ep_total_kwh"].isNumeric());
        EXPECT_TRUE(state["ts"].isString());
        EXPECT_FALSE(state.isMember("A相电压"));  // ASCII keys only
    }
    // Off before it first fires, then raised and cleared on the meter whose
    // voltage rose; only off on the other.
    const auto& alarms = by_topic[p + "/1/alarm/" + kOverVoltage];
    // Exactly three: a repeated "off" or a second "raised" for the same excursion would fail here,
    // and the indexes below would no longer mean what they say.
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_FALSE(json_of(alarms[0])["active"].asBool());
    EXPECT_TRUE(json_of(alarms[1])["active"].asBool());
    EXPECT_EQ(json_of(alarms[1])["value"].asString(), "245.5");
    EXPECT_FALSE(json_of(alarms[2])["active"].asBool());
    EXPECT_EQ(json_of(alarms[1])["text"].asString(), "001#低压配电屏A相电压过高");
    const auto& quiet = by_topic[p + "/2/alarm/" + kOverVoltage];
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_FALSE(json_of(quiet[0])["active"].asBool());
    // Records carry the stored bytes.
    const auto& records = by_topic[p + "/1/record"];
    ASSERT_FALSE(records.empty());
    const Json::Value first = json_of(records.front());
    EXPECT_EQ(first["seq"].asInt(), 1);
    // Two hex digits a byte: 226 characters are a record of 113 bytes.
    EXPECT_EQ(first["hex"].asString().size(), 226u);
    // The first published record has sequence number 1, so it is compared with the first history
    // event of meter 1 only. The break keeps later records, which hold other bytes, out of the
    // comparison.
    for (const auto& h : gw.named("history"))
        if (h["device_id"].asInt() == 1) {
            EXPECT_EQ(first["hex"].asString(), h["hex"].asString());
            break;
        }
    // "delivered" above counts what was acknowledged, "published" what was sent. Both equal to the
    // number of history events leaves no room for a record sent a second time.
    EXPECT_EQ(stopped["published"].asUInt64(), gw.named("history").size()) << "none sent twice";
    expect_every_row_in_order(db, sub, {1, 2});
}

// The broker goes away in the middle of a run, then the runner is killed
// while it is still away: nothing stored in the meantime is lost, and
// polling never waits for the uplink. (The suite's name puts it under
// ThreadSanitizer too: the uplink's thread against the poll threads.)
TEST(MqttUplinkThreads, RecordsStoredWhileTheBrokerIsAwayOrTheRunnerIsKilledArriveInOrder) {
    // Two outages in one history: the first ends with the broker coming back to the same runner,
    // the second with a new runner that has only the database to go by. Repeats are counted from
    // what the runners say they sent, not from the subscriber, whose broker may hand it messages
    // again after a restart.
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    // The plus sign matches one topic level, so this takes the records of both meters and leaves
    // out states, alarms and availability.
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/+/record"},
                   "kovrin-test-backend");
    const std::string db = tmp.path("h.db");
    // Rows go out as their batch is committed: with a batch every 100 ms they
    // trickle, and what is in flight when a link goes stays a handful.
    Json::Value doc = json_of(site_config(site.meters(), broker, db));
    doc["history_commit_ms"] = 100;
    const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
    uint64_t published = 0;  // record messages the runners sent

    {
        Runner gw({"run", "--config", cfg, "--json"});
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        ASSERT_TRUE(stored(gw, 10, 20000));
        broker.stop();
        // The outage is counted from the moment the runner has noticed it. Without this wait some
        // of the 120 records could still be acknowledged over the old link, and the backlog to
        // recover would be smaller than the test claims.
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "dropped"); }, 20000));
        ASSERT_TRUE(stored(gw, kDuringOutage, 60000)) << "polling stopped with the broker";
        ASSERT_TRUE(broker.start());
        const auto caught =
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "caught_up"); }, 60000);
        ASSERT_TRUE(caught);
        // Some records go over the restored link before it is cut again, so the second outage
        // begins in the middle of normal traffic and not at the tail of the catching up.
        ASSERT_TRUE(stored(gw, 10, 20000));
        // Away again, and the runner dies without a word.
        broker.stop();
        ASSERT_TRUE(stored(gw, kDuringOutage, 60000));
        // SIGKILL cannot be caught, so the runner gets no chance to drain its uplink or to write
        // anything more. The exit status that finish() returns is not checked, since a death by
        // signal is what is expected.
        gw.stop(SIGKILL);
        gw.finish(10000);
        // Added up once the runner is gone and its output is complete. Each Runner knows only its
        // own events, so the total over both lives has to be kept outside this block.
        published += records_sent(gw);
    }
    // The broker is back before the second runner starts. What that runner has to catch up on was
    // stored by its predecessor, so "caught_up" can come only from reading the history.
    ASSERT_TRUE(broker.start());
    Runner again({"run", "--config", cfg, "--json"});
    ASSERT_TRUE(
        again.wait_for([](const Json::Value& e) { return mqtt_state(e, "caught_up"); }, 60000));
    ASSERT_TRUE(stored(again, 10, 20000));
    again.stop(SIGTERM);
    ASSERT_EQ(again.finish(20000), 0);
    EXPECT_EQ(again.named("mqtt").back()["backlog"].asInt(), 0);
    published += records_sent(again);
    HistoryStore h(db, true);
    // Each meter numbers its records from 1 without gaps, so its newest sequence number is also
    // its row count. With 130 and 131 rows the total is 261, and up to 261 + 40 = 301 sent
    // messages pass. Forgetting the marks of one outage would add about 120 and fail.
    const uint64_t stored_rows = static_cast<uint64_t>(h.newest_seq(1) + h.newest_seq(2));
    EXPECT_LE(published, stored_rows + kRepeats) << "records sent again";
    expect_every_row_in_order(db, sub, {1, 2});
}

// Discovery configs are retained messages, so both halves read them with a subscriber that
// connects after the runner has ended: what it gets is what Home Assistant would find on starting
// later. The second half runs on the same database and broker with one meter fewer.
TEST(MqttUplink, DiscoveryAnnouncesEveryValueAndAlarmAndRemovesMetersNoLongerConfigured) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    const std::string db = tmp.path("h.db");
    Json::Value discovery;
    discovery["discovery"] = true;
    discovery["discovery_prefix"] = "ha";
    {
        Runner gw({"run", "--config",
                   tmp.write("two.json", site_config(site.meters(), broker, db, discovery)),
                   "--cycles", "2", "--json"});
        ASSERT_EQ(gw.finish(30000), 0);
    }
    Subscriber sub(broker, tmp.path("sub.txt"), {"ha/#"});
    std::map<std::string, Json::Value> config;  // object id -> retained config of meter 1
    for (const auto& r : sub.received()) {
        // A message without the retained flag would be one published live. With the runner already
        // gone, all that arrives must come from the broker's retained store.
        ASSERT_TRUE(r.retained) << r.topic;
        if (r.topic.find("/kovrin_site_1/") == std::string::npos) continue;
        const Json::Value v = json_of(r.payload);
        // Cuts the device's part off the unique id, leaving the name used in the state message:
        // "kovrin_site_1_ua_v" becomes "ua_v". A duplicate id would overwrite its twin here, and
        // the count below would come out short.
        config[v["unique_id"].asString().substr(std::string("kovrin_site_1_").size())] = v;
    }
    ASSERT_EQ(config.size(), 43u + 1u) << "a sensor per value, a binary sensor per alarm";
    struct Entity {
        const char* id;
        const char* device_class;  // "": none
        const char* unit;          // "": none
        const char* state_class;   // "": none
    };
    const Entity table[] = {
        {"ua_v", "voltage", "V", "measurement"},
        {"uab_v", "voltage", "V", "measurement"},
        {"in_a", "current", "A", "measurement"},
        {"p_total_kw", "power", "kW", "measurement"},
        {"q_total_kvar", "reactive_power", "kvar", "measurement"},
        {"s_total_kva", "apparent_power", "kVA", "measurement"},
        {"pf_total", "power_factor", "", "measurement"},
        {"f_hz", "frequency", "Hz", "measurement"},
        {"angle_a_deg", "", "°", "measurement"},
        {"ct", "", "", ""},
        {"ep_total_kwh", "energy", "kWh", "total_increasing"},
        {"epa_kwh", "energy", "kWh", "total_increasing"},
        {"eq_total_kvarh", "reactive_energy", "kvarh", "total_increasing"},
    };
    // JsonCpp gives null for a member that is missing and "" for null as a string, so an empty
    // column in the table also passes when the field is left out of the config. An id that was not
    // announced yields a null config and fails on its state topic.
    for (const Entity& e : table) {
        SCOPED_TRACE(e.id);
        const Json::Value& c = config[e.id];
        EXPECT_EQ(c["device_class"].asString(), e.device_class);
        EXPECT_EQ(c["unit_of_measurement"].asString(), e.unit);
        EXPECT_EQ(c["state_class"].asString(), e.state_class);
        EXPECT_EQ(c["state_topic"].asString(), std::string(kPrefix) + "/1/state");
        // All values of a meter share one state topic, and each sensor picks its own key out of
        // the JSON there. The key in the template therefore has to be the same one the state
        // message uses.
        EXPECT_EQ(c["value_template"].asString(), std::string("{{ value_json.") + e.id + " }}");
    }
    // Sets gather the distinct values over all entities of meter 1. A single entity tied to
    // another device, or to a further availability topic, makes the set larger and fails the
    // comparison.
    std::set<std::string> devices, availability;
    for (const auto& [id, c] : config) {
        devices.insert(c["device"]["identifiers"][0].asString());
        for (const auto& a : c["availability"]) availability.insert(a["topic"].asString());
    }
    EXPECT_EQ(devices, std::set<std::string>{"kovrin_site_1"});
    EXPECT_EQ(availability, (std::set<std::string>{std::string(kPrefix) + "/status",
                                                   std::string(kPrefix) + "/1/availability"}));
    const Json::Value& alarm = config[std::string("alarm_") + kOverVoltage];
    EXPECT_EQ(alarm["device_class"].asString(), "problem");
    EXPECT_EQ(alarm["name"].asString(), "Phase A voltage high");
    EXPECT_EQ(alarm["state_topic"].asString(), std::string(kPrefix) + "/1/alarm/" + kOverVoltage);

    // Meter 2 leaves the configuration: its entities go, meter 1's stay.
    Json::Value one;
    one.append(site.meters()[0]);
    Runner gw({"run", "--config", tmp.write("one.json", site_config(one, broker, db, discovery)),
               "--cycles", "2", "--json"});
    ASSERT_EQ(gw.finish(30000), 0);
    // A new subscriber is needed: the earlier one already holds meter 2's configs. A retained
    // message is deleted by publishing an empty retained payload on its topic, after which a
    // newcomer gets nothing for that topic.
    Subscriber after(broker, tmp.path("after.txt"), {"ha/#"});
    size_t meter1 = 0, meter2 = 0;
    for (const auto& r : after.received()) {
        // Adds a bool, so each matching topic counts 1. Meter 1 must still have its 43 values and
        // one alarm, 44 in all.
        meter1 += r.topic.find("/kovrin_site_1/") != std::string::npos;
        meter2 += r.topic.find("/kovrin_site_2/") != std::string::npos;
    }
    EXPECT_EQ(meter1, 44u);
    EXPECT_EQ(meter2, 0u) << "retained configs of a removed meter";
}

// The same request is made over MQTT three ways. Each case has its own broker, meter and runner,
// so no answer or journal line of one can be taken for that of another. The answer on the result
// topic is checked in each case, the journal only names writes that were put to the meter.
TEST(MqttUplink, WritesAreRefusedUnlessSwitchedOnAndThenGoToTheMeter) {
    REQUIRE_BROKER();
    struct Case {
        const char* name;
        bool writes;
        const char* value;
        const char* result;
    };
    const Case cases[] = {
        {"off by default", false, "22100", "refused: writes are off"},
        {"on", true, "22100", "confirmed"},
        {"not a number", true, "high", "refused: the value must be a 16-bit integer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Broker broker(tmp.path(""));
        Site site(1);
        // Covers the request topic and the result topic below it, so the subscriber receives the
        // request as well. The loop below picks out the result by its full topic.
        Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/1/set/#"});
        Json::Value extra;
        if (c.writes) extra["writes"] = true;
        const std::string err = tmp.path("err.txt");
        Runner gw({"run", "--config",
                   tmp.write("gw.json", site_config(site.meters(), broker, "", extra)), "--json"},
                  err);
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        ASSERT_TRUE(stored(gw, 2, 20000));
        const std::string pub = "exec mosquitto_pub -h 127.0.0.1 -p " +
                                std::to_string(broker.port()) + " -q 1 -t " + kPrefix +
                                "/1/set/4096 -m " + c.value;
        // With QoS 1 mosquitto_pub exits after the broker has acknowledged the message, so once it
        // is done the request is in the broker's hands. The exec replaces the shell, and the wait
        // is then for the client itself.
        ChildProcess({"/bin/sh", "-c", pub}).wait(5000);
        const std::string result_topic = std::string(kPrefix) + "/1/set/4096/result";
        std::string result;
        // An empty string stands for "no answer yet". The loop ends on the first round that finds
        // one, or after 200 rounds, when the comparison below fails with an empty result.
        for (int i = 0; i < 200 && result.empty(); ++i) {
            stored(gw, 1, 2000);  // keeps reading the runner's events
            for (const auto& r : sub.received())
                if (r.topic == result_topic) result = json_of(r.payload)["result"].asString();
        }
        EXPECT_EQ(result, c.result);
        gw.stop(SIGTERM);
        EXPECT_EQ(gw.finish(20000), 0);
        // A write the meter was asked for is in the journal: who asked, the
        // path, the outcome.
        const std::string line = std::string("meter 1: write of register 4096 = ") + c.value +
                                 " asked by mqtt (" + kPrefix + "/1/set/4096): " + c.result;
        std::ifstream in(err);
        const std::string said((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The journal line is expected only if writes are on and the result begins with "c", that
        // is "confirmed". Of the three cases that is the second alone: in the first writes are
        // off, and in the third the value is turned down before the meter is asked.
        EXPECT_EQ(said.find(line) != std::string::npos, c.writes && *c.result == 'c') << said;
    }
}

// mqtts:// against a broker whose certificate a CA of the test's own signed.
TEST(MqttUplink, TlsConnectsWithTheBrokersCaAndRefusesAnUnknownOne) {
    REQUIRE_BROKER();
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    TempDir tmp;
    const std::string d = tmp.path("");
    const std::string make_certs =
        "cd \"$0\" && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj /CN=test-ca && openssl req -newkey rsa:2048 -nodes -keyout server.key "
        "-out server.csr -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext "
        "&& openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile ext && openssl req -x509 -newkey rsa:2048 -nodes "
        "-keyout other.key -out other.crt -days 2 -subj /CN=other-ca";
    ASSERT_EQ(run_program({"/bin/sh", "-c", make_certs + " 2>/dev/null", d}).status, 0);
    Broker broker(d, "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                         "/server.key\n");
    Site site(1);
    struct Case {
        const char* name;
        const char* ca;
        const char* state;
    };
    tmp.write("junk.crt", "no certificate\n");
    const Case cases[] = {
        {"the broker's CA", "ca.crt", "connected"},
        {"another CA", "other.crt", "unreachable"},
        {"a file without a certificate", "junk.crt", "unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value extra;
        // Replaces the plain URL of the common configuration: same port, but TLS from the first
        // byte. Only the CA file differs between the cases.
        extra["url"] = "mqtts://127.0.0.1:" + std::to_string(broker.port());
        extra["ca_file"] = d + "/" + c.ca;
        Runner gw({"run", "--config",
                   tmp.write("gw.json", site_config(site.meters(), broker, "", extra, 100)),
                   "--json"});
        // Takes the first mqtt event, whatever its state, so the outcome of the first attempt is
        // what is judged. Waiting for the expected state instead would hide a wrong one reported
        // before it.
        const auto e = gw.wait_for(
            [](const Json::Value& e) { return e["event"].asString() == "mqtt"; }, 20000);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)["state"].asString(), c.state) << (*e)["detail"].asString();
        if (std::string(c.state) == "unreachable") {
            EXPECT_NE((*e)["detail"].asString().find("TLS"), std::string::npos);
            // It names the file the broker was checked against.
            EXPECT_NE((*e)["detail"].asString().find(d + "/" + c.ca), std::string::npos)
                << (*e)["detail"].asString();
        }
        gw.stop(SIGTERM);
        // An uplink that could not reach its broker does not make the run fail: the stop still
        // ends with status 0.
        EXPECT_EQ(gw.finish(20000), 0);
    }
}

// `check` makes the uplink's checks too, without a broker.
TEST(MqttUplink, CheckNamesTheUplinkOrWhatIsWrongWithIt) {
    // Each case is an "mqtt" section as JSON text, the exit status of `check` and fragments its
    // output must contain. The section may be one object or a list of named uplinks; in a list
    // each fault is told with the uplink's name, and faults in two uplinks are both reported in
    // one go.
    TempDir tmp;
    Site site(1);
    struct Case {
        const char* name;
        const char* mqtt;
        int status;
        std::vector<const char*> says;
        // Most cases leave this out and get no history. The two batch cases differ by it: with a
        // history the settings are printed, without one the same kind of section is refused.
        bool history = false;
    };
    const Case cases[] = {
        {"usable",
         R"({"url":"mqtt://127.0.0.1:1","topic_prefix":"a/b"})",
         0,
         {"mqtt      mqtt://127.0.0.1:1  prefix a/b  qos 1  discovery on  writes off"}},
        {"password inside",
         R"({"url":"mqtt://127.0.0.1","password":"pw"})",
         1,
         {"no password in the configuration"}},
        {"password file missing",
         R"({"url":"mqtt://h","username":"u","password_file":"nope"})",
         1,
         {"cannot read the mqtt password file"}},
        {"two uplinks",
         R"([{"name":"lan","url":"mqtt://127.0.0.1:1","topic_prefix":"a/b"},
             {"name":"central","url":"mqtt://127.0.0.1:2","topic_prefix":"c","discovery":false,
              "publish":["records","alarms","availability","status"],"state_interval_ms":60000}])",
         0,
         {"mqtt lan  mqtt://127.0.0.1:1  prefix a/b  qos 1  discovery on  writes off\n",
          "mqtt central  mqtt://127.0.0.1:2  prefix c  qos 1  discovery off  writes off\n"
          "          publish records,alarms,availability,status  state at most every 60000 ms\n"}},
        {"records in batches",
         R"({"url":"mqtt://127.0.0.1:1","records":"batch","batch_ms":30000})",
         0,
         {"          records in batches: 30000 ms after the first, or 100 records\n"},
         true},
        {"records in batches without a history",
         R"([{"name":"wan","url":"mqtt://127.0.0.1:1","records":"batch"}])",
         1,
         {"\"mqtt\" uplink \"wan\": \"records\": \"batch\" needs a \"history\""}},
        {"each uplink's faults",
         R"([{"name":"lan","url":"mqtt://h","qos":3},
             {"name":"wan","url":"mqtt://h2","publish":["record"]}])",
         1,
         {"\"mqtt\" uplink \"lan\": \"qos\" must be an integer from 0 to 2",
          "\"mqtt\" uplink \"wan\": \"publish\": \"record\" is no topic"}},
        {"a listed uplink's password file",
         R"([{"name":"lan","url":"mqtt://h","username":"u","password_file":"nope"}])",
         1,
         {"\"mqtt\" uplink \"lan\": cannot read the mqtt password file nope"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc = json_of(config_json(site.meters()));
        doc["mqtt"] = json_of(c.mqtt);
        if (c.history) doc["history"] = tmp.path("h.db");
        const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
        // The wrapper variable is left unquoted on purpose: when empty it vanishes and the program
        // is run directly, when set it is the command that runs it. Standard error is folded into
        // the output, so the fragments are found on either stream.
        const Finished run = run_program(
            {"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" check --config \"$1\" 2>&1",
             gw_path(), cfg});
        EXPECT_EQ(run.status, c.status) << run.out;
        for (const char* says : c.says) EXPECT_NE(run.out.find(says), std::string::npos) << run.out;
    }
}

// Needs no broker, since the point is that none answers. One meter polled for 8 cycles stores 8
// records, none of which can be delivered, so the backlog can only grow and must end at 8.
TEST(MqttUplink, CountersShowTheBacklogGrowingWhileTheBrokerIsAway) {
    TempDir tmp;
    Site site(1);
    Json::Value doc = json_of(config_json(site.meters(), tmp.path("history.db"), 50));
    doc["mqtt"]["url"] = "mqtt://127.0.0.1:9";  // nothing listens there
    doc["mqtt"]["discovery"] = false;
    const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
    // Standard error is thrown away, because each line of the output is parsed as JSON below.
    const Finished run = run_program({"/bin/sh", "-c",
                                      "exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" "
                                      "--cycles 8 --json --test-counters-ms 100 2>/dev/null",
                                      gw_path(), cfg},
                                     60000);
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<int64_t> backlog;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const Json::Value e = json_of(line);
        if (mqtt_state(e, "counters")) backlog.push_back(e["backlog"].asInt64());
    }
    // A single sample is sorted by definition; at least two are needed for the order to say
    // anything.
    ASSERT_GE(backlog.size(), 2u) << run.out;
    EXPECT_TRUE(std::is_sorted(backlog.begin(), backlog.end()));
    EXPECT_EQ(backlog.back(), 8) << "every stored record still owed";
}

// The broker demands a login. One case gives a wrong password, the other the right one from a file
// with loose permissions. In both, the whole output of the run is searched for the password that
// was used.
TEST(MqttUplink, WrongPasswordIsAClearErrorRetriedAndNeverShown) {
    REQUIRE_BROKER();
    TempDir tmp;
    const std::string secret = "Right-Horse-Battery-7";
    const std::string wrong = "Wrong-Staple-Horse-3";
    const std::string pwfile = tmp.path("broker.passwd");
    ASSERT_EQ(run_program({"/bin/sh", "-c",
                           "exec mosquitto_passwd -c -b '" + pwfile + "' gateway " + secret})
                  .status,
              0);
    chmod(pwfile.c_str(), 0600);
    // With anonymous clients turned away, a connection proves that the user name and password were
    // read and sent.
    Broker broker(tmp.path(""), "allow_anonymous false\npassword_file " + pwfile + "\n");
    Site site(1);
    struct Case {
        const char* name;
        std::string password;
        const char* state;  // what the uplink reports
        mode_t mode;
    };
    const Case cases[] = {
        {"wrong password", wrong, "refused", 0600},
        {"right password, file others may read", secret, "connected", 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tmp.write(std::string("pw-") + c.state, c.password + "\n");
        // Set after the file is written, so the mode is exactly the one in the table and does not
        // depend on the umask.
        chmod(file.c_str(), c.mode);
        Json::Value extra;
        extra["username"] = "gateway";
        extra["password_file"] = file;
        const std::string cfg =
            tmp.write("gw.json", site_config(site.meters(), broker, "", extra, 300));
        // Standard error too: nothing may show the password.
        const Finished run = run_program(
            {"/bin/sh", "-c",
             "exec $KOVRIN_EXEC_WRAPPER \"$0\" run --config \"$1\" --cycles 6 --json 2>&1",
             gw_path(), cfg},
            60000);
        // A refused login leaves polling alone: all 6 cycles are run and the status is 0 in both
        // cases.
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find(c.password), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("best effort"), std::string::npos) << "no history: said so";
        size_t states = 0;
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            const Json::Value e = json_of(line);
            if (mqtt_state(e, c.state)) {
                ++states;
                if (std::string(c.state) == "refused") {
                    EXPECT_NE(e["detail"].asString().find("password"), std::string::npos)
                        << e["detail"].asString();
                }
            }
        }
        if (std::string(c.state) == "refused") {
            // Two refusals show that the uplink tries again by itself. A login that works must be
            // reported exactly once, as the link then stays up.
            EXPECT_GE(states, 2u) << "tried again\n" << run.out;
            // Searched for with its quotes, as the JSON value of a state, so longer words that
            // contain it do not match.
            EXPECT_EQ(run.out.find("\"connected\""), std::string::npos);
        } else {
            EXPECT_EQ(states, 1u) << run.out;
            EXPECT_NE(run.out.find("may be read by others"), std::string::npos);
        }
    }
}
}  // namespace

namespace {
// Waits (generously) until `ok` holds for what the subscriber received.
bool received_until(const Subscriber& sub,
                    const std::function<bool(const std::vector<Received>&)>& ok) {
    // 600 rounds with a pause of 50 ms make 30 s, plus the time the checks take. The predicate
    // gets all that has arrived so far, not just what is new, so callers compare totals.
    for (int i = 0; i < 600; ++i) {
        if (ok(sub.received())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Counts the messages whose topic ends in `tail`. The length is tested first, because the
// subtraction would wrap for a topic shorter than the tail and compare() would then throw. For
// "kovrin/site/1/state" and "/state" the comparison starts at 19 - 6 = 13.
size_t count_ending(const std::vector<Received>& got, const std::string& tail) {
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [&](const Received& r) {
        return r.topic.size() >= tail.size() &&
               r.topic.compare(r.topic.size() - tail.size(), tail.size(), tail) == 0;
    }));
}

// A history whose rounds never end, as under load: its batches close by
// time or at a Counters event only.
using BusyHistory = HistoryOutput;

// Records of an open batch are not sent; once it is committed they all go.
// Records stored while the broker is away are sent after a reload that
// changes a meter and the uplink's settings: the new uplink starts from the
// history's delivery marks, and the new meters go on with the same
// sequence numbers.
TEST(MqttUplinkThreads, RecordsStoredBeforeAReloadAreSentAfterIt) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/+/record"},
                   "kovrin-test-backend");
    const std::string db = tmp.path("h.db");
    Json::Value doc = json_of(site_config(site.meters(), broker, db));
    doc["history_commit_ms"] = 100;
    const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
    Runner gw({"run", "--config", cfg, "--json"}, tmp.path("err.txt"));
    ASSERT_TRUE(
        gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
    ASSERT_TRUE(stored(gw, 10, 20000));
    broker.stop();
    ASSERT_TRUE(gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "dropped"); }, 20000));
    ASSERT_TRUE(stored(gw, 20, 30000));

    // One change to a meter and one to the uplink, so neither can be carried over untouched. The
    // file is rewritten under the path the runner was started with, which is where it looks again
    // on SIGHUP.
    doc["meters"][0]["name"] = "Incomer";
    doc["mqtt"]["rate"] = 500;
    tmp.write("gw.json", Json::FastWriter().write(doc));
    gw.stop(SIGHUP);
    ASSERT_TRUE(gw.wait_for(
        [](const Json::Value& e) { return e["event"] == "loaded" && e["device_id"] == 2; }, 20000));
    // The broker is still away, so the backlog now holds records from both sides of the reload.
    // Catching up has to send the older ones first for the order check at the end to pass.
    ASSERT_TRUE(stored(gw, 10, 20000));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(
        gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "caught_up"); }, 60000));
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);
    expect_every_row_in_order(db, sub, {1, 2});
}

// A file that cannot be opened reads as an empty string, so a search in it simply finds nothing.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A broker frozen with its connection up holds the uplink's finish past the
// grace: a reload leaves the uplink behind, names it once and polls on; a
// stop ends within the grace with status 0 (every record is stored).
TEST(MqttUplinkThreads, AFrozenBrokerIsLeftBehindAtAReloadAndAtAStop) {
    REQUIRE_BROKER();
    for (const int sig : {SIGHUP, SIGTERM}) {
        const bool reload = sig == SIGHUP;
        SCOPED_TRACE(reload ? "reload" : "stop");
        TempDir tmp;
        Broker broker(tmp.path(""));
        Site site(1);
        const std::string err = tmp.path("err.txt");
        const std::string cfg =
            tmp.write("gw.json", site_config(site.meters(), broker, tmp.path("h.db")));
        Runner gw({"run", "--config", cfg, "--json"}, err);
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        ASSERT_TRUE(stored(gw, 5, 20000));
        // Unlike stop(), this leaves the connection open: the runner sees no drop, and what it
        // sends stays unacknowledged. That is the one state in which waiting for the uplink could
        // last for ever.
        broker.pause(true);
        ASSERT_TRUE(stored(gw, 5, 20000)) << "records sent and never acknowledged";
        gw.stop(sig);
        // On a reload the runner must go on polling with the stuck uplink set aside, so it is
        // asked for more records and then stopped separately. On SIGTERM there is nothing further
        // to wait for but its end.
        if (reload) {
            ASSERT_TRUE(gw.wait_for(
                [](const Json::Value& e) {
                    return e["event"] == "error" &&
                           e["message"] == "mqtt was still busy at the reload and was left behind";
                },
                20000));
            ASSERT_TRUE(stored(gw, 10, 20000)) << "polling goes on after the reload";
            gw.stop(SIGTERM);
        }
        EXPECT_EQ(gw.finish(20000), 0);
        EXPECT_NE(slurp(err).find(reload ? "mqtt still busy at the reload, left behind (1 so far)"
                                         : "mqtt still busy at the end, left behind (1 so far)"),
                  std::string::npos)
            << slurp(err);
        // Thawed before the Broker object is destroyed at the end of this pass.
        broker.pause(false);
    }
}

TEST(MqttUplinkThreads, StoredRecordsGoOutOnlyOnceTheirBatchIsCommitted) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Subscriber sub(broker, tmp.path("got.txt"), {"kovrin/site/#"});
    const std::string db = tmp.path("h.db");
    HistoryStore store(db);
    EventBus bus;
    // With an hour as the commit interval no batch closes by time during the test. The Counters
    // event below is then the only thing that can commit the three records.
    BusyHistory history(store, bus, 0, std::chrono::hours(1));
    Json::Value section;
    section["url"] = broker.url();
    section["discovery"] = false;
    MqttOutput uplink(parse_mqtt_config(section, "site"), DiscoverySite{"site", "", 1000}, "",
                      {{1, "", "", {}}}, db, bus, {});
    bus.add(history, history.options());
    bus.add(uplink, uplink.options());
    // The status message shows that the uplink is connected and the subscriber is listening.
    // Events published before that could be missed, and an absent record would prove nothing.
    ASSERT_TRUE(received_until(sub, [](const std::vector<Received>& got) {
        return count_ending(got, "/status") > 0;
    })) << "the uplink and the subscriber never met";
    for (int i = 0; i < 3; ++i)
        bus.publish(Event(1, HistoryBody{{1, 2, static_cast<unsigned char>(i)}}));
    // Each report's state reaches the broker after the uplink has looked
    // for rows to send: two of them, and still no record.
    for (size_t round = 1; round <= 2; ++round) {
        bus.publish(Event(1, ValuesBody{{{double(round)}, {}}}));
        ASSERT_TRUE(received_until(sub, [&](const std::vector<Received>& got) {
            // Asks for at least as many states as rounds so far. The total includes those of
            // earlier rounds, so a fixed 1 would pass the second round at once.
            return count_ending(got, "/state") >= round;
        }));
    }
    EXPECT_EQ(count_ending(sub.received(), "/record"), 0u);

    bus.publish(Event(1, CountersBody{}));  // commits the batch
    ASSERT_TRUE(received_until(
        sub, [](const std::vector<Received>& got) { return count_ending(got, "/record") >= 3; }));
    // The wait above is content with three or more; this asks for exactly 1, 2, 3 in that order,
    // so a record sent twice fails here.
    EXPECT_EQ(record_seqs(sub.received())[1], (std::vector<int64_t>{1, 2, 3}));
    // Finished while the uplink, the history and the store still exist. They are locals and are
    // destroyed in reverse order of declaration as soon as the test returns.
    bus.finish();
}

// The rows a commit hands over go out from memory: here the history holds
// none of them, and they still reach the broker exactly as handed over.
TEST(MqttUplinkThreads, CommittedRowsGoOutFromMemoryWithoutReadingTheHistoryBack) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Subscriber sub(broker, tmp.path("got.txt"), {"kovrin/site/#"});
    const std::string db = tmp.path("h.db");
    EventBus bus;
    Json::Value section;
    section["url"] = broker.url();
    section["discovery"] = false;
    MqttOutput uplink(parse_mqtt_config(section, "site"), DiscoverySite{"site", "", 1000}, "",
                      {{1, "", "", {}}}, db, bus, {});
    bus.add(uplink, uplink.options());
    ASSERT_TRUE(received_until(sub, [](const std::vector<Received>& got) {
        return count_ending(got, "/status") > 0;
    })) << "the uplink and the subscriber never met";
    // Three rows with different times and lengths, so a row that was swapped, cut short or given
    // another's time yields a payload that does not match. No HistoryStore is opened in this test,
    // so there is no table they could have been read from.
    const auto rows = std::make_shared<const std::vector<CommittedRow>>(std::vector<CommittedRow>{
        {1, 1767225600000, {1, 2, 3}}, {2, 1767225601000, {4, 5}}, {3, 1767225602000, {6}}});
    bus.publish(Event(1, StoredBody{3, 1, rows}));
    ASSERT_TRUE(received_until(
        sub, [](const std::vector<Received>& got) { return count_ending(got, "/record") >= 3; }));
    std::vector<std::string> expected, got;
    // Builds the payload each row should have with the function that formats stored records. The
    // device number is not part of a row; it comes from the event, which was published for meter
    // 1.
    for (const CommittedRow& c : *rows) {
        StoredRecord r;
        r.device_id = 1;
        r.seq = c.seq;
        r.stored_ms = c.stored_ms;
        r.bytes = c.bytes;
        expected.push_back(record_payload(r));
    }
    // Given a list of one message, count_ending() serves as a yes or no. Comparing whole lists
    // then checks number, order and content together.
    for (const auto& r : sub.received())
        if (count_ending({r}, "/record")) got.push_back(r.payload);
    EXPECT_EQ(got, expected);
    bus.finish();
}

// A SIGKILL with the broker up sends again only what was acknowledged since
// the marks were last written: at most 10 s of records (here 2 meters every
// 50 ms: 400) and those in flight, though the run delivered more than that.
TEST(MqttUplinkThreads, AfterASigkillOnlyTheMarksWindowIsSentAgain) {
    REQUIRE_BROKER();
    constexpr size_t kWindowRecords = 400 + MqttDelivery::kWindow;
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/+/record"},
                   "kovrin-test-backend");
    const std::string db = tmp.path("h.db");
    Json::Value doc = json_of(site_config(site.meters(), broker, db));
    doc["history_commit_ms"] = 100;
    const std::string cfg = tmp.write("gw.json", Json::FastWriter().write(doc));
    {
        Runner gw({"run", "--config", cfg, "--json"});
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        // More than the allowance by 200, so the test can tell the two outcomes apart: if the
        // marks were lost and everything were sent again, the repeats would exceed kWindowRecords.
        ASSERT_TRUE(stored(gw, kWindowRecords + 200, 120000));
        gw.stop(SIGKILL);
        gw.finish(10000);
    }
    Runner again({"run", "--config", cfg, "--json"});
    ASSERT_TRUE(
        again.wait_for([](const Json::Value& e) { return mqtt_state(e, "caught_up"); }, 60000));
    ASSERT_TRUE(stored(again, 10, 20000));
    again.stop(SIGTERM);
    ASSERT_EQ(again.finish(20000), 0);
    expect_every_row_in_order(db, sub, {1, 2});
    size_t received = 0, distinct = 0;
    for (const auto& [d, seqs] : record_seqs(sub.received())) {
        // Repeats are what was received less what was distinct: 1, 2, 3, 2, 3, 4 gives 6 - 4 = 2.
        // The sets are made per meter, because both number from 1 and would otherwise hide each
        // other's records. The broker stays up throughout, so the subscriber's view can be used
        // here.
        received += seqs.size();
        distinct += std::set<int64_t>(seqs.begin(), seqs.end()).size();
    }
    EXPECT_LE(received - distinct, kWindowRecords) << "sent again after the SIGKILL";
}

// The retained payload of each topic among `got`, the newest.
std::map<std::string, std::string> retained_by_topic(const std::vector<Received>& got) {
    // A later message on a topic replaces an earlier one. Live messages are passed over: a broker
    // sets the retained flag for a subscriber only on what it hands over from its store, so this
    // needs a subscriber that connected after the publishing.
    std::map<std::string, std::string> out;
    for (const auto& r : got)
        if (r.retained) out[r.topic] = r.payload;
    return out;
}

// The runner dies without a word: its last will takes the gateway offline,
// while each meter's retained availability still says online. From the
// retained messages alone, Home Assistant would show every entity
// unavailable; while it ran, every entity was available, and every alarm
// signal that never fired read off. Meter 1 is named, in an area; meter 2
// is not.
TEST(MqttUplink, AfterTheRunnerIsKilledEveryEntityIsUnavailable) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    Json::Value meters = site.meters();
    meters[0]["name"] = "Main incomer";
    meters[0]["location"] = "Cellar";
    // Switches on every alarm signal with a limit that normal readings do not cross: a "low" alarm
    // at 1, any other at 1000. At 220 V, for example, neither fires. Each signal then has a
    // retained state to check, and all of them must read off.
    for (auto& m : meters)
        for (size_t i = 0; i < plugin_tables::kSignalCount; ++i) {
            const plugin_tables::Signal& s = plugin_tables::kSignals[i];
            const bool low = std::string(s.label).find("low") != std::string::npos;
            m["signals"][s.id]["config"] = 1;
            m["signals"][s.id]["threshold"] = low ? 1.0 : 1000.0;  // never fires
        }
    Json::Value discovery;
    discovery["discovery"] = true;
    Json::Value doc = json_of(site_config(meters, broker, "", discovery));
    doc["http"]["listen"] = "127.0.0.1:0";  // the page, on a port of its own choosing
    doc["http"]["public_url"] = "https://gateway.site.lan/kovrin/";
    Runner gw({"run", "--config", tmp.write("gw.json", Json::FastWriter().write(doc)), "--json"});
    ASSERT_TRUE(
        gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
    ASSERT_TRUE(stored(gw, 6, 20000));
    // One entity for the gateway itself, and for each of the two meters its 43 values and one
    // binary sensor per signal.
    const size_t configs = 1 + 2 * (43 + plugin_tables::kSignalCount);
    const std::string p = kPrefix;
    // Discovery configs, and the retained state of every entity they name.
    auto whole = [&](const std::vector<Received>& got, const char* status) {
        const auto retained = retained_by_topic(got);
        size_t seen = 0, alarms = 0;
        for (const auto& [topic, payload] : retained) {
            seen += topic.rfind("homeassistant/", 0) == 0;
            alarms += topic.find("/alarm/") != std::string::npos;
        }
        auto it = retained.find(p + "/status");
        return seen == configs && alarms == 2 * plugin_tables::kSignalCount &&
               it != retained.end() && it->second == status;
    };
    // Judges each config together with the retained messages it refers to, as a consumer starting
    // from nothing would. It is used twice, with the runner alive and after its death, and only
    // the expected availability differs.
    auto check = [&](const std::vector<Received>& got, bool available) {
        const auto retained = retained_by_topic(got);
        for (const auto& [topic, payload] : retained) {
            if (topic.rfind("homeassistant/", 0) != 0) continue;
            SCOPED_TRACE(topic);
            for (const auto& f : discovery_faults(topic, payload)) ADD_FAILURE() << f;
            const Json::Value c = json_of(payload);
            EXPECT_EQ(entity_available(c, retained), available);
            // The page as others reach it, not the loopback address it listens on.
            EXPECT_EQ(c["device"]["configuration_url"].asString(),
                      "https://gateway.site.lan/kovrin/");
            const Json::Value& device = c["device"];
            // A meter's device points to the gateway through "via_device"; the gateway's own has
            // none and is left out of the checks on names and areas.
            if (!device.isMember("via_device")) continue;  // the gateway
            const std::string id = device["identifiers"][0].asString();
            // The device identifier ends in the meter number, as in "kovrin_site_1". Meter 1 must
            // show its configured name and area; meter 2 has neither, so its name is made up from
            // its number and it suggests no area.
            const bool named = id.compare(id.size() - 2, 2, "_1") == 0;
            EXPECT_EQ(device["name"].asString().rfind(named ? "Main incomer" : "Meter 2 (", 0), 0u)
                << device;
            EXPECT_EQ(device["suggested_area"].asString(), named ? "Cellar" : "") << device;
        }
        for (int d : {1, 2})
            for (size_t i = 0; i < plugin_tables::kSignalCount; ++i) {
                const auto it = retained.find(p + "/" + std::to_string(d) + "/alarm/" +
                                              plugin_tables::kSignals[i].id);
                // The topic must exist before it is read, since end() cannot be dereferenced. A
                // failure returns from this lambda only, not from the test.
                ASSERT_NE(it, retained.end());
                EXPECT_FALSE(json_of(it->second)["active"].asBool()) << it->first;
            }
    };
    {
        Subscriber running(broker, tmp.path("running.txt"), {"homeassistant/#", p + "/#"});
        ASSERT_TRUE(received_until(
            running, [&](const std::vector<Received>& got) { return whole(got, "online"); }));
        check(running.received(), true);
    }
    // The connection ends without an MQTT disconnect, which is the condition for the broker to
    // publish the client's last will.
    gw.stop(SIGKILL);
    gw.finish(10000);
    // A fresh subscriber, so the messages judged are those the broker has kept and not the ones
    // seen while the runner was alive.
    Subscriber after(broker, tmp.path("after.txt"), {"homeassistant/#", p + "/#"});
    ASSERT_TRUE(received_until(
        after, [&](const std::vector<Received>& got) { return whole(got, "offline"); }));
    const auto retained = retained_by_topic(after.received());
    // This is what makes the case worth testing: the meter's topic alone would call its entities
    // available. They become unavailable only because each config also lists the gateway's status
    // topic, now "offline".
    EXPECT_EQ(retained.at(p + "/1/availability"), "online") << "the meter's word still stands";
    check(after.received(), false);
}
}  // namespace
