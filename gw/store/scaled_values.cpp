/*
 * Picks one row per time bucket for a meter and keeps the values that had to be scaled for it. A
 * picked point carries either numbers or, when no values are kept for its row, the raw record; the
 * caller scales that and hands the point to keep(), so that a later pick finds the numbers.
 * check_scaling() belongs before the picks, since it drops values made by another scaling. Rollup
 * rows take a separate path that needs no scaling.
 */
#include "gw/store/scaled_values.h"

#include <algorithm>
#include <cstring>

#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
// A file that cannot be written is opened again read-only; only a corrupt one fails at once, as a
// second open would not help.
std::unique_ptr<Connection> open_history(const std::string& path, bool& writable) {
    try {
        auto db = std::make_unique<Connection>(path, false, nullptr, false);
        writable = !db->read_only();
        if (writable) return db;
    } catch (const HistoryError& e) {
        if (e.kind() == HistoryError::Corrupt) throw;
    }
    writable = false;
    return std::make_unique<Connection>(path, true);
}

std::vector<float> floats_of(const std::vector<unsigned char>& blob) {
    // Bytes short of a whole float at the end are dropped: 10 bytes give 2 floats.
    std::vector<float> out(blob.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size() * sizeof(float));
    return out;
}

// "id, stored_ms, values stored, values scaled, data" of the first row of
// ?1 stored in [?2, ?3) milliseconds; ?4 and ?5 bound the ids.
std::string first_in_bucket_sql(const Layout& l, bool scaled_table) {
    // Ids follow time here, so the id bounds keep the scan short and the first match ends it. The
    // kept values are looked up only for a row without its own.
    if (l.current)
        return "SELECT r.id, r.stored_ms, r.numbers, CASE WHEN r.numbers IS NULL THEN (SELECT "
               "numbers FROM scaled_values WHERE id = r.id) END, r.data FROM records r "
               "WHERE r.id >= ?4 AND r.id <= ?5 AND "
               "r.device_id = ?1 AND r.stored_ms >= ?2 AND r.stored_ms < ?3 ORDER BY r.id LIMIT 1";
    const std::string numbers = scaled_table ? "s.numbers" : "NULL";
    const std::string join = scaled_table ? " LEFT JOIN scaled_values s ON s.id = r.id" : "";
    // Older ids are no measure of time, so rows are ordered by stored_ms and the id bounds are
    // merely compared with each other.
    return "SELECT r.id, r.stored_ms, NULL, " + numbers + ", r.data FROM (" + record_rows_sql(l) +
           ") r" + join +
           " WHERE ?4 <= ?5 AND r.device_id = ?1 AND r.stored_ms >= ?2 AND r.stored_ms < ?3 "
           "ORDER BY r.stored_ms LIMIT 1";
}

// Milliseconds of seconds, clear of overflow also as an id.
int64_t ms_of(int64_t s) {
    // Dividing by kIdsPerMs as well leaves room for the later multiplication into an id.
    const int64_t limit = INT64_MAX / 1000 / kIdsPerMs;
    return std::clamp<int64_t>(s, -limit, limit) * 1000;
}

bool has_scaled_table(const Connection& db) {
    Statement s(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'scaled_values'");
    return s.step();
}
}  // namespace

// writable_ is declared before db_, so its default is set first and does not overwrite what
// open_history() reports.
ScaledValues::ScaledValues(const std::string& path) : db_(open_history(path, writable_)) {
    db_->exec("PRAGMA cache_size = -8000");
    layout_ = read_layout(*db_);
    if (writable_ && !layout_.current) layout_ = make_current(*db_);
}

void ScaledValues::check_scaling(const std::string& signature) {
    if (!writable_) return;
    Statement get(*db_, "SELECT value FROM scaled_meta WHERE key = 'probe'");
    if (get.step() && get.text(0) == signature) return;
    // The old values go and the new signature comes in one commit, so values never stand under a
    // signature that did not make them.
    Transaction txn(*db_);
    db_->exec("DELETE FROM scaled_values");
    Statement put(*db_, "INSERT OR REPLACE INTO scaled_meta(key, value) VALUES('probe', ?)");
    put.bind(1, signature).run();
    txn.commit();
}

std::vector<HistoryPoint> ScaledValues::pick(int device_id, int64_t since_s, int64_t until_s,
                                             int64_t step_s, int64_t max) const {
    std::vector<HistoryPoint> out;
    // The meter's newest row bounds every search.
    int64_t newest = INT64_MAX;
    if (layout_.current) {
        const auto m = newest_mark(*db_, device_id);
        if (!m) return out;
        newest = m->row;
    }
    // One read transaction: one snapshot, the page cache kept throughout.
    db_->exec("BEGIN");
    try {
        Statement first(*db_,
                        first_in_bucket_sql(layout_, layout_.current || has_scaled_table(*db_)));
        // Buckets align to whole steps, and step_s must be positive. With step 900 and since 1000
        // the first bucket is 900, searched from 1000; a row at 2750 makes 3600 the next.
        int64_t bucket = (since_s / step_s) * step_s;
        while (bucket < until_s && static_cast<int64_t>(out.size()) < max) {
            const int64_t from = std::max(bucket, since_s);
            first.bind(1, device_id).bind(2, ms_of(from)).bind(3, ms_of(until_s));
            first.bind(4, ms_of(std::max<int64_t>(from, 0)) * kIdsPerMs).bind(5, newest);
            if (!first.step()) break;
            HistoryPoint p;
            p.id = first.int64(0);
            p.t = first.int64(1) / 1000;
            const auto stored = decode_values(first.blob(2));
            p.numbers.assign(stored.begin(), stored.end());
            // Values stored with the record win over those scaled later; the raw bytes are passed
            // on only when both are empty.
            if (p.numbers.empty()) p.numbers = floats_of(first.blob(3));
            if (p.numbers.empty()) p.data = first.blob(4);
            first.reset();
            // The next bucket after the one this row falls in (gaps skip ahead).
            bucket = (std::max(p.t, bucket) / step_s) * step_s + step_s;
            out.push_back(std::move(p));
        }
    } catch (...) {
        db_->exec("ROLLBACK");
        throw;
    }
    db_->exec("COMMIT");
    return out;
}

std::vector<HistoryPoint> ScaledValues::pick_tier(Tier tier, int device_id, int64_t since_s,
                                                  int64_t until_s, int64_t step_s, int64_t max,
                                                  int64_t& covered_until) const {
    std::vector<HistoryPoint> out;
    covered_until = since_s;
    int64_t next = since_s;  // the next bucket's first second
    read_tier(*db_, layout_, tier, device_id, since_s, until_s, [&](const TierPoint& p) {
        // Moves on even for rows skipped below, so the covered end does not depend on max or the
        // step.
        covered_until = p.start_s + tier_span_s(tier);
        if (p.start_s < next || static_cast<int64_t>(out.size()) >= max) return;
        HistoryPoint point;
        // The id stays 0: a rollup point stands for no single record and is not one for keep().
        point.t = p.start_s;
        for (size_t i = 0; i < p.row.values.size(); ++i)
            point.numbers.push_back(static_cast<float>(p.row.values[i].shown(tier_kind(i))));
        // A minute row at 960 with step 900 sets next to 1800, so the rows from 1020 to 1740 are
        // passed over.
        next = (p.start_s / step_s) * step_s + step_s;
        out.push_back(std::move(point));
    });
    return out;
}

void ScaledValues::keep(const std::vector<const HistoryPoint*>& scaled) {
    if (!writable_ || scaled.empty()) return;
    Transaction txn(*db_);
    // A row already kept stays as it is. The floats are written as they lie in memory, the form
    // floats_of() reads back.
    Statement put(*db_, "INSERT OR IGNORE INTO scaled_values(id, numbers) VALUES(?, ?)");
    for (const HistoryPoint* p : scaled) {
        put.bind(1, p->id).bind(2, p->numbers.data(), p->numbers.size() * sizeof(float));
        put.run();
    }
    txn.commit();
}

}  // namespace kovrin::gw
