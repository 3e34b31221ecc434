// Files written by the runner before the current layout: read as they are,
// converted at the first write, nothing of them lost.
#include <gtest/gtest.h>

#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
// The layout of the previous runner, as it created it (records with its
// three indexes and the page's own, deliveries, announcements, scaled
// values). Meter 3's rows were pruned after an uplink delivered them.
const char kPreviousLayout[] =
    "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL,"
    " stored_at TEXT NOT NULL, data BLOB NOT NULL, stored_unix INTEGER, seq INTEGER,"
    " stored_ms INTEGER);"
    "CREATE INDEX records_by_device ON records(device_id, id);"
    "CREATE INDEX records_by_time ON records(stored_unix);"
    "CREATE INDEX records_by_seq ON records(device_id, seq);"
    "CREATE TABLE deliveries (uplink TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, PRIMARY KEY(uplink, device_id));"
    "CREATE TABLE announced (uplink TEXT NOT NULL, topic TEXT NOT NULL,"
    " PRIMARY KEY(uplink, topic));"
    "CREATE INDEX records_by_device_time ON records(device_id, stored_unix);"
    "CREATE TABLE scaled_values (id INTEGER PRIMARY KEY, numbers BLOB NOT NULL);"
    "CREATE TABLE scaled_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO records(device_id, stored_at, data, stored_unix, seq, stored_ms) VALUES"
    " (1, '2026-05-01T10:00:00+02:00', x'a1', 1777622400, 1, 1777622400250),"
    " (2, '2026-05-01T10:00:00+02:00', x'b1', 1777622400, 1, 1777622400600),"
    " (1, '2026-05-01T10:00:01+02:00', x'a2', 1777622401, 2, 1777622401250),"
    " (2, '2026-05-01T10:00:01+02:00', x'b2', 1777622401, 2, 1777622401600),"
    " (1, '2026-05-01T10:00:02+02:00', x'a3', 1777622402, 3, 1777622402250);"
    "INSERT INTO deliveries VALUES ('mqtt a', 1, 2), ('mqtt a', 2, 2), ('mqtt a', 3, 5);"
    "INSERT INTO announced VALUES ('mqtt a', 'kovrin/1/config');"
    "INSERT INTO scaled_values VALUES (1, zeroblob(176));"
    "INSERT INTO scaled_meta VALUES ('probe', 'a plug-in');";

// What a conversion has to carry over unchanged from one record. The row id is left out on
// purpose, since converted records get new ones.
struct Row {
    int device;
    int64_t seq;
    int64_t ms;
    unsigned char data;
    bool operator==(const Row& o) const {
        return device == o.device && seq == o.seq && ms == o.ms && data == o.data;
    }
};
// GoogleTest prints both sides of a failed EXPECT_EQ through this. The cast shows the byte as a
// number instead of a raw character: the last old row reads {1 #3 1777622402250 163}, 163 being
// 0xa3.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.device << " #" << r.seq << " " << r.ms << " " << int(r.data) << "}";
}

// The records kPreviousLayout inserts, in the same order, with the two meters interleaved. A
// change to that INSERT has to be repeated here. Times are in milliseconds, so a conversion that
// rebuilt them from whole seconds would turn 1777622400250 into 1777622400000 and fail.
const std::vector<Row> kRows = {{1, 1, 1777622400250, 0xa1},
                                {2, 1, 1777622400600, 0xb1},
                                {1, 2, 1777622401250, 0xa2},
                                {2, 2, 1777622401600, 0xb2},
                                {1, 3, 1777622402250, 0xa3}};

// Device -1 reads the rows of every meter in one pass, so comparing the result with kRows checks
// the order between meters too. An empty record gives 0, a byte no row of kRows has, and so shows
// up as a mismatch.
std::vector<Row> rows_of(const HistoryStore& h) {
    std::vector<Row> out;
    h.each(-1, [&](const StoredRecord& r) {
        out.push_back({r.device_id, r.seq, r.stored_ms,
                       static_cast<unsigned char>(r.bytes.empty() ? 0 : r.bytes[0])});
    });
    return out;
}

// SQLite's own indexes, made for key constraints, are left out; only those from a CREATE INDEX
// count. The old layout has four on records.
int64_t indexes_on_records(const std::string& db) {
    return sql_number(db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                      "tbl_name = 'records' AND name NOT LIKE 'sqlite_autoindex%'");
}

TEST(HistoryMigration, PreviousLayoutIsReadAsItIsWhenOpenedReadOnly) {
    ScratchDir tmp;
    const std::string db = tmp.path("old.db");
    ASSERT_EQ(run_sql(db, kPreviousLayout), "");
    {
        const HistoryStore h(db, true);
        EXPECT_EQ(rows_of(h), kRows);
        EXPECT_EQ(h.newest(2)->bytes, std::vector<unsigned char>{0xb2});
        EXPECT_EQ(h.newest_seq(1), 3);
        EXPECT_EQ(h.delivered("mqtt a", 1), 2);
        EXPECT_EQ(h.announced("mqtt a"), std::vector<std::string>{"kovrin/1/config"});
        // Meter 1 is delivered up to 2 and has rows 1 to 3, so one row is still owed.
        const auto owed = h.after(1, 2, 10);
        ASSERT_EQ(owed.size(), 1u);
        EXPECT_EQ(owed[0].bytes, std::vector<unsigned char>{0xa3});
    }
    // kPreviousLayout sets no user_version, so SQLite's default of 0 must still be there.
    EXPECT_EQ(sql_number(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(indexes_on_records(db), 4);
    // An AUTOINCREMENT table keeps its highest id here: five rows were inserted.
    EXPECT_EQ(sql_number(db, "SELECT seq FROM sqlite_sequence WHERE name = 'records'"), 5);
}

TEST(HistoryMigration, PreviousLayoutIsConvertedAtTheFirstWriteKeepingEverything) {
    ScratchDir tmp;
    const std::string db = tmp.path("old.db");
    ASSERT_EQ(run_sql(db, kPreviousLayout), "");
    {
        HistoryStore h(db);
        // Read before anything is added, so the old rows alone are compared.
        EXPECT_EQ(rows_of(h), kRows);
        EXPECT_EQ(h.delivered("mqtt a", 2), 2);
        EXPECT_EQ(h.announced("mqtt a"), std::vector<std::string>{"kovrin/1/config"});
        const auto owed = h.after(1, 2, 10);
        ASSERT_EQ(owed.size(), 1u);
        EXPECT_EQ(owed[0].seq, 3);
        // Numbers go on: meter 1 after its rows, meter 3 after its delivery mark.
        const unsigned char next = 0xc0;
        h.add(1, &next, 1, std::chrono::system_clock::from_time_t(1777622403));
        h.add(3, &next, 1, std::chrono::system_clock::from_time_t(1777622403));
        EXPECT_EQ(h.newest(1)->seq, 4);
        // Meter 3 has no rows left, only a mark of 5. Were its numbering to start again at 1, the
        // new row would lie below the mark and a read after the mark would miss it.
        EXPECT_EQ(h.newest(3)->seq, 6);
    }
    EXPECT_EQ(sql_number(db, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(indexes_on_records(db), 0);
    // SQLite keeps the sqlite_sequence table itself once it exists, so the query still works when
    // no table uses AUTOINCREMENT.
    EXPECT_EQ(sql_number(db, "SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'records'"), 0);
    // Kept by the old row ids, which changed: scaled again when asked for.
    EXPECT_EQ(sql_number(db, "SELECT COUNT(*) FROM scaled_values"), 0);
    // Ids follow storage order and are at least eight times the time in ms.
    EXPECT_EQ(sql_number(db,
                         "SELECT COUNT(*) FROM records a JOIN records b ON b.id > a.id "
                         "WHERE b.seq <= a.seq AND b.device_id = a.device_id"),
              0);
    // The first old row needs an id of at least 1777622400250 * 8 = 14220979202000, so an old id
    // such as 1 would be counted.
    EXPECT_EQ(sql_number(db, "SELECT COUNT(*) FROM records WHERE id < stored_ms * 8"), 0);
    // A second open finds nothing to convert.
    { HistoryStore again(db); }
    const HistoryStore h(db, true);
    EXPECT_EQ(rows_of(h).size(), kRows.size() + 2);
}

// A file of another program, or of a newer runner, is left as it is.
TEST(HistoryMigration, FilesThatAreNoHistoryOfThisLayoutAreRefusedUntouched) {
    // The second file does have a records table, so it is not refused for lacking one.
    const struct {
        const char* name;
        const char* sql;
        HistoryError::Kind kind;
    } cases[] = {
        {"no records table", "CREATE TABLE notes (text TEXT)", HistoryError::Corrupt},
        {"newer layout",
         "CREATE TABLE records (id INTEGER PRIMARY KEY, data BLOB); PRAGMA user_version = 99",
         HistoryError::Other},
    };
    for (const auto& c : cases) {
        for (bool read_only : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (read_only ? ", read only" : ""));
            // A new directory for each pass, so no file carries over from one mode to the other.
            ScratchDir tmp;
            const std::string db = tmp.path("other.db");
            ASSERT_EQ(run_sql(db, c.sql), "");
            const int64_t tables = sql_number(db, "SELECT COUNT(*) FROM sqlite_master");
            try {
                HistoryStore h(db, read_only);
                // Reached only if the constructor did not throw. The failure is not fatal, so the
                // table count below is still checked.
                ADD_FAILURE() << "opened";
            } catch (const HistoryError& e) {
                EXPECT_EQ(e.kind(), c.kind) << e.what();
            }
            // A conversion begun before the refusal would show as added or dropped schema entries.
            EXPECT_EQ(sql_number(db, "SELECT COUNT(*) FROM sqlite_master"), tables);
        }
    }
}
}  // namespace
