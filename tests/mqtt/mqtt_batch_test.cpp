// An uplink of "records": "batch": a meter's records in batch payloads on
// <prefix>/<device>/records, read back through `kovrin-gw decode` against
// the history's own rows, and when a batch goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "broker.h"
#include "gw/outputs/mqtt/mqtt_output.h"
#include "gw/store/delivery_log.h"
#include "gw/store/history_store.h"
#include "uplink_site.h"

using namespace kovrin::gw;

namespace {
// What the subscriber writes a line: retained, topic, arrival, payload.
constexpr const char* kHexFormat = "%r %t %U %x";

struct BatchMessage {
    int device_id = 0;
    double arrived = 0;              // Unix seconds, as the subscriber took it
    std::vector<std::string> lines;  // `kovrin-gw decode`'s, one a record
};

// A closing newline adds no empty line, so the size is the number of records printed. The tests
// compare it with record counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs `kovrin-gw ARGS` (its standard input from `input`, when named).
Finished gw_command(const std::string& args, const std::string& input = "/dev/null") {
    // The program and the input file reach the shell as $0 and $1, so their paths need no quoting.
    // ARGS is pasted into the command and split by the shell. The wrapper variable is unquoted on
    // purpose: unset, it vanishes instead of becoming an empty program name.
    return run_program({"/bin/sh", "-c", "exec $KOVRIN_EXEC_WRAPPER \"$0\" " + args + " <\"$1\"",
                        gw_path(), input});
}

// Two digits make a byte, so "2b" gives 43; a lone last digit is dropped.
std::string bytes_of_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Every batch the subscriber received, in arrival order, each decoded by
// `kovrin-gw decode`.
std::vector<BatchMessage> batches(const TempDir& tmp, const Subscriber& sub) {
    std::vector<BatchMessage> out;
    for (const auto& r : sub.received()) {
        // Starts the search just before the 8 characters of "/records" and finds the slash ahead
        // of the device. In "p/12/records", 12 characters long, it starts at index 3 and stops at
        // 1, so the device is read from "12/records" and stoi ends at the slash. For a topic under
        // 9 characters the subtraction wraps and the whole topic is searched; the size test below
        // then skips it.
        const size_t level = r.topic.rfind('/', r.topic.size() - 9);
        // Subscriber::received takes the retain flag and topic off the line, so the payload here
        // is the arrival time, a space and the hex digits.
        const size_t space = r.payload.find(' ');
        if (r.topic.size() < 9 || r.topic.compare(r.topic.size() - 8, 8, "/records") != 0 ||
            level == std::string::npos || space == std::string::npos)
            continue;
        BatchMessage m;
        m.device_id = std::stoi(r.topic.substr(level + 1));
        m.arrived = std::stod(r.payload.substr(0, space));
        // Callers poll this function and get all messages again each time. The cache keeps that
        // from starting a decode process for every old message on every pass. The exit status is
        // therefore checked only when a payload is first met.
        static std::map<std::string, std::vector<std::string>> decoded;  // by payload
        const std::string hex = r.payload.substr(space + 1);
        if (!decoded.count(hex)) {
            const Finished ran = gw_command("decode", tmp.write("batch.bin", bytes_of_hex(hex)));
            EXPECT_EQ(ran.status, 0) << r.topic;
            decoded[hex] = lines_of(ran.out);
        }
        m.lines = decoded[hex];
        out.push_back(std::move(m));
    }
    return out;
}

int64_t seq_of(const std::string& line) { return json_of(line)["seq"].asInt64(); }

double stored_at(const std::string& line) {
    const std::string t = json_of(line)["stored_at"].asString();  // 2027-01-04T16:08:48.123+00:00
    // Reads by position: 0-18 date and time, 19-22 the fraction, 23 the sign, 24-25 and 27-28 the
    // offset. It needs exactly three fraction digits. timegm takes the fields as UTC whatever the
    // local zone is, and the offset is then subtracted.
    std::tm tm{};
    strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    const double offset = (std::stoi(t.substr(24, 2)) * 3600 + std::stoi(t.substr(27, 2)) * 60) *
                          (t[23] == '-' ? -1 : 1);
    return static_cast<double>(timegm(&tm)) + std::stod(t.substr(19, 4)) - offset;
}

// Records of each meter among `got`, first arrivals, all lines.
std::map<int, int64_t> records_arrived(const std::vector<BatchMessage>& got) {
    // Keeps the highest seq of each meter, not a count, so a hole below it does not show here. A
    // meter with no lines has no entry.
    std::map<int, int64_t> out;
    for (const auto& m : got)
        for (const auto& line : m.lines)
            out[m.device_id] = std::max(out[m.device_id], seq_of(line));
    return out;
}

// Waits until the subscriber has every stored record of `devices`.
std::vector<BatchMessage> all_batches(const TempDir& tmp, const Subscriber& sub,
                                      const std::string& db, const std::vector<int>& devices) {
    HistoryStore h(db, true);
    std::vector<BatchMessage> got;
    // Up to 100 passes with 200 ms between them. When they run out, what has arrived is returned
    // without an error, and the caller's own checks have to notice what is missing.
    for (int i = 0; i < 100; ++i) {
        got = batches(tmp, sub);
        const auto arrived = records_arrived(got);
        bool all = true;
        // The newest seq is read afresh on each pass. count comes first because at() throws for a
        // meter that has sent nothing yet.
        for (int d : devices) all = all && arrived.count(d) && arrived.at(d) >= h.newest_seq(d);
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return got;
}

std::string batch_config(const Site& site, const Broker& broker, const std::string& db,
                         int batch_ms, int batch_records) {
    Json::Value extra;
    extra["records"] = "batch";
    extra["batch_ms"] = batch_ms;
    extra["batch_records"] = batch_records;
    Json::Value doc = json_of(site_config(site.meters(), broker, db, extra));
    doc["history_commit_ms"] = 100;
    return Json::FastWriter().write(doc);
}

// Each meter's delivery mark in the history.
std::map<int, int64_t> marks(const std::string& db, const std::string& cfg) {
    const Json::Value doc = json_of(cfg);
    // Marks are kept by uplink name, so the name is derived from the same configuration that the
    // runner was given.
    const std::string uplink = MqttOutput::uplink_name(parse_mqtt_config(doc["mqtt"], "site"));
    std::map<int, int64_t> out;
    const auto log = open_delivery_log(db);
    for (int d : {1, 2}) out[d] = log->delivered(uplink, d);
    return out;
}
}  // namespace

// Three runs of one history: a clean stop, then a SIGKILL. Decoded, the
// first arrival of every record is, in order and byte for byte, what
// `history --seq --json` prints of the history's rows; a record arrives
// twice only when the SIGKILL took its mark with it.
TEST(MqttBatchThreads, BatchesDecodeToTheHistorysRowsAcrossARestartAndASigkill) {
    REQUIRE_BROKER();
    TempDir tmp;
    Broker broker(tmp.path(""));
    Site site;
    Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/+/records"},
                   "kovrin-test-backend", kHexFormat);
    const std::string db = tmp.path("h.db");
    const int kBatchRecords = 8;
    const std::string text = batch_config(site, broker, db, 300, kBatchRecords);
    const std::string cfg = tmp.write("gw.json", text);
    // The ASSERTs leave only this lambda, and the test carries on with the next run after one
    // fails. A zero exit status is expected of SIGTERM alone, since a process ended by SIGKILL has
    // no exit code of its own.
    auto run = [&](int signal) {
        Runner gw({"run", "--config", cfg, "--json"});
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        ASSERT_TRUE(stored(gw, 40, 30000));
        gw.stop(signal);
        const int status = gw.finish(20000);
        if (signal == SIGTERM) {
            EXPECT_EQ(status, 0);
        }
    };
    run(SIGTERM);
    {
        HistoryStore h(db, true);
        EXPECT_EQ(marks(db, text),
                  (std::map<int, int64_t>{{1, h.newest_seq(1)}, {2, h.newest_seq(2)}}))
            << "a clean stop sends the records a batch still held";
    }
    run(SIGKILL);
    // Has to be read before the third run, which moves the marks on. It is the bound for repeats
    // checked at the end.
    const std::map<int, int64_t> kept = marks(db, text);
    run(SIGTERM);

    const auto got = all_batches(tmp, sub, db, {1, 2});
    HistoryStore h(db, true);
    for (int d : {1, 2}) {
        SCOPED_TRACE("meter " + std::to_string(d));
        const int64_t newest = h.newest_seq(d);
        const Finished rows = gw_command("history --db " + db + " --device " + std::to_string(d) +
                                         " --seq 1-" + std::to_string(newest) + " --json");
        ASSERT_EQ(rows.status, 0);
        const std::vector<std::string> want = lines_of(rows.out);
        // As many rows as the newest seq means that the history has no holes from 1 on, so record
        // seq can be looked up at want[seq - 1].
        ASSERT_EQ(static_cast<int64_t>(want.size()), newest);
        std::vector<std::string> first;
        std::set<int64_t> seen, again;
        size_t messages = 0;
        for (const auto& m : got) {
            if (m.device_id != d) continue;
            ++messages;
            EXPECT_LE(m.lines.size(), static_cast<size_t>(kBatchRecords));
            for (const auto& line : m.lines) {
                const int64_t seq = seq_of(line);
                ASSERT_TRUE(seq >= 1 && seq <= newest) << line;
                EXPECT_EQ(line, want[static_cast<size_t>(seq - 1)])
                    << "a record changed on its way";
                // insert reports whether the seq is new. Only first arrivals go into the list
                // compared with the history, so a repeat does not upset its order.
                if (seen.insert(seq).second)
                    first.push_back(line);
                else
                    again.insert(seq);
            }
        }
        EXPECT_EQ(first, want) << "not every record, or not in order";
        // Asks for more than two records a message on average: 120 records must come in fewer than
        // 60 messages.
        EXPECT_LT(messages, want.size() / 2) << "records were not batched";
        // Records up to the mark were noted as delivered before the kill, so only later ones may
        // come twice.
        for (int64_t seq : again) EXPECT_GT(seq, kept.at(d)) << "sent again below the mark";
    }
}

// When a batch goes: once batch_records wait; batch_ms after its first
// record was stored, not before; and what waited through an outage at once.
TEST(MqttBatchThreads, ABatchGoesWhenFullWhenDueAndAtOnceAfterAnOutage) {
    REQUIRE_BROKER();
    struct Case {
        const char* name;
        int batch_ms, batch_records;
        bool outage;
    };
    // Each case puts the limits it does not test out of reach. An hour cannot pass in "full",
    // 10000 records do not gather in "due", and after the outage neither limit can be what sends
    // the batch.
    const Case cases[] = {
        {"full", 3600000, 5, false},
        {"due", 1000, 10000, false},
        {"after an outage", 3600000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Broker broker(tmp.path(""));
        Site site;
        Subscriber sub(broker, tmp.path("sub.txt"), {std::string(kPrefix) + "/+/records"},
                       "kovrin-test-backend", kHexFormat);
        const std::string db = tmp.path("h.db");
        Runner gw(
            {"run", "--config",
             tmp.write("gw.json", batch_config(site, broker, db, c.batch_ms, c.batch_records)),
             "--json"});
        ASSERT_TRUE(
            gw.wait_for([](const Json::Value& e) { return mqtt_state(e, "connected"); }, 20000));
        ASSERT_TRUE(stored(gw, 60, 30000));
        if (c.outage) {
            broker.stop();
            ASSERT_TRUE(stored(gw, 60, 30000));
            ASSERT_TRUE(broker.start());
            // The target is fixed once the broker is back. The runner goes on storing, and with an
            // hour to wait its newer records need not arrive before the stop.
            std::map<int, int64_t> newest;
            {
                HistoryStore h(db, true);
                for (int d : {1, 2}) newest[d] = h.newest_seq(d);
            }
            auto arrived = records_arrived(batches(tmp, sub));
            for (int i = 0; i < 100 && !(arrived[1] >= newest[1] && arrived[2] >= newest[2]); ++i) {
                stored(gw, 1, 200);  // keeps reading the runner's events
                arrived = records_arrived(batches(tmp, sub));
            }
            EXPECT_GE(arrived[1], newest[1]) << "what waited through the outage waits on";
            EXPECT_GE(arrived[2], newest[2]) << "what waited through the outage waits on";
        }
        // Taken before the SIGTERM, because the stop also sends batches that are neither full nor
        // due, and those would break the checks below.
        const auto before_stop = batches(tmp, sub);
        gw.stop(SIGTERM);
        ASSERT_EQ(gw.finish(20000), 0);
        EXPECT_FALSE(before_stop.empty());
        for (const auto& m : before_stop) {
            ASSERT_FALSE(m.lines.empty());
            EXPECT_LE(m.lines.size(), static_cast<size_t>(c.batch_records));
            const double first = stored_at(m.lines.front());
            if (c.batch_records == 5) {
                EXPECT_EQ(m.lines.size(), 5u) << "went before it was full";
            }
            if (c.batch_ms == 1000) {
                // The arrival is the subscriber's time and the other the record's own, so 10 ms
                // are allowed between them. The next check bounds the span of stored times within
                // one batch to less than twice batch_ms.
                EXPECT_GE(m.arrived - first, 0.99) << "went before its time";
                EXPECT_LT(stored_at(m.lines.back()) - first, 2.0) << "waited past its time";
            }
        }
        if (c.batch_ms == 1000) {
            EXPECT_GE(before_stop.size(), 2u);
        }
        // The stop sends what still waited.
        const auto all = all_batches(tmp, sub, db, {1, 2});
        HistoryStore h(db, true);
        const auto arrived = records_arrived(all);
        // The runner has ended and the history no longer grows, so the newest seq must match
        // exactly.
        for (int d : {1, 2}) EXPECT_EQ(arrived.at(d), h.newest_seq(d)) << "meter " << d;
    }
}
