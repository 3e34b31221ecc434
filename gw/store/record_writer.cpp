#include "gw/store/record_writer.h"

#include <algorithm>

#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
int64_t ms_of(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

StoredBatch RecordWriter::add(const std::vector<NewRecord>& records) {
    StoredBatch out;
    if (records.empty()) return out;
    constexpr int kAttempts = 6;
    for (int attempt = 0;; ++attempt) {
        try {
            if (attempt > 0) room_.make_room(attempt - 1, records.size(), out);
            tiers_.begin();
            try {
                insert(records, out);
            } catch (...) {
                tiers_.rolled_back();
                throw;
            }
            break;
        } catch (const HistoryError& e) {
            // Making room may meet the full disk too: it tries harder next.
            if (e.kind() != HistoryError::Full || attempt + 1 == kAttempts) throw;
        }
    }
    // The size bound and older rows wait for the next batch when they fail.
    try {
        room_.keep_within_bound();
        if (tiers_.behind()) tiers_.catch_up(kCatchUpStep);
    } catch (const HistoryError&) {
    }
    return out;
}

std::optional<int64_t> RecordWriter::newest_ms() const {
    if (file_.last_id <= 0) return std::nullopt;
    return file_.last_id / kIdsPerMs;
}

void RecordWriter::insert(const std::vector<NewRecord>& records, StoredBatch& out) {
    // A meter's numbers go on past its delivery marks, even when pruning
    // has removed every row it had: `meters` keeps them.
    std::map<int, StoreFile::Mark> marks;
    int64_t last = file_.last_id;
    bool new_meter = false;
    batch_spans_.clear();
    const Connection& db = *file_.db;
    Transaction txn(db);
    Statement put(db,
                  "INSERT INTO records(id, device_id, seq, stored_ms, data, numbers) "
                  "VALUES(?, ?, ?, ?, ?, ?)");
    for (const NewRecord& r : records) {
        auto it = marks.find(r.device_id);
        if (it == marks.end()) {
            const auto known = file_.marks.find(r.device_id);
            new_meter = new_meter || known == file_.marks.end();
            it = marks
                     .emplace(r.device_id,
                              known == file_.marks.end() ? StoreFile::Mark{} : known->second)
                     .first;
        }
        StoreFile::Mark& m = it->second;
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
        tiers_.add(last, r.device_id, r.numbers);
    }
    tiers_.settle(last);
    // The marks are written when a meter is new and then every kMarksEvery:
    // a commit then rewrites one page of the table less.
    const auto now = std::chrono::steady_clock::now();
    const bool write = new_meter || now >= next_marks_;
    if (write) file_.write_marks(marks);
    txn.commit();
    file_.stored = true;
    if (write) {
        file_.unwritten.clear();
        next_marks_ = now + kMarksEvery;
    } else {
        for (const auto& [device, m] : marks) file_.unwritten.insert(device);
    }
    file_.last_id = last;
    for (const auto& [device, span] : batch_spans_) valued_span_[device] = span;
    batch_spans_.clear();
    for (const auto& [device, m] : marks) {
        file_.marks[device] = m;
        out.newest[device] = m.seq;
    }
}

// Sparse: a meter's values are kept with its first row of each span that
// has them; the other rows are scaled through the plug-in when read.
bool RecordWriter::keeps_values(int device_id, int64_t ms, bool none) {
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
            Statement s(*file_.db,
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

}  // namespace kovrin::gw
