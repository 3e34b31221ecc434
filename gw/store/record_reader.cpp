#include "gw/store/record_reader.h"

#include <algorithm>

#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
// How far a stored time may lie from the row's place on the time axis.
constexpr int64_t kAxisSlackMs = 1000;

// Milliseconds of a time bound in seconds, kept clear of overflow.
int64_t ms_bound(int64_t unix_s) {
    const int64_t limit = INT64_MAX / 1000 - 1;
    return std::clamp<int64_t>(unix_s, -limit, limit) * 1000;
}

// Rows are read as "id, device_id, seq, stored_ms, data, numbers"; `axis`:
// ids of the current layout, which follow time.
StoredRecord row_of(const Statement& s, bool axis) {
    StoredRecord r;
    r.row = s.int64(0);
    r.device_id = static_cast<int>(s.int64(1));
    r.seq = s.int64(2);
    r.stored_ms = s.int64(3);
    r.stored_unix = r.stored_ms >= 0 ? r.stored_ms / 1000 : -((-r.stored_ms + 999) / 1000);
    r.bytes = s.blob(4);
    r.numbers = decode_values(s.blob(5));
    if (axis) {
        const int64_t place = r.row / kIdsPerMs;
        if (r.stored_ms < place - kAxisSlackMs) r.clock = StoredRecord::Behind;
        if (r.stored_ms > place + kAxisSlackMs) r.clock = StoredRecord::Ahead;
    }
    return r;
}
}  // namespace

std::optional<StoredRecord> RecordReader::newest(int device_id) const {
    const auto m = file_.mark_of(device_id);
    if (!m) return std::nullopt;
    const Layout& layout = file_.layout;
    std::string sql = record_rows_sql(layout);
    sql += layout.current ? " WHERE id = ?1 AND device_id = ?2"
                          : " WHERE device_id = ?2 ORDER BY id DESC LIMIT 1";
    Statement s(*file_.db, sql);
    s.bind(1, m->row).bind(2, device_id);
    if (s.step()) return row_of(s, layout.current);
    return std::nullopt;
}

std::optional<KeptRecord> RecordReader::newest_record(int device_id) {
    auto r = newest(device_id);
    if (!r) return std::nullopt;
    return KeptRecord{std::move(r->bytes), std::chrono::system_clock::time_point(
                                               std::chrono::milliseconds(r->stored_ms))};
}

void RecordReader::select(const HistoryQuery& q,
                          const std::function<void(const StoredRecord&)>& fn) const {
    const Layout& layout = file_.layout;
    const std::string range = record_rows_sql(layout) +
                              " WHERE id >= ?5 AND (?1 < 0 OR device_id = ?1) AND stored_ms >= ?2 "
                              "AND stored_ms < ?3 ORDER BY id";
    // The newest `last` of the range, read back in storage order (sorted
    // again: only they are); every row of it straight from the table.
    const std::string sql = q.last > 0 ? "SELECT * FROM (" + range + " DESC LIMIT ?4) ORDER BY id"
                                       : range + " LIMIT ?4";
    Statement s(*file_.db, sql);
    s.bind(1, q.device_id).bind(2, ms_bound(q.since_unix));
    s.bind(3, q.until_unix == INT64_MAX ? INT64_MAX : ms_bound(q.until_unix) + 1000);
    s.bind(4, q.last > 0 ? q.last : -1);
    s.bind(5, layout.current && q.since_unix != INT64_MIN ? first_id_at(q.since_unix) : INT64_MIN);
    while (s.step()) fn(row_of(s, layout.current));
}

std::vector<int> RecordReader::meters() const {
    std::vector<int> out;
    Statement s(*file_.db, file_.layout.current
                               ? "SELECT device_id FROM meters ORDER BY device_id"
                               : "SELECT DISTINCT device_id FROM records ORDER BY device_id");
    while (s.step()) out.push_back(static_cast<int>(s.int64(0)));
    return out;
}

std::optional<int64_t> RecordReader::first_stored_ms(int device_id) const {
    Statement s(*file_.db, "SELECT stored_ms FROM (" + record_rows_sql(file_.layout) +
                               ") WHERE device_id = ? ORDER BY id LIMIT 1");
    s.bind(1, device_id);
    if (!s.step()) return std::nullopt;
    return s.int64(0);
}

int64_t RecordReader::newest_seq(int device_id) const {
    const auto m = file_.mark_of(device_id);
    return m ? m->seq : 0;
}

// The id of the meter's first row after `seq`: the meter's sequence numbers
// grow with the ids, so a bisection over ids finds it.
int64_t RecordReader::first_row_after(int device_id, int64_t seq,
                                      const StoreFile::Mark& newest) const {
    Statement probe(*file_.db,
                    "SELECT seq FROM records WHERE id >= ?1 AND id <= ?2 AND device_id = ?3 "
                    "ORDER BY id LIMIT 1");
    Statement first(*file_.db, "SELECT COALESCE(MIN(id), 0) FROM records");
    int64_t lo = first.step() ? first.int64(0) : 0;
    int64_t hi = newest.row;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        probe.bind(1, mid).bind(2, newest.row).bind(3, device_id);
        const bool past = !probe.step() || probe.int64(0) > seq;
        probe.reset();
        if (past) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

std::vector<StoredRecord> RecordReader::after(int device_id, int64_t seq, int limit) const {
    std::vector<StoredRecord> out;
    const auto m = file_.mark_of(device_id);
    if (!m || m->seq <= seq || limit <= 0) return out;
    const Layout& layout = file_.layout;
    const int64_t from = layout.current ? first_row_after(device_id, seq, *m) : INT64_MIN;
    Statement s(*file_.db, record_rows_sql(layout) +
                               " WHERE id >= ?1 AND id <= ?2 AND device_id = ?3 AND seq > ?4 "
                               "ORDER BY id LIMIT ?5");
    s.bind(1, from).bind(2, m->row).bind(3, device_id).bind(4, seq).bind(5, limit);
    while (s.step()) out.push_back(row_of(s, layout.current));
    return out;
}

// A meter's numbers grow with the ids and its held rows are one run of
// them (rows leave oldest first): its first row gives the lowest, and a
// bisection over ids the first row of the range.
SeqHeld RecordReader::by_seq(int device_id, int64_t from, int64_t to,
                             const std::function<void(const StoredRecord&)>& fn) const {
    const Layout& layout = file_.layout;
    if (!layout.seq_column)
        throw HistoryError("history " + file_.path + " predates sequence numbers");
    SeqHeld held;
    const auto m = file_.mark_of(device_id);
    if (!m) return held;
    held.newest = m->seq;
    const std::string rows = record_rows_sql(layout);
    Statement first(*file_.db, "SELECT seq, id FROM (" + rows +
                                   ") WHERE id <= ?1 AND device_id = ?2 ORDER BY id LIMIT 1");
    first.bind(1, m->row).bind(2, device_id);
    if (!first.step()) return held;
    held.lowest = first.int64(0);
    if (to < held.lowest || from > held.newest) return held;
    int64_t start = first.int64(1);
    if (layout.current && from > held.lowest) start = first_row_after(device_id, from - 1, *m);
    Statement s(*file_.db, rows +
                               " WHERE id >= ?1 AND id <= ?2 AND device_id = ?3 AND seq >= ?4 "
                               "ORDER BY id");
    s.bind(1, start).bind(2, m->row).bind(3, device_id).bind(4, from);
    bool first_row = true;
    while (s.step()) {
        const StoredRecord r = row_of(s, layout.current);
        if (r.seq > to) break;
        // Rows pruned since the lowest was read.
        if (first_row && from <= held.lowest) held.lowest = r.seq;
        first_row = false;
        fn(r);
    }
    return held;
}

}  // namespace kovrin::gw
