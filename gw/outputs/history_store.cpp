/*
 * Keeps meter records in a SQLite database and feeds it from the event bus. Opening checks that
 * the files can be written, sets up the tables and brings an older database up to date; a
 * read-only opening changes nothing. Each added record gets the next sequence number of its meter,
 * and delivery marks in the same numbers say how far each uplink has come. The output part adds
 * records as their events arrive, prunes old ones at most once an hour, and publishes a
 * HistoryError from the store as an error event.
 */
#include "gw/outputs/history_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "gw/core/time_text.h"

namespace {
// Owns one prepared statement and finalizes it on every way out, exceptions included. A failed
// prepare leaves get() null, which callers test before they bind.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

HistoryError::Kind kind_of(int rc) {
    // The low byte of an extended code is its primary code: 526 (SQLITE_CANTOPEN_ISDIR) becomes
    // 14, SQLITE_CANTOPEN.
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return HistoryError::Corrupt;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
            return HistoryError::ReadOnly;
        default:
            return HistoryError::Other;
    }
}

std::string folder_of(const std::string& path) {
    // "history.db" gives ".", "/history.db" gives "/" and "/data/history.db" gives "/data".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Expects the columns id, device_id, stored_at, data and the time in seconds, in that order;
// queries may add more after them. Text and blob are copied, since SQLite's pointers last only
// until the next step.
StoredRecord row_of(sqlite3_stmt* s) {
    StoredRecord r;
    r.row = sqlite3_column_int64(s, 0);
    r.device_id = sqlite3_column_int(s, 1);
    const unsigned char* at = sqlite3_column_text(s, 2);
    r.stored_at = at ? reinterpret_cast<const char*>(at) : "";
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
    const int n = sqlite3_column_bytes(s, 3);
    if (blob && n > 0) r.bytes.assign(blob, blob + n);
    r.stored_unix = sqlite3_column_int64(s, 4);
    return r;
}
}  // namespace

HistoryStore::HistoryStore(const std::string& path, bool read_only) : path_(path) {
    if (!read_only) check_writable();
    const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails: it holds the message and
        // still has to be closed.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError("cannot open history " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
    try {
        if (read_only) {
            if (!has_column("data"))
                throw HistoryError("history " + path + " holds no records: not a kovrin history",
                                   HistoryError::Corrupt);
            // Nothing may be altered here, so an older file without the column has its time worked
            // out in the query by unix_time_sql().
            unix_column_ = has_column("stored_unix");
            return;
        }
        if (sqlite3_db_readonly(db_, "main") == 1)
            throw HistoryError("history " + path_ + " is read-only", HistoryError::ReadOnly);
        // With a write-ahead log readers do not block the writer; synchronous=NORMAL then risks
        // the last commits at a power loss, but not the consistency of the file.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // Inserts touch only the right edge of each tree; without a bound the
        // page cache keeps growing to SQLite's default 2000 KiB as the table does.
        exec("PRAGMA cache_size=-256");
        exec(
            "CREATE TABLE IF NOT EXISTS records ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT,"
            "device_id INTEGER NOT NULL,"
            "stored_at TEXT NOT NULL,"
            "data BLOB NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS records_by_device ON records(device_id, id)");
        migrate();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the connection is
        // closed here; that also rolls back an open transaction.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

// Each step adds to the schema and leaves older rows readable.
void HistoryStore::migrate() {
    // The storage time in seconds (UTC), for time ranges and pruning; rows of
    // older databases hold local time without an offset.
    if (!has_column("stored_unix")) {
        // Column and values arrive in one transaction; otherwise a stop in between would leave a
        // column that exists, so the next opening would skip the fill and old rows would keep no
        // time.
        exec("BEGIN IMMEDIATE");
        exec("ALTER TABLE records ADD COLUMN stored_unix INTEGER");
        exec(
            "UPDATE records SET stored_unix = CAST(strftime('%s', stored_at, 'utc') AS INTEGER) "
            "WHERE stored_unix IS NULL");
        exec("COMMIT");
    }
    exec("CREATE INDEX IF NOT EXISTS records_by_time ON records(stored_unix)");
    unix_column_ = true;
    add_sequence_numbers();
}

bool HistoryStore::has_column(const char* column) const {
    Statement s(db_, "SELECT 1 FROM pragma_table_info('records') WHERE name = ?");
    if (!s.get()) fail("schema");
    sqlite3_bind_text(s.get(), 1, column, -1, SQLITE_STATIC);
    return sqlite3_step(s.get()) == SQLITE_ROW;
}

const char* HistoryStore::unix_time_sql() const {
    return unix_column_ ? "stored_unix" : "CAST(strftime('%s', stored_at, 'utc') AS INTEGER)";
}

HistoryStore::~HistoryStore() {
    // Statements go first: sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(insert_);
    if (db_) sqlite3_close(db_);
}

// The database, its journal and their folder must all be writable: SQLite
// would open a write-protected file read-only and fail only at the first
// record, and a journal left behind cannot be folded where nothing can be
// written.
void HistoryStore::check_writable() const {
    for (const char* ext : {"", "-wal", "-shm"}) {
        const std::string file = path_ + ext;
        if (access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0)
            throw HistoryError("history " + path_ + ": " + file + " cannot be written (" +
                                   std::strerror(errno) + ")",
                               HistoryError::ReadOnly);
    }
    const std::string folder = folder_of(path_);
    // SQLite creates its journal files next to the database, so the folder itself must accept new
    // files. A missing folder is Other and not ReadOnly.
    if (access(folder.c_str(), W_OK) != 0)
        throw HistoryError("history " + path_ + ": its folder " + folder + " cannot be written (" +
                               std::strerror(errno) + ")",
                           errno == ENOENT ? HistoryError::Other : HistoryError::ReadOnly);
}

// Reads the connection's latest error, so it has to be called before another SQLite call replaces
// it.
void HistoryStore::fail(const std::string& what) const {
    throw HistoryError("history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_),
                       kind_of(sqlite3_extended_errcode(db_)));
}

void HistoryStore::exec(const char* sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string why = err ? err : "error";
        sqlite3_free(err);
        throw HistoryError("history " + path_ + ": " + why, kind_of(rc));
    }
}

// Sequence numbers per meter and the time in milliseconds, added to a
// database made before them: existing rows are numbered in row order.
void HistoryStore::add_sequence_numbers() {
    if (!has_column("seq")) {
        exec("BEGIN IMMEDIATE");
        try {
            exec("ALTER TABLE records ADD COLUMN seq INTEGER");
            exec("ALTER TABLE records ADD COLUMN stored_ms INTEGER");
            // Rows 1 and 3 of meter 5 and row 2 of meter 7 become 1 and 2 for meter 5 and 1 for
            // meter 7. stored_ms stays NULL in these rows and after() reads it as 0.
            exec(
                "UPDATE records SET seq = n.seq FROM (SELECT id, ROW_NUMBER() OVER "
                "(PARTITION BY device_id ORDER BY id) AS seq FROM records) AS n "
                "WHERE records.id = n.id");
            exec("COMMIT");
        } catch (...) {
            // Called directly and not through exec(), which could throw and replace the error
            // being passed on.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    exec("CREATE INDEX IF NOT EXISTS records_by_seq ON records(device_id, seq)");
    exec(
        "CREATE TABLE IF NOT EXISTS deliveries (uplink TEXT NOT NULL, device_id INTEGER NOT NULL,"
        " seq INTEGER NOT NULL, PRIMARY KEY(uplink, device_id))");
    exec(
        "CREATE TABLE IF NOT EXISTS announced (uplink TEXT NOT NULL, topic TEXT NOT NULL,"
        " PRIMARY KEY(uplink, topic))");
}

// Stores one record under its meter's next number. The statement is prepared at the first call and
// kept until the destructor. If all rows are pruned and the delivery mark is 40, the record gets
// 41; starting again at 1 would place it below the mark, where reading on from the mark would miss
// it.
void HistoryStore::add(int device_id, const unsigned char* data, unsigned length,
                       std::chrono::system_clock::time_point when) {
    // A meter's numbers go on past its delivery marks, even when pruning
    // has removed every row it had.
    if (!insert_ && sqlite3_prepare_v2(
                        db_,
                        "INSERT INTO records(device_id, stored_at, data, stored_unix, stored_ms, "
                        "seq) VALUES(?1, ?2, ?3, ?4, ?5, MAX((SELECT COALESCE(MAX(seq), 0) "
                        "FROM records WHERE device_id = ?1), (SELECT COALESCE(MAX(seq), 0) "
                        "FROM deliveries WHERE device_id = ?1)) + 1)",
                        -1, &insert_, nullptr) != SQLITE_OK) {
        insert_ = nullptr;
        fail("insert");
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    const std::string at = iso_seconds(t);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    sqlite3_bind_int(insert_, 1, device_id);
    sqlite3_bind_text(insert_, 2, at.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert_, 3, data, static_cast<int>(length), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(t));
    sqlite3_bind_int64(insert_, 5, static_cast<int64_t>(ms));
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (rc != SQLITE_DONE) fail("insert");
}

std::optional<std::vector<unsigned char>> HistoryStore::newest_record(int device_id) {
    auto r = newest(device_id);
    if (!r) return std::nullopt;
    return std::move(r->bytes);
}

// Removes rows older than the cutoff's whole second and returns how many; a row of exactly that
// second stays. Rows still owed to an uplink go as well, so a caller that minds asks
// undelivered_before() first.
int64_t HistoryStore::prune(std::chrono::system_clock::time_point cutoff) {
    const std::string sql = std::string("DELETE FROM records WHERE ") + unix_time_sql() + " < ?";
    Statement s(db_, sql.c_str());
    if (!s.get()) fail("prune");
    sqlite3_bind_int64(s.get(), 1,
                       static_cast<int64_t>(std::chrono::system_clock::to_time_t(cutoff)));
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail("prune");
    return sqlite3_changes(db_);
}

void HistoryOutput::report(int device_id, const std::string& why) {
    Event failed;
    failed.kind = EventKind::Error;
    failed.device_id = device_id;
    failed.text = why;
    bus_.publish(failed);
}

void HistoryOutput::prune_if_due(std::chrono::system_clock::time_point now) {
    if (keep_days_ <= 0 || now < next_prune_) return;
    // Set before the work, so a failing prune is not repeated with each record. now is the
    // record's time, so the hour runs on that clock.
    next_prune_ = now + std::chrono::hours(1);
    // Counted in hours: as the clock's nanoseconds many days would overflow.
    const auto kept = std::chrono::hours(24) * keep_days_;
    // A keep that reaches back to 1970 or further prunes nothing. This must come before the
    // subtraction: 200000 days are 4800000 hours, more than have passed since 1970, and would
    // overflow a nanosecond clock.
    if (kept >= std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch())) return;
    const auto cutoff = now - kept;
    // Rows an uplink still owes go only with a word of how many.
    if (const int64_t owed = store_.undelivered_before(cutoff); owed > 0)
        report(0, "history_keep_days drops " + std::to_string(owed) +
                      " stored records that an uplink has not delivered yet");
    store_.prune(cutoff);
}

void HistoryOutput::on_event(const Event& e) {
    if (e.kind != EventKind::History || e.reloaded) return;
    try {
        store_.add(e.device_id, e.bytes.data(), static_cast<unsigned>(e.bytes.size()), e.ts);
    } catch (const HistoryError& err) {
        ++lost_;
        last_error_ = err.what();
        report(e.device_id, err.what());
        return;
    }
    // A failed prune is reported but not counted in lost_, since the record itself is stored.
    try {
        prune_if_due(e.ts);
    } catch (const HistoryError& err) {
        report(e.device_id, err.what());
    }
}

std::string HistoryOutput::failure() const {
    if (lost_ == 0) return {};
    return std::to_string(lost_) + " records not stored (" + last_error_ + ")";
}

void HistoryUnusable::on_event(const Event& e) {
    if (e.kind != EventKind::History || e.reloaded) return;
    ++lost_;
    const auto now = std::chrono::steady_clock::now();
    if (lost_ > 1 && now - last_said_ < std::chrono::minutes(1)) return;
    last_said_ = now;
    Event said;
    said.kind = EventKind::Error;
    said.device_id = e.device_id;
    said.text = why_ + ": nothing is stored";
    bus_.publish(said);
}

std::string HistoryUnusable::failure() const {
    return why_ + ": " + std::to_string(lost_) + " records not stored";
}

std::optional<StoredRecord> HistoryStore::newest(int device_id) const {
    const std::string sql = std::string("SELECT id, device_id, stored_at, data, ") +
                            unix_time_sql() +
                            " FROM records WHERE device_id = ? ORDER BY id DESC LIMIT 1";
    Statement s(db_, sql.c_str());
    if (!s.get()) fail("query");
    sqlite3_bind_int(s.get(), 1, device_id);
    const int rc = sqlite3_step(s.get());
    // row_of copies the row before s is finalized on return. Only SQLITE_DONE means that the meter
    // has no records; anything else is an error.
    if (rc == SQLITE_ROW) return row_of(s.get());
    if (rc != SQLITE_DONE) fail("query");
    return std::nullopt;
}

void HistoryStore::each(int device_id, const std::function<void(const StoredRecord&)>& fn) const {
    HistoryQuery q;
    q.device_id = device_id;
    select(q, fn);
}

// Hands matching rows to fn, oldest first. The inner query takes the newest ones and the outer
// turns them round: of rows 1 to 10 with last = 3 it picks 10, 9, 8 and delivers 8, 9, 10. Both
// time limits are inclusive, and a negative device id matches every meter.
void HistoryStore::select(const HistoryQuery& q,
                          const std::function<void(const StoredRecord&)>& fn) const {
    const std::string at = unix_time_sql();
    // The newest `last` of the range, read back in storage order.
    const std::string sql = "SELECT * FROM (SELECT id, device_id, stored_at, data, " + at +
                            " AS t FROM records WHERE (?1 < 0 OR device_id = ?1) AND t >= ?2 "
                            "AND t <= ?3 ORDER BY id DESC LIMIT ?4) ORDER BY id";
    Statement s(db_, sql.c_str());
    if (!s.get()) fail("query");
    sqlite3_bind_int(s.get(), 1, q.device_id);
    sqlite3_bind_int64(s.get(), 2, q.since_unix);
    sqlite3_bind_int64(s.get(), 3, q.until_unix);
    // SQLite takes a negative LIMIT as no limit.
    sqlite3_bind_int64(s.get(), 4, q.last > 0 ? q.last : -1);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) fn(row_of(s.get()));
    if (rc != SQLITE_DONE) fail("query");
}

// Gives an uplink a starting mark for each meter. A new one starts at the newest row, so with 120
// stored its first record is 121 and older history is not owed; a mark that exists is left alone.
void HistoryStore::track_uplink(const std::string& uplink, const std::vector<int>& devices) {
    Statement s(db_,
                "INSERT OR IGNORE INTO deliveries(uplink, device_id, seq) "
                "VALUES(?1, ?2, (SELECT COALESCE(MAX(seq), 0) FROM records WHERE device_id = ?2))");
    if (!s.get()) fail("deliveries");
    for (int d : devices) {
        sqlite3_bind_text(s.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s.get(), 2, d);
        const int rc = sqlite3_step(s.get());
        sqlite3_reset(s.get());
        if (rc != SQLITE_DONE) fail("deliveries");
    }
}

int64_t HistoryStore::delivered(const std::string& uplink, int device_id) const {
    Statement s(db_, "SELECT seq FROM deliveries WHERE uplink = ? AND device_id = ?");
    if (!s.get()) fail("deliveries");
    sqlite3_bind_text(s.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s.get(), 2, device_id);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return sqlite3_column_int64(s.get(), 0);
    if (rc != SQLITE_DONE) fail("deliveries");
    // No mark reads as 0, which lies below every sequence number, as they start at 1.
    return 0;
}

void HistoryStore::set_delivered(const std::string& uplink, int device_id, int64_t seq) {
    Statement s(db_, "INSERT OR REPLACE INTO deliveries(uplink, device_id, seq) VALUES(?, ?, ?)");
    if (!s.get()) fail("deliveries");
    sqlite3_bind_text(s.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s.get(), 2, device_id);
    sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(seq));
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail("deliveries");
}

// All marks move together or none does, with one commit for the lot. It opens its own transaction,
// and SQLite does not nest BEGIN, so it must not be called inside another.
void HistoryStore::set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) {
    exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [device, seq] : marks) set_delivered(uplink, device, seq);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Reads a meter's next rows in sequence order, at most limit of them: seq 40 and limit 3 give 41,
// 42 and 43 when none is missing. Passing the last number received continues from there.
std::vector<StoredRecord> HistoryStore::after(int device_id, int64_t seq, int limit) const {
    Statement s(db_,
                "SELECT id, device_id, stored_at, data, stored_unix, seq, COALESCE(stored_ms, 0) "
                "FROM records WHERE device_id = ? AND seq > ? ORDER BY seq LIMIT ?");
    if (!s.get()) fail("query");
    sqlite3_bind_int(s.get(), 1, device_id);
    sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(seq));
    sqlite3_bind_int(s.get(), 3, limit);
    std::vector<StoredRecord> out;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        out.push_back(row_of(s.get()));
        out.back().seq = sqlite3_column_int64(s.get(), 5);
        out.back().stored_ms = sqlite3_column_int64(s.get(), 6);
    }
    if (rc != SQLITE_DONE) fail("query");
    return out;
}

int64_t HistoryStore::newest_seq(int device_id) const {
    Statement s(db_, "SELECT COALESCE(MAX(seq), 0) FROM records WHERE device_id = ?");
    if (!s.get()) fail("query");
    sqlite3_bind_int(s.get(), 1, device_id);
    // An aggregate without GROUP BY returns one row even for no records, so anything but a row is
    // an error.
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("query");
    return sqlite3_column_int64(s.get(), 0);
}

// Counts rows before the cutoff that lie past a delivery mark. A row owed to two uplinks is one
// row, hence DISTINCT; a meter without marks drops out of the join and counts as nothing owed.
int64_t HistoryStore::undelivered_before(std::chrono::system_clock::time_point cutoff) const {
    Statement s(db_,
                "SELECT COUNT(DISTINCT r.id) FROM records r JOIN deliveries d "
                "ON d.device_id = r.device_id WHERE r.stored_unix < ? AND r.seq > d.seq");
    if (!s.get()) fail("query");
    sqlite3_bind_int64(s.get(), 1,
                       static_cast<int64_t>(std::chrono::system_clock::to_time_t(cutoff)));
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("query");
    return sqlite3_column_int64(s.get(), 0);
}

std::vector<std::string> HistoryStore::announced(const std::string& uplink) const {
    Statement s(db_, "SELECT topic FROM announced WHERE uplink = ? ORDER BY topic");
    if (!s.get()) fail("query");
    sqlite3_bind_text(s.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    return out;
}

// Replaces the uplink's whole list of topics; an empty one clears it and a repeated topic is
// stored once.
void HistoryStore::set_announced(const std::string& uplink,
                                 const std::vector<std::string>& topics) {
    exec("BEGIN IMMEDIATE");
    try {
        Statement del(db_, "DELETE FROM announced WHERE uplink = ?");
        Statement ins(db_, "INSERT OR IGNORE INTO announced(uplink, topic) VALUES(?, ?)");
        if (!del.get() || !ins.get()) fail("announced");
        sqlite3_bind_text(del.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(del.get()) != SQLITE_DONE) fail("announced");
        for (const auto& t : topics) {
            sqlite3_bind_text(ins.get(), 1, uplink.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins.get(), 2, t.c_str(), -1, SQLITE_TRANSIENT);
            const int rc = sqlite3_step(ins.get());
            sqlite3_reset(ins.get());
            if (rc != SQLITE_DONE) fail("announced");
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
