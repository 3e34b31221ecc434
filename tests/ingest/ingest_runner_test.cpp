// A real runner's records through a broker that drops some of them: the
// ingest finds the gap, asks the runner for it on its resend topic, and
// ends holding exactly the runner's history, byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "broker.h"
#include "e2e_support.h"
#include "gw/store/history_store.h"
#include "ingest/pg.h"
#include "pg_fixture.h"
#include "uplink_site.h"

namespace {
using kovrin::ingest::Pg;
using kovrin::ingest::PgError;
using kovrin::ingest::PgRow;

// Opens a new connection for each call. A query that fails gives no rows, just as one that finds
// nothing, so a caller can poll for tables that may not be there yet; where rows are required, the
// caller must check their number.
std::vector<PgRow> rows_of(const std::string& conninfo, const std::string& sql) {
    try {
        Pg db(conninfo);
        return db.query(sql);
    } catch (const PgError&) {
        return {};
    }
}

// Each meter's ledger: "device held newest open-gaps".
std::string ledger(const std::string& conninfo) {
    // A meter 1 held up to 57, with 57 its newest and no gap open, gives "1 57 57 0" and a
    // newline. Gaps are matched to meters by device alone, which suits a store filled by a single
    // gateway.
    std::string out;
    for (const PgRow& r : rows_of(conninfo,
                                  "SELECT device, held, newest_seq, (SELECT count(*) FROM gaps g "
                                  "WHERE g.device = m.device AND NOT lost) FROM meters m "
                                  "ORDER BY device"))
        out += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
    return out;
}

// Returned by pointer, so that a test can end one process and put its successor in the same
// variable.
std::unique_ptr<ChildProcess> start_ingest(const std::string& config, const std::string& log) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{KOVRIN_INGEST_PATH, "run", "--config", config}, log);
}

std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the runner's events for `ms` (its output must not fill up).
void follow(Runner& gw, int ms) {
    // The condition is never met, so the call reads events for the full time. That also makes it
    // the pause between looks in the polling loops.
    gw.wait_for([](const Json::Value&) { return false; }, ms);
}
}  // namespace

TEST(IngestRunner, AGapIsRepairedThroughTheRunnersResend) {
    REQUIRE_BROKER();
    TempDir t;
    mkdir(t.path("broker").c_str(), 0700);
    // A client's queue of 5: what comes while the ingest is away is dropped.
    Broker broker(t.path("broker"), "max_queued_messages 5\n");
    TestDatabase tdb;
    Site site(2);
    const std::string history = t.path("history.db");
    Runner gw({"run", "--json", "--config",
               t.write("gw.json", site_config(site.meters(), broker, history))},
              t.path("gw.log"));
    // A broker knows a session by its client id, so both runs of the ingest need the same one for
    // the queue kept in between to be theirs. Resending after 1 second instead of the default 60
    // lets the repair fit into the wait below.
    const std::string config = t.write(
        "ingest.json", R"({"brokers": [{"url": ")" + broker.url() + R"("}], "postgres": ")" +
                           tdb.conninfo() + R"(", "client_id": "central", "resend_after_s": 1})");
    auto ingest = start_ingest(config, t.path("ingest.log"));
    // Up to 100 rounds of 100 ms, about 10 seconds. Both meters must have a row before the ingest
    // goes away, so that what is dropped falls between records it has and later ones.
    for (int i = 0; i < 100 && rows_of(tdb.conninfo(), "SELECT 1 FROM meters").size() < 2; ++i)
        follow(gw, 100);
    ASSERT_EQ(rows_of(tdb.conninfo(), "SELECT 1 FROM meters").size(), 2u)
        << text_of(t.path("gw.log")) << text_of(t.path("ingest.log"));
    ingest->signal(SIGTERM);
    // The first process must be gone before the next starts: an MQTT broker disconnects a client
    // when another connects with its id.
    ASSERT_EQ(ingest->wait(10000), 0);
    follow(gw, 2000);  // about 80 records, of which the broker keeps 5 for the ingest
    ingest = start_ingest(config, t.path("ingest.log"));
    // A gap marked lost leaves this query as a repaired one does. It is the comparison with the
    // history further down that tells the two apart.
    const std::string open_gaps = "SELECT 1 FROM gaps WHERE NOT lost";
    bool seen_gap = false, closed = false;
    // An empty answer counts as closed only once a gap has been seen, or the loop would end before
    // the ingest noticed any. Answers of none, one, none give closed as false, false, true. The
    // limit is 600 rounds of 100 ms, about a minute.
    for (int i = 0; i < 600 && !closed; ++i) {
        follow(gw, 100);
        const bool open = !rows_of(tdb.conninfo(), open_gaps).empty();
        seen_gap = seen_gap || open;
        closed = seen_gap && !open;
    }
    ASSERT_TRUE(seen_gap) << "the broker dropped nothing\n" << ledger(tdb.conninfo());
    ASSERT_TRUE(closed) << ledger(tdb.conninfo()) << text_of(t.path("ingest.log"));
    // Stopped, so that the history holds whatever the ingest does.
    gw.stop(SIGTERM);
    ASSERT_EQ(gw.finish(20000), 0);
    HistoryStore h(history, true);
    for (int device : {1, 2}) {
        const auto m =
            rows_of(tdb.conninfo(),
                    "SELECT first_seq, held FROM meters WHERE device = " + std::to_string(device));
        ASSERT_EQ(m.size(), 1u);
        // Both sides are read between the same two bounds, taken once. The ingest is still
        // running, and what it stores beyond `held` meanwhile stays out of the comparison.
        const int64_t first = std::stoll(m[0][0]), held = std::stoll(m[0][1]);
        std::vector<std::string> runner;
        h.by_seq(device, first, held, [&](const StoredRecord& r) {
            static const char kHex[] = "0123456789abcdef";
            // Builds the text that the SQL below yields: sequence number, a space, lower-case hex
            // as encode() writes it. Record 12 with bytes 1f a0 becomes "12 1fa0"; for 1f, the
            // shift picks '1' and the mask 'f'.
            std::string hex = std::to_string(r.seq) + " ";
            for (unsigned char c : r.bytes) hex += std::string{kHex[c >> 4], kHex[c & 15]};
            runner.push_back(hex);
        });
        std::vector<std::string> central;
        for (const PgRow& r : rows_of(tdb.conninfo(),
                                      "SELECT seq || ' ' || encode(data, 'hex') FROM records "
                                      "WHERE device = " +
                                          std::to_string(device) + " AND seq BETWEEN " + m[0][0] +
                                          " AND " + m[0][1] + " ORDER BY seq"))
            central.push_back(r[0]);
        EXPECT_EQ(central, runner) << "meter " << device;
        // Two short or empty lists would be equal too. A difference of at least 61 means 62 or
        // more sequence numbers compared for each meter.
        EXPECT_GT(held - first, 60) << "meter " << device;
    }
    ingest->signal(SIGTERM);
    EXPECT_EQ(ingest->wait(10000), 0);
}

// A runner's uplink in batch form: the ingest stores each batch's records,
// exactly the history's.
TEST(IngestRunner, ARunnersBatchesAreStoredRecordForRecord) {
    REQUIRE_BROKER();
    TempDir t;
    mkdir(t.path("broker").c_str(), 0700);
    Broker broker(t.path("broker"));
    TestDatabase tdb;
    const std::string config = t.write("ingest.json", R"({"brokers": [{"url": ")" + broker.url() +
                                                          R"("}], "postgres": ")" + tdb.conninfo() +
                                                          R"(", "client_id": "central"})");
    auto ingest = start_ingest(config, t.path("ingest.log"));
    ASSERT_TRUE(ingest->wait(0) == std::nullopt);
    // Waits up to 5 seconds for the connection before the runner starts: a broker keeps nothing
    // for a client that has never subscribed, so batches sent earlier would not reach it.
    for (int i = 0; i < 100 && text_of(t.path("ingest.log")).find("connected") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Site site(1);
    const std::string history = t.path("history.db");
    Json::Value extra;
    extra["records"] = "batch";
    extra["batch_ms"] = 500;
    Runner gw({"run", "--json", "--cycles", "40", "--config",
               t.write("gw.json", site_config(site.meters(), broker, history, extra))},
              t.path("gw.log"));
    // With a fixed number of cycles the runner ends by itself. The history is opened only after
    // that, so the newest record read from it is final.
    ASSERT_EQ(gw.finish(60000), 0) << text_of(t.path("gw.log"));
    // Every row from the first the uplink sent (a new uplink starts at the
    // newest) to the last, as the history holds it.
    HistoryStore h(history, true);
    const auto newest = h.newest(1);
    ASSERT_TRUE(newest.has_value());
    bool whole = false;
    for (int i = 0; i < 200 && !whole; ++i) {
        // With 40 as the runner's newest, the ledger must read "1 40 40 0": all held up to the
        // newest, no gap open. As the whole text is compared, a second meter's line would fail it
        // too. The limit is 200 looks of 50 ms, 10 seconds.
        whole = ledger(tdb.conninfo()) ==
                "1 " + std::to_string(newest->seq) + " " + std::to_string(newest->seq) + " 0\n";
        if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(whole) << ledger(tdb.conninfo()) << text_of(t.path("ingest.log"));
    const auto first = rows_of(tdb.conninfo(), "SELECT first_seq FROM meters");
    ASSERT_EQ(first.size(), 1u);
    std::vector<std::string> runner, central;
    h.by_seq(1, std::stoll(first[0][0]), newest->seq, [&](const StoredRecord& r) {
        static const char kHex[] = "0123456789abcdef";
        std::string hex = std::to_string(r.seq) + " ";
        for (unsigned char c : r.bytes) hex += std::string{kHex[c >> 4], kHex[c & 15]};
        runner.push_back(hex);
    });
    // No bounds here, unlike the history's side: a row stored outside the range from first to
    // newest would make the lists differ, as would a missing or altered one.
    for (const PgRow& r : rows_of(
             tdb.conninfo(), "SELECT seq || ' ' || encode(data, 'hex') FROM records ORDER BY seq"))
        central.push_back(r[0]);
    EXPECT_EQ(central, runner);
    // Equality alone would also hold for a handful of records. Thirty of the 40 cycles leaves room
    // for those that ran before the uplink's first record.
    EXPECT_GE(central.size(), 30u);
    ingest->signal(SIGTERM);
    EXPECT_EQ(ingest->wait(10000), 0);
}
