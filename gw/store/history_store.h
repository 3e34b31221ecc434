// Stored records in SQLite (WAL journal): every record kept, in batches of
// one transaction, newest found per meter; deliveries and announcements of
// the uplinks beside them.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gw/core/gateway.h"
#include "gw/store/delivery_log.h"
#include "gw/store/energy.h"
#include "gw/store/room_reserve.h"
#include "gw/store/schema.h"
#include "gw/store/statement.h"

namespace kovrin::gw {

struct StoredRecord {
    int64_t row = 0;
    int device_id = 0;
    int64_t stored_unix = 0;  // seconds since 1970 UTC
    std::vector<unsigned char> bytes;
    int64_t seq = 0;              // per meter, from 1, in storage order
    int64_t stored_ms = 0;        // Unix time in milliseconds
    std::vector<double> numbers;  // the report's values when stored with it; else empty
    // Where the stored time lies against the row's place on the time axis
    // (its id): behind (a clock set back), ahead (a clock not trusted), on.
    enum Clock { On, Behind, Ahead };
    Clock clock = On;
};

// A record to store, with its report's values when they are known.
struct NewRecord {
    int device_id = 0;
    std::vector<unsigned char> bytes;
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
    std::vector<double> numbers;  // in the order of report_value_rows()
    // false: the clock is not trusted (clock_watch.h); the row is kept with
    // its time but does not carry the time axis (its id) forward.
    bool on_axis = true;
};

// What a batch did: each meter's newest sequence number now committed, and
// what had to go to make room on a full disk.
struct StoredBatch {
    std::map<int, int64_t> newest;
    int64_t pruned = 0;              // oldest records removed for room
    int64_t pruned_undelivered = 0;  // of those, ones an uplink had not delivered
};

// Which records to read: one meter or all, a time range, the newest N.
struct HistoryQuery {
    int device_id = -1;              // < 0: every meter
    int64_t since_unix = INT64_MIN;  // stored at or after
    int64_t until_unix = INT64_MAX;  // stored at or before
    int64_t last = 0;                // > 0: only the newest this many (still oldest first)
};

class HistoryStore : public RecordSource, public DeliveryLog {
public:
    // Opens (creating if needed) the database; throws HistoryError, of kind
    // ReadOnly when its file or folder cannot be written (unless read_only).
    // Read-only, an older file is read as it is; otherwise it is brought to
    // the current layout first. `vfs`: SQLite's default when null.
    explicit HistoryStore(const std::string& path, bool read_only = false,
                          const char* vfs = nullptr);
    ~HistoryStore() override;
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Stores the records in one transaction. On a full disk the journal is
    // folded and the oldest delivered records (then the oldest) are removed
    // until the batch fits; throws HistoryError when it still does not.
    StoredBatch add(const std::vector<NewRecord>& records);
    void add(int device_id, const unsigned char* data, unsigned length,
             std::chrono::system_clock::time_point at = std::chrono::system_clock::now());
    std::optional<StoredRecord> newest(int device_id) const;
    std::optional<std::vector<unsigned char>> newest_record(int device_id) override;
    // Every record in storage order; device_id < 0 means all meters.
    void each(int device_id, const std::function<void(const StoredRecord&)>& fn) const;
    // The records of `query` in storage order.
    void select(const HistoryQuery& query,
                const std::function<void(const StoredRecord&)>& fn) const;
    // The time of the newest row on the time axis (its id), Unix ms; none
    // in an empty history.
    std::optional<int64_t> newest_ms() const;
    // Meters with a stored row (or one once), by id.
    std::vector<int> meters() const;
    // When the oldest stored row of a meter was stored, Unix milliseconds.
    std::optional<int64_t> first_stored_ms(int device_id) const;
    // The growth of the energy counters per period (energy.h); `values` gives
    // the report's values of a row stored without them.
    std::vector<PeriodEnergy> energy(const EnergyQuery& query, const RecordValues& values) const;
    // Removes the records stored before `cutoff`; returns how many. The one
    // way records leave the store by age.
    int64_t prune(std::chrono::system_clock::time_point cutoff);

    // Delivery per uplink: the highest sequence number of a meter that an
    // uplink has had acknowledged, rows up to it included.
    // Starts tracking the meters for `uplink`; a meter new to it starts at
    // its newest row (what was stored before the uplink existed is not its).
    void track_uplink(const std::string& uplink, const std::vector<int>& devices) override;
    int64_t delivered(const std::string& uplink, int device_id) const override;
    void set_delivered(const std::string& uplink, int device_id, int64_t seq);
    // Several meters' marks in one transaction: device id -> seq.
    void set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) override;
    // Up to `limit` rows of a meter after `seq`, oldest first.
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const override;
    // The newest committed sequence number of a meter (0: none yet).
    int64_t newest_seq(int device_id) const override;
    // Rows stored before `cutoff` that an uplink has not had acknowledged
    // yet: pruning consults this before it drops rows.
    int64_t undelivered_before(std::chrono::system_clock::time_point cutoff) const;
    // Topics an uplink has announced (retained) and must clear when gone.
    std::vector<std::string> announced(const std::string& uplink) const override;
    void set_announced(const std::string& uplink, const std::vector<std::string>& topics) override;

    // Where the free room of the history's filesystem is read from
    // (statvfs of its folder unless set). The database grows only while
    // kJournalRoom is left beside it for the journal.
    void set_free_space(std::function<int64_t()> probe);
    static constexpr int64_t kJournalRoom = 512 * 1024;
    // How far behind the records the marks in `meters` may be.
    static constexpr std::chrono::seconds kMarksEvery{10};
    // Sparse values (the default): the report's values are kept with a
    // meter's first row (that has them) of each such span of Unix time
    // only, so buckets of whole spans begin with them. Otherwise every row
    // keeps its values.
    static constexpr int64_t kValuesEveryMs = 180 * 1000;
    void keep_values_sparsely(bool on) { sparse_values_ = on; }

    const Connection& connection() const { return *db_; }
    const Layout& layout() const { return layout_; }

private:
    struct Mark {
        int64_t seq = 0;
        int64_t row = 0;
    };
    bool keeps_values(int device_id, int64_t ms, bool none);
    void write_marks(const std::map<int, Mark>& batch);
    void check_writable() const;
    void insert(const std::vector<NewRecord>& records, StoredBatch& out);
    void make_room(int attempt, size_t batch, StoredBatch& out);
    void fold_journal();
    void bound_size();
    std::optional<Mark> mark_of(int device_id) const;
    int64_t first_row_after(int device_id, int64_t seq, const Mark& newest) const;

    std::string path_;
    std::unique_ptr<Connection> db_;
    Layout layout_;
    // The writer's own: each meter's newest committed row and the last id.
    std::map<int, Mark> marks_;
    std::set<int> unwritten_;  // meters whose mark in `meters` is behind
    bool stored_ = false;      // rows were stored through this connection
    std::chrono::steady_clock::time_point next_marks_{};
    int64_t last_id_ = 0;
    // Per meter: the newest span (Unix ms / kValuesEveryMs) with a row that
    // keeps its values, committed and in the open transaction.
    std::map<int, int64_t> valued_span_;
    std::map<int, int64_t> batch_spans_;
    bool sparse_values_ = true;
    std::function<int64_t()> free_space_;
    RoomReserve reserve_;
};

}  // namespace kovrin::gw
