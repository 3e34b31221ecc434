#include "gw/store/history_store.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
using Clock = std::chrono::system_clock;

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int64_t ms_of(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The first id a row stored at or after `unix_s` can have.
int64_t first_id_at(int64_t unix_s) {
    const int64_t limit = INT64_MAX / 1000 / kIdsPerMs;
    return std::clamp<int64_t>(unix_s, 0, limit) * 1000 * kIdsPerMs;
}

// Milliseconds of a time bound in seconds, kept clear of overflow.
int64_t ms_bound(int64_t unix_s) {
    const int64_t limit = INT64_MAX / 1000 - 1;
    return std::clamp<int64_t>(unix_s, -limit, limit) * 1000;
}

// How far a stored time may lie from the row's place on the time axis.
constexpr int64_t kAxisSlackMs = 1000;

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

// Pragmas of every writing connection. A new file gets 1 KiB pages: each
// commit rewrites the right edge of the table, and smaller pages make that
// cheaper (files made before keep theirs). The journal is folded back every
// 64 pages and cut to 256 KiB when it starts over, which bounds it on a
// small disk for a few pages per fold.
const char* const kWriterPragmas[] = {
    "PRAGMA page_size=1024",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    // Inserts touch only the right edge of the table.
    "PRAGMA cache_size=-256",
    "PRAGMA wal_autocheckpoint=64",
    "PRAGMA journal_size_limit=262144",
};

int64_t free_bytes_of(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return INT64_MAX;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}
}  // namespace

HistoryStore::HistoryStore(const std::string& path, bool read_only, const char* vfs)
    : path_(path), reserve_(path + "-room") {
    if (!read_only) check_writable();
    // On a full disk the journal and its index open in the reserve's room.
    if (!read_only && free_bytes_of(folder_of(path_)) < kJournalRoom) reserve_.give_back();
    db_ = std::make_unique<Connection>(path, read_only, vfs);
    if (read_only) {
        layout_ = read_layout(*db_);
        return;
    }
    if (db_->read_only())
        throw HistoryError("history " + path_ + " is read-only", HistoryError::ReadOnly);
    for (const char* sql : kWriterPragmas) db_->exec(sql);
    const std::string folder = folder_of(path_);
    free_space_ = [folder] { return free_bytes_of(folder); };
    layout_ = make_current(*db_);
    bound_size();
    Statement meters(*db_, "SELECT device_id, seq, row FROM meters");
    while (meters.step())
        marks_[static_cast<int>(meters.int64(0))] = {meters.int64(1), meters.int64(2)};
    // Rows stored after the marks were last written.
    Statement later(*db_,
                    "SELECT device_id, MAX(seq), MAX(id) FROM records WHERE id > (SELECT "
                    "COALESCE(MAX(row), 0) FROM meters) GROUP BY device_id");
    while (later.step()) {
        const int device = static_cast<int>(later.int64(0));
        marks_[device] = {later.int64(1), later.int64(2)};
        unwritten_.insert(device);
    }
    Statement last(*db_, "SELECT COALESCE(MAX(id), 0) FROM records");
    if (last.step()) last_id_ = last.int64(0);
}

HistoryStore::~HistoryStore() {
    // Only the store that stored rows knows their marks are the newest.
    if (!stored_ || unwritten_.empty()) return;
    try {
        Transaction txn(*db_);
        write_marks(marks_);
        txn.commit();
    } catch (const HistoryError&) {
        // Found again from the records at the next open.
    }
}

// Every mark not yet written, with `batch`'s newer ones: `meters` is then
// exact up to its newest row.
void HistoryStore::write_marks(const std::map<int, Mark>& batch) {
    Statement meter(*db_, "INSERT OR REPLACE INTO meters(device_id, seq, row) VALUES(?, ?, ?)");
    auto put = [&](int device, const Mark& m) {
        meter.bind(1, device).bind(2, m.seq).bind(3, m.row);
        meter.run();
    };
    for (int device : unwritten_)
        if (!batch.count(device)) put(device, marks_[device]);
    for (const auto& [device, m] : batch) put(device, m);
}

std::unique_ptr<DeliveryLog> open_delivery_log(const std::string& path) {
    return std::make_unique<HistoryStore>(path);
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
    if (access(folder.c_str(), W_OK) != 0)
        throw HistoryError("history " + path_ + ": its folder " + folder + " cannot be written (" +
                               std::strerror(errno) + ")",
                           errno == ENOENT ? HistoryError::Other : HistoryError::ReadOnly);
}

void HistoryStore::add(int device_id, const unsigned char* data, unsigned length,
                       Clock::time_point at) {
    NewRecord r;
    r.device_id = device_id;
    r.bytes.assign(data, data + length);
    r.at = at;
    add(std::vector<NewRecord>{std::move(r)});
}

StoredBatch HistoryStore::add(const std::vector<NewRecord>& records) {
    StoredBatch out;
    if (records.empty()) return out;
    constexpr int kAttempts = 6;
    for (int attempt = 0;; ++attempt) {
        try {
            if (attempt > 0) make_room(attempt - 1, records.size(), out);
            insert(records, out);
            return out;
        } catch (const HistoryError& e) {
            // Making room may meet the full disk too: it tries harder next.
            if (e.kind() != HistoryError::Full || attempt + 1 == kAttempts) throw;
        }
    }
}

void HistoryStore::insert(const std::vector<NewRecord>& records, StoredBatch& out) {
    // A meter's numbers go on past its delivery marks, even when pruning
    // has removed every row it had: `meters` keeps them.
    std::map<int, Mark> marks;
    int64_t last = last_id_;
    bool new_meter = false;
    batch_spans_.clear();
    Transaction txn(*db_);
    Statement put(*db_,
                  "INSERT INTO records(id, device_id, seq, stored_ms, data, numbers) "
                  "VALUES(?, ?, ?, ?, ?, ?)");
    for (const NewRecord& r : records) {
        auto it = marks.find(r.device_id);
        if (it == marks.end()) {
            const auto known = marks_.find(r.device_id);
            new_meter = new_meter || known == marks_.end();
            it = marks.emplace(r.device_id, known == marks_.end() ? Mark{} : known->second).first;
        }
        Mark& m = it->second;
        const int64_t ms = ms_of(r.at);
        const bool axis = r.on_axis && ms > 0 && ms < INT64_MAX / kIdsPerMs;
        const int64_t by_time = axis ? ms * kIdsPerMs : 0;
        last = std::max(last + 1, by_time);
        m = {m.seq + 1, last};
        put.bind(1, last).bind(2, r.device_id).bind(3, m.seq).bind(4, ms);
        put.bind(5, r.bytes.data(), r.bytes.size());
        const auto values = keeps_values(r.device_id, ms, r.numbers.empty())
                                ? encode_values(r.numbers)
                                : std::vector<unsigned char>();
        put.bind(6, values.empty() ? nullptr : values.data(), values.size());
        put.run();
    }
    // The marks are written when a meter is new and then every kMarksEvery:
    // a commit then rewrites one page of the table less.
    const auto now = std::chrono::steady_clock::now();
    const bool write = new_meter || now >= next_marks_;
    if (write) write_marks(marks);
    txn.commit();
    stored_ = true;
    if (write) {
        unwritten_.clear();
        next_marks_ = now + kMarksEvery;
    } else {
        for (const auto& [device, m] : marks) unwritten_.insert(device);
    }
    last_id_ = last;
    for (const auto& [device, span] : batch_spans_) valued_span_[device] = span;
    batch_spans_.clear();
    for (const auto& [device, m] : marks) {
        marks_[device] = m;
        out.newest[device] = m.seq;
    }
}

// Sparse: a meter's values are kept with its first row of each span that
// has them; the other rows are scaled through the plug-in when read.
bool HistoryStore::keeps_values(int device_id, int64_t ms, bool none) {
    if (none) return false;
    if (!sparse_values_) return true;
    if (ms < 0) return false;
    const int64_t span = ms / kValuesEveryMs;
    auto it = batch_spans_.find(device_id);
    if (it == batch_spans_.end()) {
        auto kept = valued_span_.find(device_id);
        if (kept == valued_span_.end()) {
            // The first row since the store opened: a row of this span may
            // already hold values.
            Statement s(*db_,
                        "SELECT 1 FROM records WHERE id >= ?1 AND device_id = ?2 AND numbers "
                        "IS NOT NULL LIMIT 1");
            s.bind(1, span * kValuesEveryMs * kIdsPerMs).bind(2, device_id);
            kept = valued_span_.emplace(device_id, s.step() ? span : -1).first;
        }
        it = batch_spans_.emplace(device_id, kept->second).first;
    }
    if (it->second == span) return false;
    it->second = span;
    return true;
}

void HistoryStore::set_free_space(std::function<int64_t()> probe) {
    free_space_ = std::move(probe);
    bound_size();
}

// The database may take what is free but the journal's room: when that is
// used up, new pages come only from what pruning freed.
void HistoryStore::bound_size() {
    Statement pages(*db_, "PRAGMA page_count");
    Statement size(*db_, "PRAGMA page_size");
    if (!pages.step() || !size.step()) return;
    const int64_t page = std::max<int64_t>(size.int64(0), 512);
    // The reserve is taken back once the journal's room is free beside it.
    if (free_space_() >= 3 * kJournalRoom) reserve_.take(kJournalRoom);
    const int64_t free = free_space_();
    const int64_t more = free > kJournalRoom ? (free - kJournalRoom) / page : 0;
    const int64_t limit = std::min<int64_t>(pages.int64(0) + more, INT32_MAX);
    Statement bound(*db_, "PRAGMA max_page_count = " + std::to_string(std::max<int64_t>(limit, 1)));
    bound.run();
}

void HistoryStore::fold_journal() {
    const int rc = sqlite3_wal_checkpoint_v2(db_->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    // Busy: a reader still needs the journal; it is folded later.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_FULL)
        db_->fail("checkpoint", rc);
}

// The first time only the journal is folded (it may be what filled the
// disk); then ever more of the oldest records go, delivered ones first.
void HistoryStore::make_room(int attempt, size_t batch, StoredBatch& out) {
    if (free_space_() < kJournalRoom) reserve_.give_back();
    fold_journal();
    bound_size();
    if (attempt == 0) return;
    const int64_t count = static_cast<int64_t>(std::max<size_t>(batch, 64)) << (2 * attempt);
    {
        Transaction txn(*db_);
        write_marks({});
        Statement delivered(
            *db_,
            "DELETE FROM records WHERE id IN (SELECT r.id FROM records r LEFT JOIN (SELECT "
            "device_id, MIN(seq) AS seq FROM deliveries GROUP BY device_id) d ON d.device_id = "
            "r.device_id WHERE d.seq IS NULL OR r.seq <= d.seq ORDER BY r.id LIMIT ?)");
        delivered.bind(1, count).run();
        int64_t gone = sqlite3_changes(db_->get());
        if (gone == 0) {
            Statement oldest(*db_,
                             "DELETE FROM records WHERE id IN (SELECT id FROM records "
                             "ORDER BY id LIMIT ?)");
            oldest.bind(1, count).run();
            gone = sqlite3_changes(db_->get());
            out.pruned_undelivered += gone;
        }
        db_->exec(
            "DELETE FROM scaled_values WHERE id < (SELECT COALESCE(MIN(id), 0) FROM records)");
        txn.commit();
        unwritten_.clear();
        out.pruned += gone;
    }
    fold_journal();
    bound_size();
}

std::optional<StoredRecord> HistoryStore::newest(int device_id) const {
    const auto m = mark_of(device_id);
    if (!m) return std::nullopt;
    std::string sql = record_rows_sql(layout_);
    sql += layout_.current ? " WHERE id = ?1 AND device_id = ?2"
                           : " WHERE device_id = ?2 ORDER BY id DESC LIMIT 1";
    Statement s(*db_, sql);
    s.bind(1, m->row).bind(2, device_id);
    if (s.step()) return row_of(s, layout_.current);
    return std::nullopt;
}

std::optional<std::vector<unsigned char>> HistoryStore::newest_record(int device_id) {
    auto r = newest(device_id);
    if (!r) return std::nullopt;
    return std::move(r->bytes);
}

void HistoryStore::each(int device_id, const std::function<void(const StoredRecord&)>& fn) const {
    HistoryQuery q;
    q.device_id = device_id;
    select(q, fn);
}

void HistoryStore::select(const HistoryQuery& q,
                          const std::function<void(const StoredRecord&)>& fn) const {
    // The newest `last` of the range, read back in storage order.
    const std::string sql = "SELECT * FROM (" + record_rows_sql(layout_) +
                            " WHERE id >= ?5 AND (?1 < 0 OR device_id = ?1) AND stored_ms >= ?2 "
                            "AND stored_ms < ?3 ORDER BY id DESC LIMIT ?4) ORDER BY id";
    Statement s(*db_, sql);
    s.bind(1, q.device_id).bind(2, ms_bound(q.since_unix));
    s.bind(3, q.until_unix == INT64_MAX ? INT64_MAX : ms_bound(q.until_unix) + 1000);
    s.bind(4, q.last > 0 ? q.last : -1);
    s.bind(5, layout_.current && q.since_unix != INT64_MIN ? first_id_at(q.since_unix) : INT64_MIN);
    while (s.step()) fn(row_of(s, layout_.current));
}

std::optional<int64_t> HistoryStore::newest_ms() const {
    if (last_id_ <= 0) return std::nullopt;
    return last_id_ / kIdsPerMs;
}

std::vector<int> HistoryStore::meters() const {
    std::vector<int> out;
    Statement s(*db_, layout_.current
                          ? "SELECT device_id FROM meters ORDER BY device_id"
                          : "SELECT DISTINCT device_id FROM records ORDER BY device_id");
    while (s.step()) out.push_back(static_cast<int>(s.int64(0)));
    return out;
}

std::optional<int64_t> HistoryStore::first_stored_ms(int device_id) const {
    Statement s(*db_, "SELECT stored_ms FROM (" + record_rows_sql(layout_) +
                          ") WHERE device_id = ? ORDER BY id LIMIT 1");
    s.bind(1, device_id);
    if (!s.step()) return std::nullopt;
    return s.int64(0);
}

std::vector<PeriodEnergy> HistoryStore::energy(const EnergyQuery& query,
                                               const RecordValues& values) const {
    return read_energy(*db_, layout_, query, values);
}

int64_t HistoryStore::prune(Clock::time_point cutoff) {
    const int64_t cut = first_id_at(Clock::to_time_t(cutoff));
    Transaction txn(*db_);
    // Marks stay exact where rows go.
    write_marks({});
    Statement del(*db_, "DELETE FROM records WHERE id < ?");
    del.bind(1, cut).run();
    const int64_t gone = sqlite3_changes(db_->get());
    Statement scaled(*db_, "DELETE FROM scaled_values WHERE id < ?");
    scaled.bind(1, cut).run();
    txn.commit();
    unwritten_.clear();
    return gone;
}

std::optional<HistoryStore::Mark> HistoryStore::mark_of(int device_id) const {
    if (!layout_.current) {
        // Older files: the newest of the meter's rows.
        Statement s(*db_, "SELECT COALESCE(MAX(" + std::string(layout_.seq_column ? "seq" : "0") +
                              "), 0), MAX(id) FROM records WHERE device_id = ?");
        s.bind(1, device_id);
        if (!s.step() || s.null(1)) return std::nullopt;
        return Mark{s.int64(0), s.int64(1)};
    }
    const auto m = newest_mark(*db_, device_id);
    if (!m) return std::nullopt;
    return Mark{m->seq, m->row};
}

int64_t HistoryStore::newest_seq(int device_id) const {
    const auto m = mark_of(device_id);
    return m ? m->seq : 0;
}

// The id of the meter's first row after `seq`: the meter's sequence numbers
// grow with the ids, so a bisection over ids finds it.
int64_t HistoryStore::first_row_after(int device_id, int64_t seq, const Mark& newest) const {
    Statement probe(*db_,
                    "SELECT seq FROM records WHERE id >= ?1 AND id <= ?2 AND device_id = ?3 "
                    "ORDER BY id LIMIT 1");
    Statement first(*db_, "SELECT COALESCE(MIN(id), 0) FROM records");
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

std::vector<StoredRecord> HistoryStore::after(int device_id, int64_t seq, int limit) const {
    std::vector<StoredRecord> out;
    const auto m = mark_of(device_id);
    if (!m || m->seq <= seq || limit <= 0) return out;
    const int64_t from = layout_.current ? first_row_after(device_id, seq, *m) : INT64_MIN;
    Statement s(*db_, record_rows_sql(layout_) +
                          " WHERE id >= ?1 AND id <= ?2 AND device_id = ?3 AND seq > ?4 "
                          "ORDER BY id LIMIT ?5");
    s.bind(1, from).bind(2, m->row).bind(3, device_id).bind(4, seq).bind(5, limit);
    while (s.step()) out.push_back(row_of(s, layout_.current));
    return out;
}

void HistoryStore::track_uplink(const std::string& uplink, const std::vector<int>& devices) {
    Statement s(*db_, "INSERT OR IGNORE INTO deliveries(uplink, device_id, seq) VALUES(?, ?, ?)");
    for (int d : devices) {
        s.bind(1, uplink).bind(2, d).bind(3, newest_seq(d));
        s.run();
    }
}

int64_t HistoryStore::delivered(const std::string& uplink, int device_id) const {
    Statement s(*db_, "SELECT seq FROM deliveries WHERE uplink = ? AND device_id = ?");
    s.bind(1, uplink).bind(2, device_id);
    return s.step() ? s.int64(0) : 0;
}

void HistoryStore::set_delivered(const std::string& uplink, int device_id, int64_t seq) {
    Statement s(*db_, "INSERT OR REPLACE INTO deliveries(uplink, device_id, seq) VALUES(?, ?, ?)");
    s.bind(1, uplink).bind(2, device_id).bind(3, seq);
    s.run();
}

void HistoryStore::set_delivered(const std::string& uplink, const std::map<int, int64_t>& marks) {
    Transaction txn(*db_);
    for (const auto& [device, seq] : marks) set_delivered(uplink, device, seq);
    txn.commit();
}

int64_t HistoryStore::undelivered_before(Clock::time_point cutoff) const {
    if (!layout_.current) return 0;
    Statement s(*db_,
                "SELECT COUNT(*) FROM records r JOIN (SELECT device_id, MIN(seq) AS seq FROM "
                "deliveries GROUP BY device_id) d ON d.device_id = r.device_id "
                "WHERE r.id < ? AND r.seq > d.seq");
    s.bind(1, first_id_at(Clock::to_time_t(cutoff)));
    return s.step() ? s.int64(0) : 0;
}

std::vector<std::string> HistoryStore::announced(const std::string& uplink) const {
    std::vector<std::string> out;
    if (!layout_.seq_column) return out;
    Statement s(*db_, "SELECT topic FROM announced WHERE uplink = ? ORDER BY topic");
    s.bind(1, uplink);
    while (s.step()) out.push_back(s.text(0));
    return out;
}

void HistoryStore::set_announced(const std::string& uplink,
                                 const std::vector<std::string>& topics) {
    Transaction txn(*db_);
    Statement del(*db_, "DELETE FROM announced WHERE uplink = ?");
    del.bind(1, uplink).run();
    Statement ins(*db_, "INSERT OR IGNORE INTO announced(uplink, topic) VALUES(?, ?)");
    for (const auto& t : topics) {
        ins.bind(1, uplink).bind(2, t);
        ins.run();
    }
    txn.commit();
}

}  // namespace kovrin::gw
