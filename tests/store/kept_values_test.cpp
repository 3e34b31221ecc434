// Which rows keep their report's values, and the marks of `meters` that the
// writer lets lag behind the records: what every reader sees of both.
#include <gtest/gtest.h>

#include <filesystem>

#include "gw/store/history_store.h"
#include "gw/store/scaled_values.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int64_t kSpan = HistoryStore::kValuesEveryMs;
const int64_t kSpan0 = 1790000000000 / kSpan * kSpan + kSpan;  // a span's first millisecond

NewRecord record(int meter, int64_t ms, bool values) {
    NewRecord r;
    r.device_id = meter;
    r.bytes = {static_cast<unsigned char>(meter), static_cast<unsigned char>(ms % 251)};
    r.at = Clock::time_point(std::chrono::milliseconds(ms));
    if (values) r.numbers = {230.25, double(ms % 1000), -0.125};
    return r;
}

std::map<int64_t, bool> kept_by_ms(const HistoryStore& h, int meter) {
    std::map<int64_t, bool> out;
    h.each(meter, [&](const StoredRecord& r) { out[r.stored_ms] = !r.numbers.empty(); });
    return out;
}

// Sparse (the default): a meter's first row of each span that comes with
// values keeps them, whatever the batches, the other meters and a reopened
// store.
TEST(KeptValues, TheFirstRowOfASpanWithValuesKeepsThem) {
    const struct {
        const char* name;
        int meter;
        int64_t ms;  // after kSpan0
        bool values, kept;
        bool reopen_before;  // the store is opened again before this row
    } rows[] = {
        {"the span's first row", 1, 0, true, true, false},
        {"another meter, the same span", 2, 5, true, true, false},
        {"later in the span", 1, 1000, true, false, false},
        {"later, after the store was opened again", 1, 2000, true, false, true},
        {"the next span, no report", 1, kSpan + 10, false, false, false},
        {"the next span, the first report", 1, kSpan + 1010, true, true, false},
        {"a new span after a reopen", 2, 2 * kSpan, true, true, true},
        {"the clock set back a span", 2, kSpan + 500, true, true, false},
    };
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    auto h = std::make_unique<HistoryStore>(db);
    for (const auto& r : rows) {
        if (r.reopen_before) {
            h.reset();
            h = std::make_unique<HistoryStore>(db);
        }
        h->add({record(r.meter, kSpan0 + r.ms, r.values)});
    }
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(kept_by_ms(*h, r.meter).at(kSpan0 + r.ms), r.kept);
    }
    // Within one batch the same rule holds.
    std::vector<NewRecord> batch;
    for (int i = 0; i < 4; ++i) batch.push_back(record(3, kSpan0 + i * kSpan / 2, true));
    h->add(batch);
    EXPECT_EQ(kept_by_ms(*h, 3), (std::map<int64_t, bool>{{kSpan0, true},
                                                          {kSpan0 + kSpan / 2, false},
                                                          {kSpan0 + kSpan, true},
                                                          {kSpan0 + 3 * kSpan / 2, false}}));
    // Kept values read back exactly.
    h->each(3, [](const StoredRecord& r) {
        if (r.numbers.empty()) return;
        EXPECT_EQ(r.numbers, (std::vector<double>{230.25, double(r.stored_ms % 1000), -0.125}));
    });
}

// Not sparse ("history_values": "every_record"): every row that comes with
// values keeps them.
TEST(KeptValues, EveryRowKeepsItsValuesWhenAsked) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    h.keep_values_sparsely(false);
    for (int64_t ms : {int64_t{0}, int64_t{1000}, kSpan / 2, kSpan + 10})
        h.add({record(1, kSpan0 + ms, ms != kSpan + 10)});
    EXPECT_EQ(kept_by_ms(h, 1), (std::map<int64_t, bool>{{kSpan0, true},
                                                         {kSpan0 + 1000, true},
                                                         {kSpan0 + kSpan / 2, true},
                                                         {kSpan0 + kSpan + 10, false}}));
}

// The writer stores rows without writing their marks; another connection
// (an uplink's, the page's) and a store opened from the files as a kill
// left them find every row, and numbering goes on where it was.
TEST(KeptValues, MarksThatLagAreFoundFromTheRecords) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    const std::string copy = tmp.path("killed.db");
    HistoryStore writer(db);
    HistoryStore uplink(db);
    for (int s = 0; s < 30; ++s)
        writer.add({record(1, kSpan0 + s * 1000, true), record(2, kSpan0 + s * 1000 + 5, true)});
    EXPECT_LT(sql_number(db, "SELECT seq FROM meters WHERE device_id = 1"), 30)
        << "the marks were written with every batch";
    EXPECT_EQ(uplink.newest_seq(1), 30);
    EXPECT_EQ(uplink.newest_seq(2), 30);
    const auto after = uplink.after(1, 27, 10);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.back().seq, 30);
    EXPECT_EQ(uplink.newest(2)->stored_ms, kSpan0 + 29 * 1000 + 5);
    ScaledValues page(db);
    const auto points = page.pick(2, kSpan0 / 1000, kSpan0 / 1000 + 60, 1, 100);
    ASSERT_EQ(points.size(), 30u);
    EXPECT_EQ(points.back().t, kSpan0 / 1000 + 29);

    // The files as they are while the writer runs: what a SIGKILL leaves.
    for (const char* ext : {"", "-wal"}) std::filesystem::copy_file(db + ext, copy + ext);
    HistoryStore again(copy);
    EXPECT_EQ(again.newest_seq(1), 30);
    EXPECT_EQ(again.add({record(1, kSpan0 + 40000, true)}).newest.at(1), 31);
    EXPECT_EQ(again.meters(), (std::vector<int>{1, 2}));
}

// A file of layout 2 (exact marks, deliveries with a rowid) is read as it
// is and taken on at the first write; it keeps its page size.
TEST(KeptValues, AFileOfTheLayoutWithExactMarksIsTakenOn) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    ASSERT_EQ(run_sql(db,
                      "PRAGMA page_size=2048; PRAGMA journal_mode=WAL;"
                      "CREATE TABLE records (id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL,"
                      " seq INTEGER NOT NULL, stored_ms INTEGER NOT NULL, data BLOB NOT NULL,"
                      " numbers BLOB);"
                      "CREATE TABLE meters (device_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
                      " row INTEGER NOT NULL);"
                      "CREATE TABLE deliveries (uplink TEXT NOT NULL, device_id INTEGER NOT NULL,"
                      " seq INTEGER NOT NULL, PRIMARY KEY(uplink, device_id));"
                      "CREATE TABLE announced (uplink TEXT NOT NULL, topic TEXT NOT NULL,"
                      " PRIMARY KEY(uplink, topic));"
                      "CREATE TABLE scaled_values (id INTEGER PRIMARY KEY, numbers BLOB NOT NULL);"
                      "CREATE TABLE scaled_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "INSERT INTO records VALUES (14320000000000000, 1, 7, 1790000000000, x'a1',"
                      " NULL), (14320000000000008, 1, 8, 1790000000001, x'a2', NULL);"
                      "INSERT INTO meters VALUES (1, 8, 14320000000000008);"
                      "INSERT INTO deliveries VALUES ('mqtt', 1, 7);"
                      "PRAGMA user_version = 2;"),
              "");
    {
        HistoryStore read(db, true);
        EXPECT_EQ(read.newest_seq(1), 8);
        EXPECT_EQ(read.delivered("mqtt", 1), 7);
        EXPECT_EQ(read.newest(1)->bytes, std::vector<unsigned char>{0xa2});
    }
    HistoryStore h(db);
    EXPECT_EQ(sql_number(db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(sql_number(db, "PRAGMA page_size"), 2048);
    EXPECT_EQ(h.add({record(1, 1790000001000, true)}).newest.at(1), 9);
    h.set_delivered("mqtt", 1, 9);
    EXPECT_EQ(h.delivered("mqtt", 1), 9);
    EXPECT_EQ(h.after(1, 7, 10).size(), 2u);
}

// A new file takes small pages and a deliveries table without a rowid.
TEST(KeptValues, ANewFileTakesTheCurrentLayout) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    { HistoryStore h(db); }
    EXPECT_EQ(sql_number(db, "PRAGMA page_size"), 1024);
    EXPECT_EQ(sql_number(db,
                         "SELECT COUNT(*) FROM sqlite_master WHERE name = 'deliveries' AND "
                         "sql LIKE '%WITHOUT ROWID'"),
              1);
}
}  // namespace

// Only the store that stored rows writes marks: another connection that
// found rows after the marks when it opened (an uplink's) leaves `meters`
// as the writer keeps it, also when the writer has gone on since.
TEST(KeptValues, AStoreThatOnlyReadsNeverPutsTheMarksBack) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    HistoryStore writer(db);
    for (int s = 0; s < 30; ++s) writer.add({record(1, kSpan0 + s * 1000, true)});
    {
        HistoryStore uplink(db);
        EXPECT_EQ(uplink.newest_seq(1), 30);
        for (int s = 30; s < 40; ++s) writer.add({record(1, kSpan0 + s * 1000, true)});
        writer.add({record(2, kSpan0 + 40000, true)});  // a new meter: every mark is written
    }
    EXPECT_EQ(sql_number(db, "SELECT seq FROM meters WHERE device_id = 1"), 40);
    EXPECT_EQ(HistoryStore(db, true).newest_seq(1), 40);
}
