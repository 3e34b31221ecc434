// The one way the history talks to SQLite: a connection and its prepared
// statements, every return code checked (a failure throws HistoryError).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kovrin::gw {

class HistoryError : public std::runtime_error {
public:
    // Corrupt: the file is not a database, or a damaged one (it is left as
    // it is). ReadOnly: the storage cannot be written. Full: the disk (or
    // the database's page limit) has no room left.
    enum Kind { Other, Corrupt, ReadOnly, Full };
    explicit HistoryError(const std::string& what, Kind kind = Other)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// The kind of failure an SQLite result code stands for.
HistoryError::Kind history_error_kind(int rc);

class Connection {
public:
    // Opens `path` read-only, or read-write (creating it unless `create` is
    // false); `vfs` null for SQLite's default. Throws HistoryError.
    Connection(const std::string& path, bool read_only, const char* vfs = nullptr,
               bool create = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return db_; }
    const std::string& path() const { return path_; }
    void exec(const char* sql) const;
    void exec(const std::string& sql) const { exec(sql.c_str()); }
    // Throws with SQLite's message and the kind of `rc`.
    [[noreturn]] void fail(const std::string& what, int rc) const;
    bool read_only() const;

    // Prepared statements are kept for the next Statement of the same text.
    sqlite3_stmt* take(const char* sql) const;
    void give_back(sqlite3_stmt* stmt) const;

private:
    static constexpr size_t kKept = 48;
    sqlite3* db_ = nullptr;
    std::string path_;
    mutable std::mutex kept_mutex_;
    mutable std::multimap<std::string, sqlite3_stmt*> kept_;
};

class Statement {
public:
    Statement(const Connection& db, const char* sql);
    Statement(const Connection& db, const std::string& sql) : Statement(db, sql.c_str()) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds by position, from 1; each returns *this.
    Statement& bind(int i, int64_t v);
    Statement& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Statement& bind(int i, const std::string& v);
    Statement& bind(int i, const void* data, size_t size);  // a blob; null data binds NULL
    Statement& bind_null(int i);

    // True with a row, false when done; throws on an error.
    bool step();
    // Steps to completion (a statement returning no rows).
    void run();
    // Ready to step again, bindings kept.
    void reset();

    int64_t int64(int col) const;
    std::string text(int col) const;
    std::vector<unsigned char> blob(int col) const;
    bool null(int col) const;

private:
    void check(int rc, const char* what);

    const Connection& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE on construction, ROLLBACK unless commit() was called.
class Transaction {
public:
    explicit Transaction(const Connection& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    const Connection& db_;
    bool open_ = true;
};

}  // namespace kovrin::gw
