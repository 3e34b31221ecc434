/*
 * Rolls stored records up into minute and quarter-hour rows, meter by meter. A record goes through
 * take, which first lets advance close the periods the time axis has left: a closed minute is
 * packed and merged into the open quarter, and closing the quarter writes its minutes, its own row
 * and the meter's mark. Rows stored earlier pass through the same take from catch_up, until the
 * scan has reached the newest row and the meters turn live. The meters' state lives in meters_ and
 * must match what is committed, so it is saved before a transaction and put back when that fails.
 */
#include "gw/store/store_tiers.h"

#include <algorithm>

#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
// Rounds down below zero too, where plain division would round towards zero: floor_to(-1, 60000)
// is -60000, not 0.
int64_t floor_to(int64_t v, int64_t step) {
    return v >= 0 ? v / step * step : -((-v + step - 1) / step) * step;
}

// Milliseconds in, seconds out: 125000 becomes 120000, then 120.
int64_t minute_of(int64_t ms) { return floor_to(ms, 60000) / 1000; }
int64_t quarter_of(int64_t s) { return floor_to(s, tier_span_s(Tier::Quarter)); }

// Rows read by the scan in one statement.
constexpr int kScanRows = 256;
}  // namespace

StoreTiers::StoreTiers(StoreFile& file) : file_(file) {
    if (file_.layout.tiers) load();
}

// Meters with rows after their mark (every meter of a file made before the
// tiers) are rolled up by the scan, from their marks on.
void StoreTiers::load() {
    std::map<int, int64_t> done;
    Statement marks(*file_.db, "SELECT device_id, done_ms FROM rollups");
    while (marks.step()) done[static_cast<int>(marks.int64(0))] = marks.int64(1);
    int64_t from = INT64_MAX;
    for (const auto& [device, mark] : file_.marks) {
        Meter m;
        // Keeps add from taking new rows ahead of the older ones the scan has yet to read.
        m.live = false;
        const auto it = done.find(device);
        m.done_ms = it == done.end() ? 0 : std::max<int64_t>(it->second, 0);
        // The one scan serves all these meters, so it starts at the lowest mark; scan_step skips
        // the rows a meter has already rolled up.
        from = std::min(from, m.done_ms * kIdsPerMs);
        // The quarter under way goes on from its minutes already written.
        if (m.done_ms > 0) {
            const int64_t done_s = m.done_ms / 1000;
            m.quarter_s = quarter_of(done_s);
            Statement rows(*file_.db,
                           "SELECT id, row FROM minutes WHERE id >= ? AND id < ? ORDER BY id");
            // A mark at a quarter's start makes this range empty; a mark inside the quarter brings
            // back the minutes from its start up to the mark.
            rows.bind(1, tier_id(device, m.quarter_s)).bind(2, tier_id(device, done_s));
            while (rows.step())
                if (const auto row = decode_tier_row(
                        rows.blob(1), first_id_at(rows.int64(0) - tier_id(device, 0))))
                    m.quarter.merge(*row);
        }
        meters_[device] = std::move(m);
    }
    scanning_ = !meters_.empty();
    // The scan asks for ids above scan_after_, so one less lets it read the row at the mark
    // itself.
    scan_after_ = from == INT64_MAX ? 0 : from - 1;
}

void StoreTiers::add(int64_t id, int device_id, const std::vector<double>& numbers) {
    if (!file_.layout.tiers) return;
    auto it = meters_.find(device_id);
    // A meter new to the history is followed from its first row.
    if (it == meters_.end()) it = meters_.emplace(device_id, Meter{}).first;
    // A row of a meter still behind is dropped here without loss: the scan reads it from the
    // records table later.
    if (it->second.live) take(it->second, device_id, id, numbers);
}

void StoreTiers::take(Meter& m, int device_id, int64_t id, const std::vector<double>& numbers) {
    const int64_t ms = id / kIdsPerMs;
    // Comes before the test for values, so that a record without them still closes the periods it
    // has passed.
    advance(m, device_id, ms);
    // A record without values, or of a period already closed, adds nothing.
    if (numbers.empty() || id < m.done_ms * kIdsPerMs) return;
    // One quarter is open at a time: one that does not hold this minute is closed before the
    // minute's own quarter opens.
    if (m.minute_s < 0) {
        m.minute_s = minute_of(ms);
        if (m.quarter_s >= 0 && m.quarter_s != quarter_of(m.minute_s)) close_quarter(m, device_id);
        if (m.quarter_s < 0) m.quarter_s = quarter_of(m.minute_s);
    }
    m.minute.add(id, numbers);
}

// Meters still behind are left out: the axis is ahead of rows the scan has not read, and closing
// by it would mark those as done.
void StoreTiers::settle(int64_t axis_id) {
    for (auto& [device, m] : meters_)
        if (m.live) advance(m, device, axis_id / kIdsPerMs);
}

// The minute goes first, since a quarter closes only with no minute open and so includes its last
// one. A minute that began at 120 s closes once the axis reaches 180000 ms.
void StoreTiers::advance(Meter& m, int device_id, int64_t axis_ms) {
    if (m.minute_s >= 0 && axis_ms >= (m.minute_s + 60) * 1000) close_minute(m, device_id);
    if (m.minute_s < 0 && m.quarter_s >= 0 &&
        axis_ms >= (m.quarter_s + tier_span_s(Tier::Quarter)) * 1000)
        close_quarter(m, device_id);
}

void StoreTiers::close_minute(Meter& m, int /*device_id*/) {
    if (!m.minute.empty()) {
        const TierRow row = m.minute.row();
        m.minutes.emplace_back(m.minute_s, encode_tier_row(row, first_id_at(m.minute_s)));
        // The quarter is built from finished minute rows, just as load rebuilds it from minutes
        // read back.
        m.quarter.merge(row);
    }
    m.minute = TierAccumulator();
    m.minute_s = -1;
}

// Once its rows are written, a restart rolls up none of its records again.
void StoreTiers::close_quarter(Meter& m, int device_id) {
    for (const auto& [start_s, bytes] : m.minutes) write(Tier::Minute, device_id, start_s, bytes);
    m.minutes.clear();
    if (!m.quarter.empty())
        write(Tier::Quarter, device_id, m.quarter_s,
              encode_tier_row(m.quarter.row(), first_id_at(m.quarter_s)));
    // The mark is the quarter's end, even when no values came. It shares the transaction with the
    // rows above, so neither is kept without the other.
    mark_done(m, device_id, (m.quarter_s + tier_span_s(Tier::Quarter)) * 1000);
    m.quarter = TierAccumulator();
    m.quarter_s = -1;
}

void StoreTiers::mark_done(Meter& m, int device_id, int64_t done_ms) {
    m.done_ms = std::max(m.done_ms, done_ms);
    Statement mark(*file_.db, "INSERT OR REPLACE INTO rollups(device_id, done_ms) VALUES(?, ?)");
    mark.bind(1, device_id).bind(2, m.done_ms).run();
}

void StoreTiers::write(Tier tier, int device_id, int64_t start_s,
                       const std::vector<unsigned char>& bytes) {
    // Replacing lets a period be rolled up a second time without a clash of ids.
    Statement put(*file_.db, std::string("INSERT OR REPLACE INTO ") + tier_table(tier) +
                                 "(id, row) VALUES(?, ?)");
    put.bind(1, tier_id(device_id, start_s)).bind(2, bytes.data(), bytes.size()).run();
}

// The lowest bound of all meters counts. A live meter with no open period sets none, so a silent
// meter does not hold the others back; INT64_MAX means nothing is waiting.
int64_t StoreTiers::rolled_below() const {
    int64_t below = INT64_MAX;
    for (const auto& [device, m] : meters_) {
        // A live meter's records since its quarter began are in memory only.
        if (!m.live)
            below = std::min(below, m.done_ms * kIdsPerMs);
        else if (m.quarter_s >= 0)
            below = std::min(below, first_id_at(m.quarter_s));
        else if (m.minute_s >= 0)
            below = std::min(below, first_id_at(m.minute_s));
    }
    return below;
}

bool StoreTiers::catch_up(std::chrono::milliseconds budget) {
    if (!scanning_) return false;
    const auto until = std::chrono::steady_clock::now() + budget;
    const auto saved = meters_;
    const int64_t saved_after = scan_after_;
    try {
        Transaction txn(*file_.db);
        // The time is checked after a statement, so even a budget of zero gets one step done.
        while (scan_step(until)) {
        }
        txn.commit();
    } catch (...) {
        // The rows written were undone, so the accumulators and the scan position go back with
        // them; otherwise the next scan would pass over those records.
        meters_ = saved;
        scan_after_ = saved_after;
        throw;
    }
    if (scan_after_ >= file_.last_id) {
        // Every stored row is rolled up: meters are followed as rows come.
        for (auto& [device, m] : meters_) m.live = true;
        scanning_ = false;
    }
    return scanning_;
}

// One statement's rows; false once the time is up or no row is left.
bool StoreTiers::scan_step(std::chrono::steady_clock::time_point until) {
    // The record's bytes are fetched only where no values were stored with it.
    Statement s(*file_.db,
                "SELECT id, device_id, numbers, CASE WHEN numbers IS NULL THEN data END FROM "
                "records WHERE id > ? AND id <= ? ORDER BY id LIMIT ?");
    s.bind(1, scan_after_).bind(2, file_.last_id).bind(3, kScanRows);
    int rows = 0;
    while (s.step()) {
        ++rows;
        const int64_t id = s.int64(0);
        scan_after_ = id;
        const int device = static_cast<int>(s.int64(1));
        auto it = meters_.find(device);
        if (it == meters_.end()) {
            Meter m;
            m.live = false;
            it = meters_.emplace(device, std::move(m)).first;
        }
        Meter& m = it->second;
        // A live meter took its rows in add, and taking them here again would count them twice.
        if (m.live || id < m.done_ms * kIdsPerMs) continue;
        std::vector<double> numbers = decode_values(s.blob(2));
        if (numbers.empty() && values_) numbers = values_(s.blob(3));
        take(m, device, id, numbers);
    }
    // Fewer rows than asked for: the scan reached the newest row.
    if (rows < kScanRows) scan_after_ = std::max(scan_after_, file_.last_id);
    // Rows still to be read have higher ids, so periods that end by the scan's position can be
    // closed.
    for (auto& [device, m] : meters_)
        if (!m.live) advance(m, device, scan_after_ / kIdsPerMs);
    return rows == kScanRows && std::chrono::steady_clock::now() < until;
}

void StoreTiers::prune(Tier tier, int64_t cut_s) {
    if (!file_.layout.tiers) return;
    Statement del(*file_.db,
                  std::string("DELETE FROM ") + tier_table(tier) + " WHERE id >= ? AND id < ?");
    for (const auto& [device, mark] : file_.marks) {
        // Each meter has its own run of ids, so a cut in time takes one range per meter. A row
        // that begins exactly at the cut stays.
        del.bind(1, tier_id(device, 0)).bind(2, tier_id(device, cut_s));
        del.run();
    }
}

}  // namespace kovrin::gw
