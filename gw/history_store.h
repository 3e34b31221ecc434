// Stored records in SQLite (WAL journal): every record kept, newest found
// per meter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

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

class HistoryStore {
public:
    // Opens (creating if needed) the database; throws HistoryError.
    explicit HistoryStore(const std::string& path, bool read_only = false);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    void add(int device_id, const unsigned char* data, unsigned length);
    std::optional<StoredRecord> newest(int device_id) const;
    // Every record in storage order; device_id < 0 means all meters.
    void each(int device_id, const std::function<void(const StoredRecord&)>& fn) const;

private:
    void exec(const char* sql);
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::string path_;
};
