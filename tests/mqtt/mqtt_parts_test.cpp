// The uplink's parts without a broker: its configuration, the password
// file, what waits for the broker, and the history's sequence numbers and
// delivery marks.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "gw/core/config/config.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/mqtt/mqtt_batch.h"
#include "gw/outputs/mqtt/mqtt_config.h"
#include "gw/outputs/mqtt/mqtt_outbox.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "gw/outputs/mqtt/mqtt_topics.h"

using namespace kovrin::gw;

namespace {
// Refused text is reported with EXPECT, not ASSERT, because ASSERT cannot be used in a function
// that returns a value; the caller then goes on with whatever the reader left in the value.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// One table serves both outcomes: a row with an error text must be refused with a message holding
// it, and a row without one must be accepted and give the four values at its end.
TEST(MqttConfig, SectionsAreCheckedAndCompleted) {
    struct Case {
        const char* name;
        const char* section;
        const char* error;  // part of the message; empty: accepted
        // The defaults let a refused row stop after its error text, since the fields from here on
        // are read for accepted rows only.
        const char* host = "";
        int port = 0;
        bool tls = false;
        const char* prefix = "";
    };
    const Case cases[] = {
        {"defaults", R"({"url":"mqtt://broker"})", "", "broker", 1883, false, "kovrin/gw1"},
        {"tls port", R"({"url":"mqtts://b.example:8884/"})", "", "b.example", 8884, true,
         "kovrin/gw1"},
        {"tls default port", R"({"url":"mqtts://b"})", "", "b", 8883, true, "kovrin/gw1"},
        {"ipv6", R"({"url":"mqtt://[::1]:1884","topic_prefix":"site/a"})", "", "::1", 1884, false,
         "site/a"},
        {"no url", R"({})", "\"url\" is required"},
        {"other scheme", R"({"url":"http://b"})", "mqtt:// or mqtts://"},
        {"password in url", R"({"url":"mqtt://u:secret@b"})", "must not hold a user"},
        {"password member", R"({"url":"mqtt://b","password":"x"})", "password_file"},
        {"unknown member", R"({"url":"mqtt://b","retain":true})", "unknown key \"retain\""},
        {"a slip of password", R"({"url":"mqtt://b","pasword":"x"})",
         "unknown key \"pasword\": did you mean \"password\"? (the password goes in a file: "
         "\"password_file\")"},
        {"a slip of qos", R"({"url":"mqtt://b","qso":1})", "did you mean \"qos\"?"},
        {"port out of range", R"({"url":"mqtt://b:70000"})", "port must be"},
        {"path", R"({"url":"mqtt://b/x"})", "without a path"},
        {"qos", R"({"url":"mqtt://b","qos":3})", "\"qos\" must be an integer from 0 to 2"},
        {"writes as text", R"({"url":"mqtt://b","writes":"yes"})", "true or false"},
        {"wildcard prefix", R"({"url":"mqtt://b","topic_prefix":"a/#"})", "without wildcards"},
        {"empty level", R"({"url":"mqtt://b","topic_prefix":"a//b"})", "empty levels"},
        {"password without user", R"({"url":"mqtt://b","password_file":"p"})",
         "needs a \"username\""},
        {"ca without tls", R"({"url":"mqtt://b","ca_file":"ca.pem"})", "needs an mqtts://"},
        {"password two ways",
         R"({"url":"mqtt://b","username":"u","password_file":"p","password_credential":"c"})",
         "use one of them"},
        {"credential name with a slash",
         R"({"url":"mqtt://b","username":"u","password_credential":"../etc/shadow"})",
         "must be a credential's name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.error) {
            // The exception is caught by hand, not with EXPECT_THROW, because its message is
            // compared as well. Any exception other than ConfigError leaves the loop and fails the
            // test.
            try {
                parse_mqtt_config(parse(c.section), "gw1");
                // Reached only when the parser did not throw. ADD_FAILURE lets the loop go on, so
                // one run shows every row that fails.
                ADD_FAILURE() << "accepted";
            } catch (const ConfigError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            // A refused section gives no MqttConfig, so the checks below do not apply to it.
            continue;
        }
        const MqttConfig m = parse_mqtt_config(parse(c.section), "gw1");
        EXPECT_EQ(m.host, c.host);
        EXPECT_EQ(m.port, c.port);
        EXPECT_EQ(m.tls, c.tls);
        EXPECT_EQ(m.topic_prefix, c.prefix);
        // None of the accepted rows sets "client_id", "qos", "discovery" or "writes", so this and
        // the next three checks hold the defaults. A new accepted row that sets one of them needs
        // a field of its own in the table.
        EXPECT_EQ(m.client_id, "kovrin-gw1");
        EXPECT_EQ(m.qos, 1);
        EXPECT_TRUE(m.discovery);
        EXPECT_FALSE(m.writes);  // no write path unless asked for
    }
}

// A list of uplinks: each checked as the single object is, every fault told
// at once and naming its uplink.
TEST(MqttConfig, UplinkListsNameTheUplinkInEveryFault) {
    struct Case {
        const char* name;
        const char* section;
        // One entry stands for one fault. Neighbouring literals without a comma join into a single
        // entry, as in "unknown topic"; a comma starts a second fault, as in "each uplink's keys,
        // both told".
        std::vector<const char*> faults;  // each part of one message, in order
    };
    // The expected texts show how a fault names its place: by index, "mqtt"[0], where the name is
    // missing or refused; by name, uplink "lan", once it is accepted; and by key alone,
    // "mqtt"."publish", for the single object. The name refused for its length has 33 characters.
    const Case cases[] = {
        {"empty list", R"([])", {"\"mqtt\" must hold at least one uplink"}},
        {"no name", R"([{"url":"mqtt://a"}])", {"\"mqtt\"[0]: \"name\" is required"}},
        {"name not text",
         R"([{"name":7,"url":"mqtt://a"}])",
         {"\"mqtt\"[0]: \"name\" must be a string"}},
        {"name with a slash",
         R"([{"name":"a/b","url":"mqtt://a"}])",
         {"\"mqtt\"[0]: \"name\" \"a/b\""}},
        {"name with a wildcard",
         R"([{"name":"a+","url":"mqtt://a"}])",
         {"\"mqtt\"[0]: \"name\" \"a+\""}},
        {"name too long",
         R"([{"name":"abcdefghijklmnopqrstuvwxyz0123456","url":"mqtt://a"}])",
         {"\"mqtt\"[0]: \"name\" \"abcdefghijklmnopqrstuvwxyz0123456\""}},
        {"name twice",
         R"([{"name":"lan","url":"mqtt://a"},{"name":"lan","url":"mqtt://b"}])",
         {"\"mqtt\" uplink \"lan\": the name is given to another uplink too"}},
        {"same client on one broker",
         R"([{"name":"a","url":"mqtt://h","client_id":"c"},{"name":"b","url":"mqtt://h","client_id":"c"}])",
         {"\"mqtt\" uplink \"b\": \"client_id\" \"c\" is another uplink's on the same broker"}},
        {"not an object",
         R"([{"name":"a","url":"mqtt://a"}, 3])",
         {"\"mqtt\"[1] must be an object"}},
        {"each uplink's keys, both told",
         R"([{"name":"lan","url":"http://a"},{"name":"wan","url":"mqtt://b","qos":5}])",
         {"\"mqtt\" uplink \"lan\": \"url\" must start with mqtt://",
          "\"mqtt\" uplink \"wan\": \"qos\" must be an integer from 0 to 2"}},
        {"unknown key",
         R"([{"name":"lan","url":"mqtt://a","pubish":[]}])",
         {"\"mqtt\" uplink \"lan\": unknown key \"pubish\": did you mean \"publish\"?"}},
        {"password",
         R"([{"name":"lan","url":"mqtt://a","password":"x"}])",
         {"\"mqtt\" uplink \"lan\": no password in the configuration"}},
        {"unknown topic",
         R"([{"name":"lan","url":"mqtt://a","publish":["records","stats"]}])",
         {"\"mqtt\" uplink \"lan\": \"publish\": \"stats\" is no topic; they are records, state, "
          "alarms, availability, status, discovery, writes"}},
        {"publish not a list",
         R"({"url":"mqtt://a","publish":"records"})",
         {"\"mqtt\".\"publish\" must be a list of: records, state"}},
        {"publish nothing",
         R"({"url":"mqtt://a","publish":[]})",
         {"\"mqtt\".\"publish\" names no topic"}},
        {"topic twice",
         R"({"url":"mqtt://a","publish":["state","state"]})",
         {"\"mqtt\".\"publish\" names \"state\" twice"}},
        {"writes on, not published",
         R"({"url":"mqtt://a","writes":true,"publish":["records"]})",
         {"\"mqtt\".\"writes\" needs \"writes\" in \"mqtt\".\"publish\""}},
        {"discovery without state",
         R"({"url":"mqtt://a","publish":["discovery","availability","status"]})",
         {"\"discovery\" needs \"state\", \"availability\" and \"status\""}},
        {"state interval",
         R"({"url":"mqtt://a","state_interval_ms":-1})",
         {"\"mqtt\".\"state_interval_ms\" must be an integer from 0 to 86400000"}},
        {"records in another form",
         R"({"url":"mqtt://a","records":"csv"})",
         {"\"mqtt\".\"records\" must be \"json\" or \"batch\", not \"csv\""}},
        {"records not text",
         R"([{"name":"wan","url":"mqtt://a","records":true}])",
         {"\"mqtt\" uplink \"wan\": \"records\" must be \"json\" or \"batch\""}},
        {"a batch time without batches",
         R"({"url":"mqtt://a","batch_ms":5000})",
         {"\"mqtt\".\"batch_ms\" needs \"mqtt\".\"records\": \"batch\""}},
        {"a batch size without batches",
         R"({"url":"mqtt://a","records":"json","batch_records":10})",
         {"\"mqtt\".\"batch_records\" needs \"mqtt\".\"records\": \"batch\""}},
        {"batches of records not published",
         R"({"url":"mqtt://a","records":"batch","publish":["state"]})",
         {"\"mqtt\".\"records\": \"batch\" needs \"records\" in \"mqtt\".\"publish\""}},
        {"a batch time too short",
         R"({"url":"mqtt://a","records":"batch","batch_ms":99})",
         {"\"mqtt\".\"batch_ms\" must be an integer from 100 to 3600000"}},
        {"a batch time as text",
         R"({"url":"mqtt://a","records":"batch","batch_ms":"10s"})",
         {"\"mqtt\".\"batch_ms\" must be an integer from 100 to 3600000"}},
        {"an empty batch",
         R"({"url":"mqtt://a","records":"batch","batch_records":0})",
         {"\"mqtt\".\"batch_records\" must be an integer from 1 to 10000"}},
        {"a batch too large",
         R"([{"name":"wan","url":"mqtt://a","records":"batch","batch_records":10001}])",
         {"\"mqtt\" uplink \"wan\": \"batch_records\" must be an integer from 1 to 10000"}},
        {"a single object is not named",
         R"({"name":"lan","url":"mqtt://a"})",
         {"\"mqtt\": unknown key \"name\" (a single uplink is \"mqtt\"; name them in a list)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_mqtt_uplinks(parse(c.section), "gw1");
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            // The counts must match exactly, so an extra fault fails the row as a missing one
            // does. It is an ASSERT because the loop below indexes faults() by the expected count
            // and would read past the end if fewer came.
            ASSERT_EQ(e.faults().size(), c.faults.size()) << e.what();
            for (size_t i = 0; i < c.faults.size(); ++i)
                EXPECT_NE(e.faults()[i].find(c.faults[i]), std::string::npos) << e.faults()[i];
        }
    }
}

// The single object is the uplink "mqtt", and its delivery marks keep the
// key they had before uplinks were named; a list names each, with a client
// id and marks of its own.
TEST(MqttConfig, UplinksAreNamedAndCarryWhatTheyAreToldTo) {
    // Only the URL is given, so all that follows is what the parser fills in: every topic
    // published, no thinning of states (interval 0) and records as JSON.
    const auto one = parse_mqtt_uplinks(parse(R"({"url":"mqtt://broker"})"), "gw1");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "mqtt");
    EXPECT_EQ(one[0].client_id, "kovrin-gw1");
    EXPECT_EQ(one[0].publish, kAllTopics);
    EXPECT_EQ(one[0].state_interval_ms, 0);
    EXPECT_EQ(one[0].records, RecordForm::Json);
    // The key is made of the uplink's name, host, port and topic prefix, with the default port
    // written out. A change to this form would make an uplink look new to a history that holds
    // marks under the old key.
    EXPECT_EQ(MqttOutput::uplink_name(one[0]), "mqtt broker:1883 kovrin/gw1");
    // "lan" takes every default, "central" asks for batches without sizes, and "bulk" sets both
    // sizes, so defaults and given values are seen side by side. The line breaks inside the raw
    // string are plain JSON white space.
    const auto two = parse_mqtt_uplinks(parse(R"([{"name":"lan","url":"mqtt://a"},
                  {"name":"central","url":"mqtt://b","state_interval_ms":60000,
                   "publish":["records","alarms","availability","status"],"records":"batch"},
                  {"name":"bulk","url":"mqtt://c","records":"batch","batch_ms":60000,
                   "batch_records":500}])"),
                                        "gw1");
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(two[0].records, RecordForm::Json);
    EXPECT_EQ(two[1].records, RecordForm::Batch);
    // "central" gives neither size and gets 10000 ms and 100 records. Comparing pairs shows both
    // numbers when either is wrong.
    EXPECT_EQ(std::make_pair(two[1].batch_ms, two[1].batch_records), std::make_pair(10000, 100));
    EXPECT_EQ(std::make_pair(two[2].batch_ms, two[2].batch_records), std::make_pair(60000, 500));
    // In a list the name is added to the client id. An MQTT broker closes the older connection
    // when a second client comes with the same id, so uplinks that share a broker need different
    // ones.
    EXPECT_EQ(two[0].client_id, "kovrin-gw1-lan");
    EXPECT_EQ(two[0].publish, kAllTopics);
    EXPECT_EQ(MqttOutput::uplink_name(two[1]), "central b:1883 kovrin/gw1");
    EXPECT_EQ(two[1].state_interval_ms, 60000);
    std::vector<std::string> carried;
    // The topics are walked by their enum number, so the names come out in enum order and not in
    // the order of the "publish" list. The cast relies on the topics being numbered from 0 without
    // gaps.
    for (unsigned t = 0; t < kTopicCount; ++t)
        if (two[1].publishes(static_cast<MqttTopic>(t)))
            carried.push_back(mqtt_topic_name(static_cast<MqttTopic>(t)));
    EXPECT_EQ(carried, (std::vector<std::string>{"records", "alarms", "availability", "status"}));
}

TEST(MqttConfig, PasswordFileIsReadAndItsModeChecked) {
    TempDir tmp;
    // The file ends in a newline, as an editor or echo leaves it; the password must come back
    // without it, or the broker would be given a different one.
    const std::string path = tmp.write("pw", "s3cret\n");
    std::string warning;
    // The mode is set explicitly so that the result does not depend on the umask or on how the
    // helper creates files.
    chmod(path.c_str(), 0600);
    EXPECT_EQ(read_password_file(path, warning), "s3cret");
    EXPECT_TRUE(warning.empty()) << warning;
    chmod(path.c_str(), 0644);
    // A mode that lets others read the file is no reason to refuse it: the password is still
    // returned and only the warning is filled in.
    EXPECT_EQ(read_password_file(path, warning), "s3cret");
    EXPECT_NE(warning.find("may be read by others"), std::string::npos);
    // The warning is text for people to read, so it may tell of the file but must not repeat the
    // password.
    EXPECT_EQ(warning.find("s3cret"), std::string::npos);
    // Unlike a loose mode, a missing file is a ConfigError: there is no password to go on with.
    try {
        read_password_file(tmp.path("missing"), warning);
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("password file"), std::string::npos);
    }
}

TEST(MqttTopics, SetRequestsAndAvailability) {
    struct Case {
        const char* topic;
        bool ok;
        int device = 0, reg = 0;
    };
    // Only the full form prefix/device/set/register is a request. The "/result" row matters most:
    // an answer goes out under the topic of its request, and taking it for a new request would
    // have the gateway react to its own messages.
    const Case cases[] = {
        {"kovrin/gw/3/set/4096", true, 3, 4096},
        {"kovrin/gw/3/set/4096/result", false},
        {"kovrin/gw/3/set/", false},
        {"kovrin/gw/x/set/1", false},
        {"kovrin/other/3/set/1", false},
        {"kovrin/gw/3/set/70000", false},
        {"kovrin/gw/3/state", false},
    };
    for (const Case& c : cases) {
        // Both start at -1, which no accepted row expects, so a parser that returns true without
        // filling them is noticed. What a refused topic leaves in them is not checked.
        int device = -1, reg = -1;
        EXPECT_EQ(parse_set_topic("kovrin/gw", c.topic, device, reg), c.ok) << c.topic;
        if (c.ok) {
            EXPECT_EQ(std::make_pair(device, reg), std::make_pair(c.device, c.reg));
        }
    }
    // Online only on values of a cycle of this run.
    const struct {
        // The same status text stands beside "fresh", "reloaded" and "not_ready", and only the
        // first is online: the text alone does not decide, the state has to agree.
        const char* status;
        const char* state;
        bool online;
    } statuses[] = {
        {"不支持变量", "fresh", true},      {"数据未就绪", "not_ready", false},
        {"数据已超时", "stale", false},     {"不支持变量", "reloaded", false},
        {"不支持变量", "not_ready", false},
    };
    for (const auto& s : statuses)
        EXPECT_EQ(meter_online(StatusBody{s.status, s.state}), s.online) << s.state;
}

// Empties what is due at the given time and writes each message as "topic=payload", so a test can
// compare order and content in one go. A cleared topic has an empty payload and shows as
// "gone/config=". Since take() hands a message out once, a second call shows only what became due
// since.
std::vector<std::string> taken(MqttOutbox& box,
                               MqttOutbox::Clock::time_point now = MqttOutbox::Clock::now()) {
    std::vector<std::string> out;
    for (const auto& o : box.take(now)) out.push_back(o.message.topic + "=" + o.message.payload);
    return out;
}

// While the broker is away a retained topic keeps its newest payload only,
// each goes out in the order topics changed and again at every connect; a
// topic cleared once is not cleared again; results follow the retained.
// A batch holds the leading rows of one length (a plug-in whose record grew
// starts a new batch), and a batch waits batch_ms from its first record's
// stored time, never longer (a clock set back), never less than nothing.
TEST(MqttBatch, APayloadHoldsRowsOfOneLengthAndWaitsItsTimeAtMost) {
    // Builds a stored row whose time and bytes follow from its number: row(3, 120) is stored at
    // 3000 ms and holds 120 bytes of value 3.
    auto row = [](int64_t seq, size_t length) {
        StoredRecord r;
        r.device_id = 4;
        r.seq = seq;
        r.stored_ms = 1000 * seq;
        r.bytes.assign(length, static_cast<unsigned char>(seq));
        return r;
    };
    const struct {
        const char* name;
        std::vector<StoredRecord> rows;
        // How many leading rows the payload must cover. With lengths 113, 113, 120, 120 it is 2;
        // the caller has to put the other two in a batch of their own.
        size_t taken;
    } cases[] = {
        {"one length", {row(1, 113), row(2, 113), row(3, 113)}, 3},
        {"a longer record", {row(1, 113), row(2, 113), row(3, 120), row(4, 120)}, 2},
        {"one record", {row(9, 113)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload, why;
        size_t taken = 0;
        ASSERT_TRUE(batch_payload(4, c.rows, payload, taken, why)) << why;
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(payload.compare(0, 4, "KVBT"), 0);
    }
    std::string payload, why;
    size_t taken = 0;
    // No rows is refused, not turned into an empty batch, so a caller must have at least one row
    // in hand.
    EXPECT_FALSE(batch_payload(4, {}, payload, taken, why));
    using std::chrono::milliseconds;
    EXPECT_EQ(batch_wait(50000, 50000, 10000), milliseconds(10000));
    EXPECT_EQ(batch_wait(50000, 53500, 10000), milliseconds(6500));
    EXPECT_EQ(batch_wait(50000, 90000, 10000), milliseconds(0)) << "an outage's records";
    EXPECT_EQ(batch_wait(50000, 20000, 10000), milliseconds(10000)) << "a clock set back";
}

TEST(MqttOutbox, RetainedTopicsKeepTheirNewestPayloadAndGoAgainAtEveryConnect) {
    MqttOutbox box(false);
    box.retain("s/1/state", "a");
    box.retain("s/2/state", "b");
    // This replaces "a", which is never sent; the topic still goes ahead of "s/2/state", though
    // its newest payload came after "b".
    box.retain("s/1/state", "c");
    // An empty retained payload is how MQTT makes a broker forget the message it keeps for a
    // topic.
    box.clear_once("gone/config");
    box.send({{"s/1/set/5/result", "r", false}, false});
    EXPECT_EQ(taken(box), (std::vector<std::string>{"s/1/state=c", "s/2/state=b",
                                                    "gone/config=", "s/1/set/5/result=r"}));
    EXPECT_TRUE(taken(box).empty());
    // A new connection makes retained payloads due again, as the broker may have lost them. The
    // clearing and the result have gone out once and do not come back.
    box.up(true);
    EXPECT_EQ(taken(box), (std::vector<std::string>{"s/1/state=c", "s/2/state=b"}));
}

// A retained payload kept compressed goes as it came, at every connect.
TEST(MqttOutbox, APackedPayloadGoesAsItCame) {
    MqttOutbox box(false);
    std::string config;
    // Forty nearly equal entries give a long text that compresses well, while the "{}" below is
    // too short to gain anything; both must come back byte for byte.
    for (int i = 0; i < 40; ++i) config += R"({"name":"Voltage )" + std::to_string(i) + R"("},)";
    box.retain("d/1/config", config, true);
    box.retain("d/2/config", "{}", true);
    const std::vector<std::string> expected{"d/1/config=" + config, "d/2/config={}"};
    EXPECT_EQ(taken(box), expected);
    box.up(true);
    // The second round shows that sending leaves the packed copy in place and usable.
    EXPECT_EQ(taken(box), expected);
}

// A thinned state goes at once, then not again before its interval is up;
// the newest payload goes when it is, and at the end, so that none is lost
// for good. Other retained topics are not held.
TEST(MqttOutbox, AThinnedStateWaitsForItsIntervalAndTheNewestGoesThen) {
    using Clock = MqttOutbox::Clock;
    const auto every = std::chrono::seconds(10);
    // Every call below is given its time as an offset from this one, so the test needs no sleeping
    // and does not depend on how fast the machine is.
    const Clock::time_point t0 = Clock::now();
    MqttOutbox box(true);
    box.retain_thinned("s/1/state", "a", every, t0);
    EXPECT_EQ(taken(box, t0), std::vector<std::string>{"s/1/state=a"});
    // "b" arrives 1 s after "a" was sent and is held; "c" replaces it a second later, so "b" is
    // never sent.
    box.retain_thinned("s/1/state", "b", every, t0 + std::chrono::seconds(1));
    box.retain("s/1/availability", "offline");
    box.retain_thinned("s/1/state", "c", every, t0 + std::chrono::seconds(2));
    EXPECT_EQ(taken(box, t0 + std::chrono::seconds(3)),
              std::vector<std::string>{"s/1/availability=offline"});
    EXPECT_TRUE(taken(box, t0 + std::chrono::seconds(9)).empty());
    // The interval counts from the last sending, at 0 s, not from the last change, at 2 s. Exactly
    // 10 s is already enough, while 9 s above was not.
    EXPECT_EQ(taken(box, t0 + std::chrono::seconds(10)), std::vector<std::string>{"s/1/state=c"});
    // Sent at 10 s: the next waits until 20 s, or the end of the run.
    box.retain_thinned("s/1/state", "d", every, t0 + std::chrono::seconds(11));
    EXPECT_TRUE(taken(box, t0 + std::chrono::seconds(12)).empty());
    box.up(true);  // a new connection: the newest of every retained topic
    // The new connection overrides the wait: "d" goes at 13 s although its interval runs until 20
    // s.
    EXPECT_EQ(taken(box, t0 + std::chrono::seconds(13)),
              (std::vector<std::string>{"s/1/availability=offline", "s/1/state=d"}));
    box.retain_thinned("s/1/state", "e", every, t0 + std::chrono::seconds(14));
    EXPECT_TRUE(taken(box, t0 + std::chrono::seconds(15)).empty());
    // Ending the run lifts the wait as well: at the same 15 s that gave nothing one line above,
    // "e" now goes.
    box.finish(std::chrono::milliseconds(0));
    EXPECT_EQ(taken(box, t0 + std::chrono::seconds(15)), std::vector<std::string>{"s/1/state=e"});
}

// Without a history the oldest message goes when the queue is full, counted.
// The network thread sleeps on the outbox's descriptor: whatever is handed
// over while it looks at what came must leave the descriptor readable, or
// the thread would sleep with work waiting.
TEST(MqttOutboxThreads, WorkHandedOverWhileTheNetworkThreadLooksWakesItAgain) {
    constexpr int kMessages = 200000;
    MqttOutbox box(false);
    std::thread producer([&box] {
        for (int i = 0; i < kMessages; ++i) box.send({{"t", std::to_string(i), false}, false});
    });
    // A turn as the network thread takes it: what came, then sleep. (A full
    // queue lets the oldest go: the last message ends it.)
    const std::string last = std::to_string(kMessages - 1);
    // Returns whether anything came and whether the final message was in it. Looking at the last
    // element is enough because messages keep their order and nothing is sent after that one. The
    // empty check comes first, as back() on an empty list is undefined.
    auto took_last = [&box, &last] {
        const auto got = box.take();
        return std::make_pair(!got.empty(), !got.empty() && got.back().message.payload == last);
    };
    int sleeps_with_work = 0;
    for (bool done = false; !done;) {
        // The descriptor is dealt with before the queue is emptied. The other way round, a message
        // handed over between the two calls could have its wake-up wiped and stay in the queue
        // unnoticed.
        box.woken();
        done = took_last().second;
        pollfd fd{box.wake_fd(), POLLIN, 0};
        // A readable descriptor means another turn. Only after 5 s of silence does the code below
        // look at whether work was left lying.
        if (done || poll(&fd, 1, 5000) > 0) continue;
        // Silence alone is no fault, since the producer may just be slow. It counts only if the
        // queue holds something that the descriptor did not announce.
        const auto [waiting, end] = took_last();
        sleeps_with_work += waiting;
        // The final message may be among those found here; without this the loop would wait for it
        // for ever.
        done = end;
    }
    // The producer holds a reference to the box, and destroying a thread that was not joined ends
    // the program, so nothing between its start and this line may return early.
    producer.join();
    EXPECT_EQ(sleeps_with_work, 0);
}

TEST(MqttOutbox, AFullQueueLetsTheOldestGoAndCountsIt) {
    MqttOutbox box(false);
    // Two more than fit: the payloads run from 0 to the limit plus 1, "0" and "1" are let go, and
    // the oldest one left is "2".
    for (size_t i = 0; i < MqttOutbox::kPlainLimit + 2; ++i)
        box.send({{"s/1/record", std::to_string(i), false}, true});
    const auto out = box.take();
    ASSERT_EQ(out.size(), MqttOutbox::kPlainLimit);
    EXPECT_EQ(out.front().message.payload, "2");
    box.event("counters", "", nullptr);
    const auto events = box.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<UplinkBody>(events[0].body).counters.dropped, 2u);
    // The backlog is still the full limit although take() has handed the messages out: taking a
    // record does not settle it.
    EXPECT_EQ(std::get<UplinkBody>(events[0].body).counters.backlog, MqttOutbox::kPlainLimit)
        << "a record let go is no longer owed";
}

// A database of the runner before sequence numbers: rows of two meters,
// interleaved.
void old_database(const std::string& path, const std::vector<int>& devices) {
    // The helper returns void because the ASSERT macros need that.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The table has neither sequence numbers nor delivery marks, so HistoryStore has to add what
    // it needs when it opens the file. The growing id is what keeps the row order.
    sqlite3_exec(db,
                 "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " device_id INTEGER NOT NULL, stored_at TEXT NOT NULL, data BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    for (size_t i = 0; i < devices.size(); ++i) {
        // Row i is stored on January i + 1 and holds the single byte i: the third device gets
        // 2026-01-03 and x'02'. The day is written with a fixed leading zero, so a list may hold
        // nine devices at most.
        const std::string sql =
            "INSERT INTO records(device_id, stored_at, data) VALUES(" + std::to_string(devices[i]) +
            ", '2026-01-0" + std::to_string(i + 1) + " 00:00:00', x'0" + std::to_string(i) + "')";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(db);
}

std::vector<int64_t> seqs(const HistoryStore& h, int device) {
    std::vector<int64_t> out;
    // Asks for the rows numbered above 0, thus from the first on, and for 100 at most; a test with
    // more rows would see a cut list.
    for (const auto& r : h.after(device, 0, 100)) out.push_back(r.seq);
    return out;
}

TEST(HistorySequence, ExistingRowsAreNumberedInRowOrderAndNewOnesFollow) {
    TempDir tmp;
    const std::string db = tmp.path("h.db");
    // Meter 1 owns the first, third and fourth rows and meter 2 the second and fifth, so each
    // meter must be numbered on its own: 1 to 3 and 1 to 2.
    old_database(db, {1, 2, 1, 1, 2});
    HistoryStore h(db);
    EXPECT_EQ(seqs(h, 1), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(seqs(h, 2), (std::vector<int64_t>{1, 2}));
    // Row order is kept: the third row of meter 1 holds byte 3.
    EXPECT_EQ(h.after(1, 2, 1).at(0).bytes, std::vector<unsigned char>{0x03});
    const unsigned char b = 9;
    // The meters are added in the opposite order to show that each goes on from its own last
    // number: meter 2 gets 3 and meter 1 gets 4.
    h.add(2, &b, 1);
    h.add(1, &b, 1);
    EXPECT_EQ(seqs(h, 1), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(seqs(h, 2), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_GT(h.after(1, 3, 1).at(0).stored_ms, 0);
    // Opened again: nothing renumbered.
    HistoryStore again(db);
    EXPECT_EQ(seqs(again, 1), (std::vector<int64_t>{1, 2, 3, 4}));
}

// A local time as the old database holds it.
std::chrono::system_clock::time_point local(const char* text) {
    std::tm tm{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &tm);
    // With -1 mktime works out for itself whether summer time applies, so the cutoff means the
    // same local time as the text in the database, whatever the zone of the machine.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// What pruning consults: undelivered rows before a cutoff, over every
// uplink that tracks a meter.
TEST(HistorySequence, PruneGuardCountsRowsAnUplinkHasNotHadAcknowledged) {
    TempDir tmp;
    const std::string db = tmp.path("h.db");
    old_database(db, {1, 1, 2, 1, 2});  // stored 2026-01-01 .. 2026-01-05
    HistoryStore h(db);
    EXPECT_EQ(h.undelivered_before(local("2027-01-01 00:00:00")), 0) << "no uplink, none owed";
    h.track_uplink("a", {1, 2});
    EXPECT_EQ(h.delivered("a", 1), 3) << "a new uplink starts at the newest row";
    // Marks can be set back, which the test uses to make an uplink that is behind: after this "a"
    // lacks rows 2 and 3 of meter 1, and after the next line both rows of meter 2.
    h.set_delivered("a", 1, 1);
    h.set_delivered("a", 2, 0);
    struct Case {
        const char* before;
        int64_t undelivered;
    };
    // Meter 1: rows 2 (01-02) and 3 (01-04) open; meter 2: rows 1 (01-03), 2 (01-05).
    const Case cases[] = {
        {"2026-01-02 00:00:00", 0},
        {"2026-01-03 00:00:00", 1},
        {"2026-01-04 00:00:00", 2},
        {"2027-01-01 00:00:00", 4},
    };
    // The cutoff itself is not included: at 01-02 00:00:00 the row stored in that very second is
    // not counted, giving 0. At 01-04 the count is 2, row 2 of meter 1 and row 1 of meter 2, while
    // the row of 01-04 stays out.
    for (const Case& c : cases)
        EXPECT_EQ(h.undelivered_before(local(c.before)), c.undelivered) << c.before;
    // 80 years of 365 days after 1970 fall in December 2049, beyond what a signed 32-bit count of
    // seconds can hold.
    const auto past_2038 = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 80));
    EXPECT_EQ(h.undelivered_before(past_2038), 4) << "a cutoff past 2038";
    // A second uplink behind on the same row counts it once.
    h.track_uplink("b", {1});
    // "b" lacks rows 1 to 3 of meter 1 and "a" lacks rows 2 and 3. Counted once each these are
    // three rows, and with the two of meter 2 the total is 5, not 7.
    h.set_delivered("b", 1, 0);
    EXPECT_EQ(h.undelivered_before(local("2027-01-01 00:00:00")), 5);
    h.set_delivered("a", 1, 3);
    h.set_delivered("a", 2, 2);
    // A row stops counting only when every uplink that tracks its meter has it, so "b" has to
    // catch up too before the count reaches 0.
    h.set_delivered("b", 1, 3);
    EXPECT_EQ(h.undelivered_before(local("2027-01-01 00:00:00")), 0);
}

// Keeps a copy of every event the bus hands it, so a test can look afterwards at what other
// outputs published.
struct Recorder : Output {
    void write(const std::vector<Event>& batch) override {
        events.insert(events.end(), batch.begin(), batch.end());
    }
    std::vector<Event> events;
};

TEST(HistorySequence, PruningRowsAnUplinkStillOwesSaysHowMany) {
    TempDir tmp;
    const std::string db = tmp.path("h.db");
    old_database(db, {1, 1, 2, 1, 2});  // months old
    HistoryStore h(db);
    h.track_uplink("a", {1, 2});
    h.set_delivered("a", 1, 1);  // meter 1 owes rows 2 and 3,
    h.set_delivered("a", 2, 0);  // meter 2 both of its rows
    EventBus bus;
    HistoryOutput out(h, bus, 1);
    Recorder rec;
    // The history output is given the bus as well as being added to it: it reads events from there
    // and publishes its own errors back, where the recorder finds them. Both are added before the
    // first event is published.
    bus.add(out, out.options());
    bus.add(rec, OutputOptions("recorder"));
    // A single new record for meter 1 is enough to have the old rows of both meters pruned.
    bus.publish(Event(1, HistoryBody{{1, 2, 3}}));
    bus.flush();
    // The recorded events are read only after the bus has finished, so the error that pruning
    // raised has arrived by then.
    bus.finish();
    std::vector<std::string> errors;
    for (const auto& r : rec.events)
        if (const auto* err = r.as<ErrorBody>()) errors.push_back(err->message);
    // One message covers both meters; a message per meter or per row would fail here.
    ASSERT_EQ(errors.size(), 1u);
    // Two rows of meter 1 and two of meter 2 make the 4. Row 1 of meter 1 is dropped too but was
    // delivered, so it is not in the count.
    EXPECT_NE(errors[0].find("drops 4 stored records"), std::string::npos) << errors[0];
    // The new row is numbered 4 although rows 1 to 3 are gone: pruning does not start the numbers
    // again, which would put new rows below the delivery marks.
    EXPECT_EQ(seqs(h, 1), std::vector<int64_t>{4}) << "the new row stays";
}
}  // namespace
