// The store against a real PostgreSQL: records once, duplicates counted,
// what does not decode kept with its reason, the meters' ledger.
#include "ingest/store_writer.h"

#include <gtest/gtest.h>

#include "ingest/resend.h"
#include "ingest/store_report.h"
#include "pg_fixture.h"
#include "records_fixture.h"

using namespace kovrin::ingest;

namespace {
// The first column of the first row. An empty result becomes a text, so that a comparison fails
// readably instead of indexing a row that is not there.
std::string one(Pg& db, const std::string& sql) {
    const auto rows = db.query(sql);
    return rows.empty() ? "(none)" : rows[0][0];
}
}  // namespace

TEST(IngestStore, DuplicatesAreStoredOnceAndCounted) {
    TestDatabase tdb;
    StoreWriter w(tdb.conninfo());
    std::vector<Message> first = {batch_message("g1", 1, 1, 10), record_message("g1", 2, 1)};
    WriteTally t = w.write(first);
    EXPECT_EQ(t.stored, 11);
    EXPECT_EQ(t.duplicates, 0);
    // Again, overlapping, and twice within one batch.
    t = w.write({batch_message("g1", 1, 5, 10), record_message("g1", 2, 1),
                 record_message("g1", 2, 2), record_message("g1", 2, 2)});
    EXPECT_EQ(t.stored, 5);      // 11..14 of meter 1, 2 of meter 2
    EXPECT_EQ(t.duplicates, 8);  // 5..10 of meter 1, 1 and the second 2 of meter 2
    Pg& db = w.db();
    // 11 from the first write and 5 from the second. The distinct count below must match it, which
    // shows that no key is held twice.
    EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "16");
    EXPECT_EQ(one(db, "SELECT count(DISTINCT (gateway, device, seq)) FROM records"), "16");
    EXPECT_EQ(one(db, "SELECT records || '/' || duplicates FROM gateways WHERE gateway = 'g1'"),
              "16/8");
    // The bytes and times as sent.
    EXPECT_EQ(one(db, "SELECT encode(data, 'hex') FROM records WHERE device = 1 AND seq = 12"),
              one(
                  db, "SELECT encode('\\x" + [] {
                      // Writes the expected bytes as hex digits and passes them through
                      // PostgreSQL's own encode, so both sides of the comparison have the same
                      // form.
                      std::string h;
                      for (unsigned char c : record_bytes(1, 12)) {
                          char b[3];
                          snprintf(b, sizeof b, "%02x", c);
                          h += b;
                      }
                      return h;
                  }() + "'::bytea, 'hex')"));
    EXPECT_EQ(one(db,
                  "SELECT (extract(epoch FROM stored_at) * 1000)::bigint FROM records "
                  "WHERE device = 1 AND seq = 12"),
              std::to_string(record_stored_ms(12)));
}

TEST(IngestStore, UndecodablePayloadsAreKeptWithTheirReasonAndTheRestOfTheBatch) {
    TestDatabase tdb;
    StoreWriter w(tdb.conninfo());
    const struct {
        const char* topic;
        const char* payload;
        const char* reason;
    } bad[] = {
        {"kovrin/g1/1/record", "{\"seq\":", "bad JSON"},
        {"kovrin/g1/1/record",
         "{\"seq\":9,\"device_id\":1,\"stored_at\":\"2027-01-01T00:00:00Z\",\"hex\":\"zz\"}",
         "bad hex"},
        {"kovrin/g1/1/record",
         "{\"seq\":9,\"device_id\":1,\"stored_at\":\"2027-01-01T00:00:00Z\",\"hex\":\"00ff\"}",
         "wrong length"},
        {"kovrin/g1/1/records", "KVBT\x01\x01\x01", "not a batch"},
        {"kovrin/g+1/1/record", "{}", "unknown gateway id form"},
    };
    std::vector<Message> batch = {batch_message("g1", 1, 1, 5)};
    // The bad messages stand between a good batch and a good record. Storing 5 + 1 = 6 records
    // shows that a payload that is refused stops neither what came before it nor what follows.
    for (const auto& b : bad) batch.push_back({b.topic, b.payload, 1798761600000, 0});
    batch.push_back(record_message("g1", 1, 6));
    const WriteTally t = w.write(batch);
    EXPECT_EQ(t.stored, 6);
    EXPECT_EQ(t.rejected, 5);
    Pg& db = w.db();
    // Ordered by id, the rows line up with the bad array index by index. Reading the payload as
    // SQL_ASCII compares its bytes without converting them from another encoding.
    const auto rows = db.query(
        "SELECT topic, reason, convert_from(payload, 'SQL_ASCII') FROM rejected ORDER BY id");
    ASSERT_EQ(rows.size(), std::size(bad));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], bad[i].topic);
        EXPECT_NE(rows[i][1].find(bad[i].reason), std::string::npos) << rows[i][1];
        EXPECT_EQ(rows[i][2], bad[i].payload);
    }
    // Four of the five topics name g1 and count against it. The gateway id in the fifth is
    // refused, so g1 is not charged for it.
    EXPECT_EQ(one(db, "SELECT rejected FROM gateways WHERE gateway = 'g1'"), "4");
    EXPECT_EQ(one(db, "SELECT rejected FROM gateways WHERE gateway = ''"), "1");
}

TEST(IngestStore, TheLedgerHoldsWhatIsContiguousAndTheGapsAbove) {
    TestDatabase tdb;
    StoreWriter w(tdb.conninfo());
    w.write({batch_message("g1", 1, 100, 5)});  // 100..104: the first seen
    // Brings 108 to 110, 112 and 106, which leaves 105, 107 and 111 missing. Nothing below 100 is
    // a gap, as the ledger starts at the first record seen.
    w.write({batch_message("g1", 1, 108, 3), record_message("g1", 1, 112),
             record_message("g1", 1, 106)});
    Pg& db = w.db();
    EXPECT_EQ(gaps_text(db, "g1"),
              "g1 1: held 100-104, newest 112\n"
              "  open 105-105, asked 0 times\n"
              "  open 107-107, asked 0 times\n"
              "  open 111-111, asked 0 times\n");
    // Asked for once old enough; not again before the back-off.
    db.exec("UPDATE gaps SET seen_at = now() - interval '2 min'");
    // The gaps were moved two minutes into the past, so all three are due. This call also notes
    // them as asked for, which is why the same call right after returns nothing.
    const auto asked = due_requests(db, 60);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].topic, "kovrin/g1/1/resend");
    // The prefix fits a request from 105 or 107 but not from 111.
    EXPECT_EQ(request_payload(asked[0]).find("{\"from\":10"), 0u);
    EXPECT_TRUE(due_requests(db, 60).empty());
    // Filled, and pruned at the source.
    w.write({record_message("g1", 1, 105), record_message("g1", 1, 111)});
    w.write({{"kovrin/g1/1/resend/result",
              R"({"from": 107, "to": 107, "sent": 0, "result": "pruned below 108"})", 0, 0}});
    // A lost record no longer holds the range back: with 105 and 111 filled and 107 given up, held
    // runs on to 112.
    EXPECT_EQ(gaps_text(db, "g1"),
              "g1 1: held 100-112, newest 112\n"
              "  lost 107-107 (pruned below 108)\n");
    // Both ends missing at the source: what is below K is lost, the rest
    // stays open with the answer.
    w.write({record_message("g1", 1, 120)});
    w.write({{"kovrin/g1/1/resend/result",
              R"({"from": 113, "to": 119, "sent": 0, )"
              R"("result": "pruned below 115; not yet stored past 112"})",
              0, 0}});
    // Record 120 opened the gap 113-119. The answer splits it at 115: 113-114 are lost and held
    // moves up to 114, while 115-119 stay open.
    EXPECT_EQ(gaps_text(db, "g1"),
              "g1 1: held 100-114, newest 120\n"
              "  lost 107-107 (pruned below 108)\n"
              "  lost 113-114 (pruned below 115; not yet stored past 112)\n"
              "  open 115-119, asked 0 times (pruned below 115; not yet stored past 112)\n");
    EXPECT_EQ(one(db, "SELECT count(*) FROM gaps WHERE NOT lost"), "1");
}

TEST(IngestStore, RawPartitionsAreDroppedAfterTheirDays) {
    TestDatabase tdb;
    StoreWriter w(tdb.conninfo());
    w.write({batch_message("g1", 1, 1, 3)});
    Pg& db = w.db();
    // pg_inherits has one row for each partition, and the three records fall on one day.
    EXPECT_EQ(one(db, "SELECT count(*) FROM pg_inherits WHERE inhparent = 'records'::regclass"),
              "1");
    const int64_t day_ms = 86400000;
    // Whole days go, not single records. At 30 days after record 1, records 2 and 3 are still one
    // and two seconds short of that age, yet they go with their partition.
    EXPECT_EQ(w.prune(30, record_stored_ms(1) + 29 * day_ms), 0);
    EXPECT_EQ(w.prune(30, record_stored_ms(1) + 30 * day_ms), 1);
    EXPECT_EQ(one(db, "SELECT count(*) FROM records"), "0");
    EXPECT_EQ(schema_version(db), kSchemaVersion);
}
