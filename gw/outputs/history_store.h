// Stored records in SQLite (WAL journal): every record kept, newest found
// per meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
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
    std::string stored_at;    // as stored: ISO 8601 with offset (older rows: local, none)
    int64_t stored_unix = 0;  // seconds since 1970 UTC, whichever form stored_at has
    std::vector<unsigned char> bytes;
    int64_t seq = 0;        // per meter, from 1, in storage order
    int64_t stored_ms = 0;  // Unix time in milliseconds; 0 when not known
};

// Which records to read: one meter or all, a time range, the newest N.
struct HistoryQuery {
    int device_id = -1;              // < 0: every meter
    int64_t since_unix = INT64_MIN;  // stored at or after
    int64_t until_unix = INT64_MAX;  // stored at or before
    int64_t last = 0;                // > 0: only the newest this many (still oldest first)
};

class HistoryStore : public RecordSource {
public:
    // Opens (creating if needed) the database; throws HistoryError, of kind
    // ReadOnly when its file or folder cannot be written (unless read_only).
    explicit HistoryStore(const std::string& path, bool read_only = false);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    void add(int device_id, const unsigned char* data, unsigned length,
             std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
    std::optional<StoredRecord> newest(int device_id) const;
    std::optional<std::vector<unsigned char>> newest_record(int device_id) override;
    // Every record in storage order; device_id < 0 means all meters.
    void each(int device_id, const std::function<void(const StoredRecord&)>& fn) const;
    // The records of `query` in storage order.
    void select(const HistoryQuery& query,
                const std::function<void(const StoredRecord&)>& fn) const;
    // Removes the records stored before `cutoff`; returns how many. The one
    // way records leave the store.
    int64_t prune(std::chrono::system_clock::time_point cutoff);

    // Delivery per uplink: the highest sequence number of a meter that an
    // uplink has had acknowledged, rows up to it included.
    // Starts tracking the meters for `uplink`; a meter new to it starts at
    // its newest row (what was stored before the uplink existed is not its).
    void track_uplink(const std::string& uplink, const std::vector<int>& devices);
    int64_t delivered(const std::string& uplink, int device_id) const;
    void set_delivered(const std::string& uplink, int device_id, int64_t seq);
    // Several meters' marks in one transaction: device id -> seq.
    void set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks);
    // Up to `limit` rows of a meter after `seq`, oldest first.
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const;
    int64_t newest_seq(int device_id) const;
    // Rows stored before `cutoff` that an uplink has not had acknowledged
    // yet: pruning consults this before it drops rows.
    int64_t undelivered_before(std::chrono::system_clock::time_point cutoff) const;
    // Topics an uplink has announced (retained) and must clear when gone.
    std::vector<std::string> announced(const std::string& uplink) const;
    void set_announced(const std::string& uplink, const std::vector<std::string>& topics);

private:
    void exec(const char* sql);
    void check_writable() const;
    void migrate();
    bool has_column(const char* column) const;
    // The SQL expression of a row's storage time in seconds since 1970.
    const char* unix_time_sql() const;
    void add_sequence_numbers();
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;  // prepared once
    std::string path_;
    bool unix_column_ = false;  // stored_unix present (older databases lack it)
};

// Keeps every record a device stores (not the replay of a reload); a store
// that fails becomes an error event and polling goes on.
// With `keep_days` > 0, records older than that many days are pruned at
// the first record stored and then once an hour.
class HistoryOutput : public Output {
public:
    HistoryOutput(HistoryStore& store, EventBus& bus, int keep_days = 0)
        : store_(store), bus_(bus), keep_days_(keep_days) {}
    void on_event(const Event& e) override;
    bool wants(EventKind kind) const override { return kind == EventKind::History; }
    std::string failure() const override;
    std::string name() const override { return "history"; }
    bool keeps_records() const override { return true; }

private:
    void prune_if_due(std::chrono::system_clock::time_point now);
    void report(int device_id, const std::string& why);

    HistoryStore& store_;
    EventBus& bus_;
    int keep_days_;
    std::chrono::system_clock::time_point next_prune_{};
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
    bool wants(EventKind kind) const override { return kind == EventKind::History; }
    std::string failure() const override;
    std::string name() const override { return "history"; }

private:
    std::string why_;
    EventBus& bus_;
    uint64_t lost_ = 0;
    std::chrono::steady_clock::time_point last_said_{};
};
