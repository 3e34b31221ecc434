// Stored records in SQLite (WAL journal): every record kept, newest found
// per meter.
#pragma once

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
    using std::runtime_error::runtime_error;
};

struct StoredRecord {
    int64_t row = 0;
    int device_id = 0;
    std::string stored_at;  // local time, YYYY-MM-DD HH:MM:SS
    std::vector<unsigned char> bytes;
};

class HistoryStore : public RecordSource {
public:
    // Opens (creating if needed) the database; throws HistoryError.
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

private:
    HistoryStore& store_;
    EventBus& bus_;
};
