#include "gw/store/schema.h"

#include <algorithm>

namespace kovrin::gw {

namespace {
constexpr int kExactMarksVersion = 2;  // the same tables, `meters` never behind

// The current layout (`deliveries` without a rowid since layout 3: a mark
// rewrites one page, not a table's and its key's). `meters` holds each meter's newest sequence
// number and the id of its newest row, so that no index on records is needed.
const char kRecordColumns[] =
    "(id INTEGER PRIMARY KEY, device_id INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " stored_ms INTEGER NOT NULL, data BLOB NOT NULL, numbers BLOB)";
const char* const kCreate[] = {
    "CREATE TABLE IF NOT EXISTS meters (device_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
    " row INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS deliveries (uplink TEXT NOT NULL, device_id INTEGER NOT NULL,"
    " seq INTEGER NOT NULL, PRIMARY KEY(uplink, device_id)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS announced (uplink TEXT NOT NULL, topic TEXT NOT NULL,"
    " PRIMARY KEY(uplink, topic))",
    "CREATE TABLE IF NOT EXISTS scaled_values (id INTEGER PRIMARY KEY, numbers BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS scaled_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    // The rollups (tier_row.h), and per meter the time up to which its
    // records are in them.
    "CREATE TABLE IF NOT EXISTS minutes (id INTEGER PRIMARY KEY, row BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS quarters (id INTEGER PRIMARY KEY, row BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rollups (device_id INTEGER PRIMARY KEY, done_ms INTEGER NOT NULL)",
    // Each alarm raised and not cleared, for the next start or reload.
    "CREATE TABLE IF NOT EXISTS alarms (device_id INTEGER NOT NULL, signal_id TEXT NOT NULL,"
    " raised_ms INTEGER NOT NULL, text TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY(device_id, signal_id)) WITHOUT ROWID",
};

bool has(const Connection& db, const char* sql, const char* name) {
    Statement s(db, sql);
    s.bind(1, std::string(name));
    return s.step();
}

bool has_table(const Connection& db, const char* table) {
    return has(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table);
}

bool has_column(const Connection& db, const char* column) {
    return has(db, "SELECT 1 FROM pragma_table_info('records') WHERE name = ?", column);
}

int user_version(const Connection& db) {
    Statement s(db, "PRAGMA user_version");
    return s.step() ? static_cast<int>(s.int64(0)) : 0;
}

// Storage time in milliseconds of an older row.
std::string legacy_ms_sql(const Layout& l) {
    const std::string unix_s =
        l.unix_column ? "stored_unix" : "CAST(strftime('%s', stored_at, 'utc') AS INTEGER)";
    return l.seq_column ? "COALESCE(stored_ms, " + unix_s + " * 1000)" : unix_s + " * 1000";
}

// Copies the rows of an older layout: ids become time-based (still in
// storage order), sequence numbers are kept or numbered per meter.
void copy_legacy_records(const Connection& db, const Layout& old) {
    const std::string seq =
        old.seq_column ? "seq" : "ROW_NUMBER() OVER (PARTITION BY device_id ORDER BY id)";
    db.exec(std::string("CREATE TABLE records_new ") + kRecordColumns);
    db.exec(
        "INSERT INTO records_new(id, device_id, seq, stored_ms, data) "
        "SELECT MAX(ms * " +
        std::to_string(kIdsPerMs) +
        " - n) OVER (ORDER BY n ROWS UNBOUNDED PRECEDING) + n, device_id, s, ms, data FROM "
        "(SELECT device_id, data, " +
        legacy_ms_sql(old) + " AS ms, " + seq +
        " AS s, ROW_NUMBER() OVER (ORDER BY id) AS n FROM records) ORDER BY n");
    db.exec("DROP TABLE records");
    db.exec("ALTER TABLE records_new RENAME TO records");
}
}  // namespace

int64_t tier_id(int device_id, int64_t start_s) {
    const int64_t meter = std::clamp<int64_t>(device_id, 0, INT64_MAX / kTierIdsPerMeter - 1);
    return meter * kTierIdsPerMeter + std::clamp<int64_t>(start_s, 0, kTierIdsPerMeter - 1);
}

const char* tier_table(Tier tier) { return tier == Tier::Minute ? "minutes" : "quarters"; }

int64_t tier_span_s(Tier tier) { return tier == Tier::Minute ? 60 : 900; }

int64_t first_id_at(int64_t unix_s) {
    const int64_t limit = INT64_MAX / 1000 / kIdsPerMs;
    return std::clamp<int64_t>(unix_s, 0, limit) * 1000 * kIdsPerMs;
}

Layout read_layout(const Connection& db) {
    Layout l;
    if (!has_table(db, "records") || !has_column(db, "data"))
        throw HistoryError("history " + db.path() + " holds no records: not a kovrin history",
                           HistoryError::Corrupt);
    const int version = user_version(db);
    if (version > kSchemaVersion)
        throw HistoryError("history " + db.path() + " was written by a newer kovrin (schema " +
                           std::to_string(version) + ")");
    l.current = version >= kExactMarksVersion;
    l.unix_column = l.current || has_column(db, "stored_unix");
    l.seq_column = l.current || has_column(db, "seq");
    l.tiers = l.current && has_table(db, "rollups");
    return l;
}

Layout make_current(const Connection& db) {
    Transaction txn(db);
    if (!has_table(db, "records")) {
        // Only an empty database becomes a history; another program's is left alone.
        Statement tables(db, "SELECT 1 FROM sqlite_master");
        if (tables.step())
            throw HistoryError("history " + db.path() + " holds no records: not a kovrin history",
                               HistoryError::Corrupt);
        db.exec(std::string("CREATE TABLE records ") + kRecordColumns);
        for (const char* sql : kCreate) db.exec(sql);
    } else {
        const Layout old = read_layout(db);
        if (user_version(db) == kSchemaVersion) return old;
        // Layouts 2 to 4 have the records' tables already (exact marks read
        // as lagging ones); the tiers are built from their rows later, the
        // tables they lack are added here.
        if (old.current) {
            for (const char* sql : kCreate) db.exec(sql);
        } else {
            copy_legacy_records(db, old);
            for (const char* sql : kCreate) db.exec(sql);
            // Scaled values are kept by row id, which changed: they are scaled again.
            db.exec("DELETE FROM scaled_values");
            db.exec("DELETE FROM scaled_meta");
            db.exec(
                "INSERT INTO meters(device_id, seq, row) SELECT device_id, MAX(seq), MAX(id) "
                "FROM records GROUP BY device_id");
            // A meter's numbers go on past its delivery marks.
            db.exec(
                "INSERT INTO meters(device_id, seq, row) SELECT device_id, MAX(seq), 0 FROM "
                "deliveries WHERE true GROUP BY device_id ON CONFLICT(device_id) DO UPDATE SET "
                "seq = MAX(seq, excluded.seq)");
        }
    }
    db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    txn.commit();
    return read_layout(db);
}

std::optional<MeterMark> newest_mark(const Connection& db, int device_id) {
    Statement mark(db, "SELECT seq, row FROM meters WHERE device_id = ?");
    mark.bind(1, device_id);
    if (!mark.step()) return std::nullopt;
    MeterMark out{mark.int64(0), mark.int64(1)};
    Statement later(db,
                    "SELECT seq, id FROM records WHERE id > (SELECT MAX(row) FROM meters) AND "
                    "device_id = ? ORDER BY id DESC LIMIT 1");
    later.bind(1, device_id);
    if (later.step()) out = {later.int64(0), later.int64(1)};
    return out;
}

std::string record_rows_sql(const Layout& l) {
    if (l.current) return "SELECT id, device_id, seq, stored_ms, data, numbers FROM records";
    return "SELECT id, device_id, " + std::string(l.seq_column ? "COALESCE(seq, 0)" : "0") +
           " AS seq, " + legacy_ms_sql(l) + " AS stored_ms, data, NULL AS numbers FROM records";
}

}  // namespace kovrin::gw
