/*
 * Wraps SQLite so that failures surface as HistoryError with a kind callers can act on. A
 * Statement borrows a prepared handle from its Connection and hands it back when destroyed, so
 * repeated queries skip preparation. Statements and transactions hold a reference to their
 * Connection and must end before it does. A Transaction rolls back on any exit that did not reach
 * a successful commit.
 */
#include "gw/store/statement.h"

#include <sqlite3.h>

namespace kovrin::gw {

HistoryError::Kind history_error_kind(int rc) {
    // The journal's index could not grow: the disk is full.
    if (rc == SQLITE_IOERR_SHMSIZE) return HistoryError::Full;
    // The low byte is the primary code, so extended variants fall in with their family. The check
    // above needs the full code: masked, it would be a plain I/O error and end as Other.
    switch (rc & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return HistoryError::Corrupt;
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
            return HistoryError::ReadOnly;
        case SQLITE_FULL:
            return HistoryError::Full;
        default:
            return HistoryError::Other;
    }
}

Connection::Connection(const std::string& path, bool read_only, const char* vfs, bool create)
    : path_(path) {
    const int flags = read_only ? SQLITE_OPEN_READONLY
                                : SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, vfs);
    // SQLite usually hands out a handle even when opening fails. It is closed here, after its
    // message is copied, because the destructor does not run for a constructor that throws.
    if (rc != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError("cannot open history " + path + ": " + why, history_error_kind(rc));
    }
    // Extended codes let history_error_kind tell the journal index failure from other I/O errors.
    // The timeout waits up to 2000 ms for another connection's lock.
    for (const int set : {sqlite3_extended_result_codes(db_, 1), sqlite3_busy_timeout(db_, 2000)})
        if (set != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw HistoryError("cannot open history " + path + ": " + sqlite3_errstr(set));
        }
}

Connection::~Connection() {
    // Kept statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (auto& kv : kept_) sqlite3_finalize(kv.second);
    if (db_) sqlite3_close(db_);
}

sqlite3_stmt* Connection::take(const char* sql) const {
    {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        // A handle leaves the map while in use, so two live Statements of the same text never
        // share one. The second prepares its own, and both may be kept afterwards, hence the
        // multimap.
        const auto it = kept_.find(sql);
        if (it != kept_.end()) {
            sqlite3_stmt* stmt = it->second;
            kept_.erase(it);
            return stmt;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) fail("cannot prepare a query", rc);
    return stmt;
}

void Connection::give_back(sqlite3_stmt* stmt) const {
    if (!stmt) return;
    // Reset ends any unfinished read; it leaves bindings in place, so they are cleared separately,
    // or the next user would inherit them.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    {
        std::lock_guard<std::mutex> lock(kept_mutex_);
        if (kept_.size() < kKept) {
            kept_.emplace(sqlite3_sql(stmt), stmt);
            return;
        }
    }
    sqlite3_finalize(stmt);
}

void Connection::fail(const std::string& what, int rc) const {
    throw HistoryError("history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_),
                       history_error_kind(rc));
}

void Connection::exec(const char* sql) const {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        const std::string why = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw HistoryError("history " + path_ + ": " + why, history_error_kind(rc));
    }
}

// Asks about the database as opened: SQLite can fall back to read-only when read-write was
// requested.
bool Connection::read_only() const { return sqlite3_db_readonly(db_, "main") == 1; }

Statement::Statement(const Connection& db, const char* sql) : db_(db), stmt_(db.take(sql)) {}

Statement::~Statement() { db_.give_back(stmt_); }

void Statement::check(int rc, const char* what) {
    if (rc != SQLITE_OK) db_.fail(what, rc);
}

Statement& Statement::bind(int i, int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, static_cast<sqlite3_int64>(v)), "bind");
    return *this;
}

Statement& Statement::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's string may be a temporary.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT),
          "bind");
    return *this;
}

Statement& Statement::bind(int i, const void* data, size_t size) {
    if (!data) return bind_null(i);
    check(sqlite3_bind_blob(stmt_, i, data, static_cast<int>(size), SQLITE_TRANSIENT), "bind");
    return *this;
}

Statement& Statement::bind_null(int i) {
    check(sqlite3_bind_null(stmt_, i), "bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Ends the failed execution before throwing, so the statement does not stay active.
    sqlite3_reset(stmt_);
    db_.fail("query", rc);
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    // The error of a failed step was reported by step itself.
    sqlite3_reset(stmt_);
}

int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::text(int col) const {
    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. NULL becomes an empty string; null() tells them apart.
    const auto* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
}

std::vector<unsigned char> Statement::blob(int col) const {
    const auto* b = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    if (!b || n <= 0) return {};
    return {b, b + n};
}

bool Statement::null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

// IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
// through the changes.
Transaction::Transaction(const Connection& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // A rollback that fails leaves SQLite to roll back at the next statement.
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Cleared only after COMMIT succeeds; if it throws, the destructor still rolls back.
    open_ = false;
}

}  // namespace kovrin::gw
