// Resend requests on <prefix>/<device>/resend against a broker of the test's
// own: every request gets exactly one result, the records sent are the
// history's rows byte for byte, a pruned part is named, and the delivery
// marks stay where they were.
#include "gw/outputs/mqtt/mqtt_resend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"
#include "e2e_support.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "gw/store/history_store.h"
#include "gw/store/record_payload.h"
#include "uplink_site.h"

using namespace kovrin::gw;

namespace {
// The uplink's section sets no prefix of its own, so this must equal what parse_mqtt_config makes
// of the name "gw"; otherwise neither the requests nor the subscriptions meet the uplink.
const std::string kAt = "kovrin/gw";

// Meter 1 holds rows 31 to 200 (1 to 30 were pruned), meter 2 rows 1 to 5.
// (A row's place in the history is the second it was stored in.)
void fill_history(const std::string& db) {
    HistoryStore h(db);
    auto add = [&h](int device, int i) {
        // The second byte is the loop index, one less than the row number: row 31 of meter 1 holds
        // 1, 30, 0x5a. With indexes up to 199 it fits a byte and no two rows of a meter are alike,
        // so a wrong or shifted row shows in the comparison.
        const unsigned char bytes[3] = {static_cast<unsigned char>(device),
                                        static_cast<unsigned char>(i), 0x5a};
        h.add(device, bytes, sizeof bytes);
    };
    for (int i = 0; i < 30; ++i) add(1, i);
    // The cut is the next whole second after the first 30 rows. If they end at 7.4 s, the cut is 8
    // s and the sleep lasts until 8.005 s, so those rows are stored in a second before the cut and
    // the later ones in or after it. Without the sleep both groups could share a second and prune
    // could not part them.
    const auto cut =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::seconds(1);
    std::this_thread::sleep_until(cut + std::chrono::milliseconds(5));
    for (int i = 30; i < 200; ++i) add(1, i);
    for (int i = 0; i < 5; ++i) add(2, i);
    h.prune(cut);
}

// The record payloads the history holds of meter 1 from `from` to `to`.
std::vector<std::string> history_payloads(const std::string& db, int64_t from, int64_t to) {
    // Builds the expected payloads from the database with record_payload, both ends of the range
    // included, so the test compares what was sent with the stored rows and not with literals.
    std::vector<std::string> out;
    HistoryStore h(db, true);
    h.by_seq(1, from, to, [&out](const StoredRecord& r) { out.push_back(record_payload(r)); });
    return out;
}

void request(const Broker& broker, const std::string& device, const std::string& payload,
             bool retain = false) {
    // Publishes through a mosquitto_pub process at QoS 1 and waits up to 5 s for it to end. The
    // client leaves once the broker has acknowledged the message, so requests made one after
    // another reach the broker in that order.
    std::vector<std::string> argv = {"/usr/bin/mosquitto_pub",      "-h", "127.0.0.1", "-p",
                                     std::to_string(broker.port()), "-q", "1",         "-t",
                                     kAt + "/" + device + "/resend"};
    // The client sends a zero-length message with -n; the "no payload" case takes this branch.
    if (payload.empty()) {
        argv.push_back("-n");
    } else {
        argv.push_back("-m");
        argv.push_back(payload);
    }
    if (retain) argv.push_back("-r");
    ChildProcess(argv).wait(5000);
}

struct Seen {
    std::vector<Received> results;
    std::vector<std::string> records;  // payloads, in arrival order
};

// Sorts everything received so far by the end of its topic: 14 is the length of "/resend/result"
// and 7 that of "/record". It reads the subscriber's whole list anew at each call, so two calls
// can be compared by their sizes.
Seen seen(const Subscriber& sub) {
    Seen out;
    for (const auto& r : sub.received()) {
        if (r.topic.size() > 14 && r.topic.compare(r.topic.size() - 14, 14, "/resend/result") == 0)
            out.results.push_back(r);
        else if (r.topic.size() > 7 && r.topic.compare(r.topic.size() - 7, 7, "/record") == 0)
            out.records.push_back(r.payload);
    }
    return out;
}

// Polls 400 times, 25 ms apart, so it gives up after about 10 s. It is content with more than n
// results; a caller that wants exactly n has to check the count itself.
bool results_reach(const Subscriber& sub, size_t n) {
    for (int i = 0; i < 400; ++i) {
        if (seen(sub).results.size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

struct ResendCase {
    const char* name;
    std::string device;
    std::string payload;
    std::string result;  // the whole result payload
    // Compared for meter 1 alone. The case of meter 2 leaves both at 0 although 5 rows are sent,
    // and rests on its result text.
    int64_t first = 0;   // the rows sent, none when first is 0
    int64_t last = 0;
};

// The backslashes are part of the expected text: the result is compared as raw JSON, where a quote
// inside a string is written with a backslash before it.
const char kShape[] = "refused: the payload must be {\\\"from\\\": S, \\\"to\\\": E}";

// The range is spliced in after "from":, so it has to bring the "to" member along: "9,\"to\":5"
// gives {"from":9,"to":5,...}. The default stands for requests whose numbers are not echoed and
// gives null for both.
std::string refused(const std::string& why, const std::string& range = "null,\"to\":null") {
    return "{\"from\":" + range + ",\"sent\":0,\"result\":\"" + why + "\"}";
}

// The result echoes the range asked for, while "sent" counts the rows that exist in it: 195 to 250
// gives 195 to 200, so 6, and 1 to 100000 gives 31 to 200, so 170. The limit goes by the width of
// the range and not by the rows found, which is why 1 to 100001 is refused with the same 170 rows
// in store.
const std::vector<ResendCase> kCases = {
    {"a range", "1", R"({"from":40,"to":59})", R"({"from":40,"to":59,"sent":20,"result":"sent"})",
     40, 59},
    {"one record, members the other way round", "1", R"({"to":31,"from":31})",
     R"({"from":31,"to":31,"sent":1,"result":"sent"})", 31, 31},
    {"a range partly pruned", "1", R"({"from":1,"to":40})",
     R"({"from":1,"to":40,"sent":10,"result":"pruned below 31"})", 31, 40},
    {"a range wholly pruned", "1", R"({"from":5,"to":9})",
     R"({"from":5,"to":9,"sent":0,"result":"pruned below 31"})"},
    {"past the newest", "1", R"({"from":195,"to":250})",
     R"({"from":195,"to":250,"sent":6,"result":"not yet stored past 200"})", 195, 200},
    {"the most records one request may ask for", "1", R"({"from":1,"to":100000})",
     R"({"from":1,"to":100000,"sent":170,"result":"pruned below 31; not yet stored past 200"})", 31,
     200},
    {"one record too many", "1", R"({"from":1,"to":100001})",
     refused("refused: 100001 records, more than 100000", "1,\"to\":100001")},
    {"from past to", "1", R"({"from":9,"to":5})", refused("refused: 9 is past 5", "9,\"to\":5")},
    {"from 0", "1", R"({"from":0,"to":5})",
     refused("refused: sequence numbers start at 1", "0,\"to\":5")},
    {"a negative from", "1", R"({"from":-3,"to":5})",
     refused("refused: sequence numbers start at 1", "-3,\"to\":5")},
    {"no to", "1", R"({"from":1})", refused("refused: \\\"to\\\" is required")},
    {"from as a string", "1", R"({"from":"1","to":5})",
     refused("refused: \\\"from\\\" must be a sequence number")},
    {"a fraction", "1", R"({"from":1,"to":5.5})",
     refused("refused: \\\"to\\\" must be a sequence number")},
    {"past 64 bits", "1", R"({"from":1,"to":99999999999999999999})",
     refused("refused: \\\"to\\\" must be a sequence number")},
    {"an unknown key", "1", R"({"from":1,"to":5,"device":1})",
     refused("refused: unknown key \\\"device\\\"")},
    {"a key twice", "1", R"({"from":1,"from":2,"to":5})", refused(kShape)},
    {"not JSON", "1", "40-59", refused(kShape)},
    {"a list", "1", "[40,59]", refused(kShape)},
    {"junk after the object", "1", R"({"from":1,"to":5} x)", refused(kShape)},
    {"no payload", "1", "", refused(kShape)},
    {"a meter the uplink does not carry", "7", R"({"from":1,"to":5})",
     refused("refused: no meter 7", "1,\"to\":5")},
    {"a device as a word", "abc", R"({"from":1,"to":5})",
     refused("refused: the device must be a number from 0 to 999999999")},
    {"a device with a leading zero", "01", R"({"from":1,"to":5})",
     refused("refused: the device must be a number from 0 to 999999999")},
    {"another meter's rows", "2", R"({"from":1,"to":5})",
     R"({"from":1,"to":5,"sent":5,"result":"sent"})"},
};

TEST(MqttResend, EveryRequestGetsOneResultAndTheRowsOfTheHistory) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    const std::string db = tmp.path("h.db");
    fill_history(db);
    // Kept by the broker before the uplink subscribes: refused, at every connect.
    request(broker, "1", R"({"from":40,"to":41})", true);
    // Subscribed before the uplink exists, so that its answer to the retained request, the first
    // thing awaited below, cannot be missed.
    Subscriber sub(broker, tmp.path("got.txt"), {kAt + "/+/resend/result", kAt + "/+/record"});
    Json::Value section;
    section["url"] = broker.url();
    section["discovery"] = false;
    const MqttConfig config = parse_mqtt_config(section, "gw");
    EventBus bus;
    MqttOutput uplink(config, DiscoverySite{"gw", "", 1000}, "", {{1, "", "", {}}, {2, "", "", {}}},
                      db, bus, {});
    bus.add(uplink, uplink.options());
    ASSERT_TRUE(results_reach(sub, 1)) << "the uplink never answered";
    EXPECT_EQ(seen(sub).results[0].payload,
              refused("refused: a retained request is not carried out", "40,\"to\":41"));
    for (const ResendCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The lists only grow, so the sizes taken before the request mark where its own result and
        // records begin. The records are read as soon as the result is seen, so the case also
        // needs the rows to arrive ahead of their result.
        const Seen before = seen(sub);
        request(broker, c.device, c.payload);
        ASSERT_TRUE(results_reach(sub, before.results.size() + 1));
        const Seen after = seen(sub);
        ASSERT_EQ(after.results.size(), before.results.size() + 1);
        const Received& got = after.results.back();
        EXPECT_EQ(got.topic, kAt + "/" + c.device + "/resend/result");
        EXPECT_EQ(got.payload, c.result);
        const std::vector<std::string> sent(after.records.begin() + before.records.size(),
                                            after.records.end());
        if (c.device == "1") {
            EXPECT_EQ(sent,
                      c.first ? history_payloads(db, c.first, c.last) : std::vector<std::string>{});
        }
    }
    // The bus is finished before the marks are read and the results counted a last time. The total
    // is one per case plus one for the retained request, so a second answer that came after its
    // case had been checked still fails here.
    bus.finish();
    HistoryStore h(db, true);
    EXPECT_EQ(h.delivered(MqttOutput::uplink_name(config), 1), 200) << "a resend moved a mark";
    EXPECT_EQ(h.delivered(MqttOutput::uplink_name(config), 2), 5);
    EXPECT_EQ(seen(sub).results.size(), kCases.size() + 1) << "a result came twice";
}
}  // namespace
