// Stored records in SQLite (WAL journal): every record kept, newest found
// per meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gw/core/gateway.h"

struct sqlite3;
struct sqlite3_stmt;

class HistoryError : public std::runtime_error {
public:
    // Corrupt: the file is not a database, or a damaged one (it is left as
    // it is). ReadOnly: the storage cannot be written.
    enum Kind { Other, Corrupt, ReadOnly };
    explicit HistoryError(const std::string& what, Kind kind = Other)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct StoredRecord {
    int64_t row = 0;
    int device_id = 0;
    std::string stored_at;  // local time, YYYY-MM-DD HH:MM:SS
    std::vector<unsigned char> bytes;
};

class HistoryStore : public RecordSource {
public:
    // Opens (creating if needed) the database; throws HistoryError, of kind
    // ReadOnly when its file or folder cannot be written (unless read_only).
    explicit HistoryStore(const std::string& path, bool read_only = false);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    void add(int device_id, const unsigned char* data, unsigned length);
    std::optional<StoredRecord> newest(int device_id) const;
    std::optional<std::vector<unsigned char>> newest_record(int device_id) override;
    // Every record in storage order; device_id < 0 means all meters.
    void each(int device_id, const std::function<void(const StoredRecord&)>& fn) const;

private:
    void exec(const char* sql);
    void check_writable() const;
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;  // prepared once
    std::string path_;
};

// Keeps every record a device stores (not the replay of a reload); a store
// that fails becomes an error event and polling goes on.
class HistoryOutput : public Output {
public:
    HistoryOutput(HistoryStore& store, EventBus& bus) : store_(store), bus_(bus) {}
    void on_event(const Event& e) override;
    std::string failure() const override;

private:
    HistoryStore& store_;
    EventBus& bus_;
    uint64_t lost_ = 0;
    std::string last_error_;
};

// Stands in for a history that cannot be used (a corrupt file, left as it
// is): records are polled and shown, and an error event says at most once a
// minute that nothing is stored.
class HistoryUnusable : public Output {
public:
    HistoryUnusable(std::string why, EventBus& bus) : why_(std::move(why)), bus_(bus) {}
    void on_event(const Event& e) override;
    std::string failure() const override;

private:
    std::string why_;
    EventBus& bus_;
    uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point last_said_{};
};
