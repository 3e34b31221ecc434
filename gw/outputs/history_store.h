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
    int64_t seq = 0;        // per meter, from 1, in storage order
    int64_t stored_ms = 0;  // Unix time in milliseconds; 0 when not known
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

    // Delivery per uplink: the highest sequence number of a meter that an
    // uplink has had acknowledged, rows up to it included.
    // Starts tracking the meters for `uplink`; a meter new to it starts at
    // its newest row (what was stored before the uplink existed is not its).
    void track_uplink(const std::string& uplink, const std::vector<int>& devices);
    int64_t delivered(const std::string& uplink, int device_id) const;
    void set_delivered(const std::string& uplink, int device_id, int64_t seq);
    // Up to `limit` rows of a meter after `seq`, oldest first.
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const;
    int64_t newest_seq(int device_id) const;
    // Rows stored before `stored_before` (a stored_at text) that an uplink
    // has not had acknowledged yet: pruning consults this before it drops.
    int64_t undelivered_before(const std::string& stored_before) const;
    // Topics an uplink has announced (retained) and must clear when gone.
    std::vector<std::string> announced(const std::string& uplink) const;
    void set_announced(const std::string& uplink, const std::vector<std::string>& topics);

private:
    void exec(const char* sql);
    void add_sequence_numbers();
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
