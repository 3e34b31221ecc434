#include "gw/store/energy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "gw/core/plugin/report_values.h"
#include "gw/store/tier_reader.h"
#include "gw/store/value_codec.h"

namespace kovrin::gw {

namespace {
// A row's time here is its id: storage order, in 1/kIdsPerMs ms.
struct Reading {
    int64_t id = 0;
    std::vector<double> v;  // per counter
    bool joined = false;    // the last reading of the tier row of the one before: no gap
};

// Unpacks 4-byte floats in host byte order. The copy through memcpy avoids reading a float at an
// unaligned address, and leftover bytes short of a whole float are ignored.
std::vector<double> floats_of(const std::vector<unsigned char>& blob) {
    std::vector<double> out(blob.size() / sizeof(float));
    for (size_t i = 0; i < out.size(); ++i) {
        float f;
        std::memcpy(&f, blob.data() + i * sizeof f, sizeof f);
        out[i] = f;
    }
    return out;
}

// "id, values stored, values scaled earlier, record" of the newest (or
// oldest) row of ?3 with an id in [?1, ?2].
std::string reading_sql(bool newest) {
    return std::string(
               "SELECT r.id, r.numbers, CASE WHEN r.numbers IS NULL THEN (SELECT numbers FROM "
               "scaled_values WHERE id = r.id) END, CASE WHEN r.numbers IS NULL THEN r.data END "
               "FROM records r WHERE r.id >= ?1 AND r.id <= ?2 AND r.device_id = ?3 ORDER BY "
               "r.id ") +
           (newest ? "DESC" : "ASC") + " LIMIT 1";
}

class Readings {
public:
    // `values` is held by reference, so it must outlive this object. The two statements are
    // prepared once and rebound for each lookup.
    Readings(const Connection& db, int device, const RecordValues& values)
        : newest_(db, reading_sql(true)),
          oldest_(db, reading_sql(false)),
          device_(device),
          values_(values) {}

    // Rows without the counters are passed over.
    std::optional<Reading> newest(int64_t lo, int64_t hi) { return find(newest_, lo, hi, true); }
    std::optional<Reading> oldest(int64_t lo, int64_t hi) { return find(oldest_, lo, hi, false); }

private:
    // Values come from the row itself, then from scaled_values, and only then from the callback on
    // the raw record, if one was given. A row with no counter at all moves the bound just past its
    // id and the search repeats, so the range shrinks until a row fits or none is left.
    std::optional<Reading> find(Statement& s, int64_t lo, int64_t hi, bool newest) {
        while (lo <= hi) {
            s.bind(1, lo).bind(2, hi).bind(3, device_);
            if (!s.step()) {
                s.reset();
                return std::nullopt;
            }
            Reading r;
            r.id = s.int64(0);
            std::vector<double> all = decode_values(s.blob(1));
            if (all.empty()) all = floats_of(s.blob(2));
            if (all.empty() && values_) all = values_(s.blob(3));
            s.reset();
            bool any = false;
            for (size_t row : energy_counter_rows()) {
                // A short value list yields NaN for the counter it lacks; one present counter is
                // enough to accept the row.
                r.v.push_back(row < all.size() ? all[row] : std::nan(""));
                any = any || !std::isnan(r.v.back());
            }
            if (any) return r;
            (newest ? hi : lo) = newest ? r.id - 1 : r.id + 1;
        }
        return std::nullopt;
    }

    Statement newest_, oldest_;
    int device_;
    const RecordValues& values_;
};

// Comparisons with NaN are false, so a counter missing from either reading is not taken as a drop.
bool dropped(const Reading& a, const Reading& b) {
    for (size_t c = 0; c < a.v.size(); ++c)
        if (b.v[c] < a.v[c]) return true;
    return false;
}

// The two consecutive readings between `lo` and `hi` where a counter drops.
void narrow_drop(Readings& rd, Reading& lo, Reading& hi) {
    // With ids 100 and 200, the first reading in 150..199 is tried, then the last in 101..149.
    // Either lies strictly between the ends, so the range shrinks on each pass; if both are
    // absent, the ends are already neighbours.
    while (hi.id - lo.id > 1) {
        const int64_t mid = lo.id + (hi.id - lo.id) / 2;
        auto r = rd.oldest(mid, hi.id - 1);
        if (!r) r = rd.newest(lo.id + 1, mid - 1);
        if (!r) return;
        (dropped(lo, *r) ? hi : lo) = std::move(*r);
    }
}

// Readings across the periods: the last before them, the first of each
// period, the last of every stretch of `gap` ids, the first after them.
// `end_id`: past the meter's newest row and now, nothing is looked for.
std::vector<Reading> walk(Readings& rd, const std::vector<int64_t>& bounds, int64_t gap,
                          int64_t end_id) {
    std::vector<Reading> out;
    const int64_t first = bounds.front(), last = bounds.back();
    const int64_t before = bounds[1] - bounds[0];
    // Looks back at most the length of the first period, to have a reading from which growth up to
    // the first one inside can be shared.
    if (auto r = rd.newest(std::max<int64_t>(0, first - before), std::min(first, end_id) - 1))
        out.push_back(std::move(*r));
    const int64_t stop = std::min(last, end_id);
    int64_t c = first - 1;  // every id up to here is looked at
    size_t k = 0;           // bounds[k]: the first bound after c
    while (c + 1 < stop) {
        while (k < bounds.size() && bounds[k] <= c) ++k;
        // Indexing is in range here: c + 1 is below the last bound, so k stops at that bound at
        // the latest.
        if (bounds[k] == c + 1) {
            // A period begins: its first reading, however far.
            auto r = rd.oldest(c + 1, stop - 1);
            if (!r) break;
            c = r->id;
            out.push_back(std::move(*r));
            continue;
        }
        const int64_t end = std::min(bounds[k], stop);  // of this period
        // With a gap of 15 minutes and a reading every minute, a reading at 10:00 is followed by
        // the one at 10:15. Stopping at end - 1 keeps the last reading before the next bound.
        const int64_t hi = std::min(c + gap, end - 1);
        if (auto r = rd.newest(c + 1, hi)) {
            c = r->id;
            out.push_back(std::move(*r));
            continue;
        }
        // Nothing up to `hi`: a gap, up to the next reading in the period.
        auto r = hi < end - 1 ? rd.oldest(hi + 1, end - 1) : std::nullopt;
        // The rest of the period is empty, so c jumps to its last id and the next pass starts
        // exactly on the bound.
        if (!r) {
            c = end - 1;
            continue;
        }
        c = r->id;
        out.push_back(std::move(*r));
    }
    if (stop == last && last < end_id) {
        const int64_t after = bounds.back() - bounds[bounds.size() - 2];
        if (auto r = rd.oldest(last, std::min(last + after, end_id) - 1))
            out.push_back(std::move(*r));
    }
    // Drops found between samples are narrowed to the two readings around them.
    std::vector<Reading> fine;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!fine.empty() && dropped(fine.back(), out[i])) {
            // Copies, because narrow_drop overwrites both ends while the originals are still
            // needed for the id checks that keep duplicates out.
            Reading lo = fine.back(), hi = out[i];
            narrow_drop(rd, lo, hi);
            if (lo.id != fine.back().id) fine.push_back(lo);
            if (hi.id != out[i].id) fine.push_back(hi);
        }
        fine.push_back(std::move(out[i]));
    }
    return fine;
}

// Adds `fn(period, overlap)` for every period that [from, to) overlaps.
template <typename Fn>
void each_overlap(const std::vector<int64_t>& bounds, int64_t from, int64_t to, Fn fn) {
    auto it = std::upper_bound(bounds.begin(), bounds.end(), from);
    size_t p = it == bounds.begin() ? 0 : static_cast<size_t>(it - bounds.begin()) - 1;
    for (; p + 1 < bounds.size() && bounds[p] < to; ++p) {
        const int64_t overlap = std::min(to, bounds[p + 1]) - std::max(from, bounds[p]);
        if (overlap > 0) fn(p, overlap);
    }
}

// The readings the periods need, read in one transaction.
std::vector<Reading> readings_between(const Connection& db, const EnergyQuery& q,
                                      const RecordValues& values,
                                      const std::vector<int64_t>& bounds, int64_t gap,
                                      int64_t now_id) {
    std::vector<Reading> readings;
    db.exec("BEGIN");
    try {
        // A meter gone for good is not searched for through the others' rows.
        const auto newest = newest_mark(db, q.device_id);
        const int64_t end_id = newest ? std::min(now_id, newest->row + 1) : 0;
        Readings rd(db, q.device_id, values);
        if (end_id > 0) readings = walk(rd, bounds, gap, end_id);
    } catch (...) {
        db.exec("ROLLBACK");
        throw;
    }
    db.exec("COMMIT");
    return readings;
}

// Each period's growth, gaps and resets from the readings about it.
void add_growth(std::vector<PeriodEnergy>& out, const std::vector<int64_t>& bounds,
                const std::vector<Reading>& readings, int64_t gap, int64_t now_id) {
    const size_t counters = energy_counter_rows().size();
    auto add_gap = [&](int64_t from, int64_t to) {
        if (to - from <= gap) return;
        each_overlap(bounds, from, to,
                     [&](size_t p, int64_t overlap) { out[p].gap_ms += overlap / kIdsPerMs; });
    };
    const int64_t seen_until = std::min(bounds.back(), now_id);
    if (readings.empty()) {
        add_gap(bounds.front(), seen_until);
        return;
    }
    add_gap(bounds.front(), readings.front().id);
    add_gap(readings.back().id, seen_until);
    for (size_t i = 1; i < readings.size(); ++i) {
        const Reading& x = readings[i - 1];
        const Reading& y = readings[i];
        if (!y.joined) add_gap(x.id, y.id);
        const bool reset = dropped(x, y);
        if (reset) {
            auto it = std::upper_bound(bounds.begin(), bounds.end(), y.id);
            if (it != bounds.begin() && it != bounds.end())
                ++out[static_cast<size_t>(it - bounds.begin()) - 1].resets;
        }
        const double span = static_cast<double>(y.id - x.id);
        each_overlap(bounds, x.id, y.id, [&](size_t p, int64_t overlap) {
            for (size_t c = 0; c < counters; ++c) {
                const double d = y.v[c] - x.v[c];
                if (std::isnan(d)) continue;
                double& g = out[p].growth[c];
                if (std::isnan(g)) g = 0;
                if (!reset) g += d * (static_cast<double>(overlap) / span);
            }
        });
    }
}
// The counters' first and last readings of the tier's rows about the
// periods (a period's length before and after them), oldest first.
std::vector<Reading> tier_readings(const Connection& db, const Layout& layout, Tier tier,
                                   int device, const std::vector<int64_t>& bounds) {
    const int64_t per_s = 1000 * kIdsPerMs;
    const int64_t before = bounds[1] - bounds[0];
    const int64_t after = bounds.back() - bounds[bounds.size() - 2];
    std::vector<Reading> out;
    auto reading = [](int64_t id, const TierRow& row, bool last) {
        Reading r;
        r.id = id;
        r.joined = last;
        for (size_t c : energy_counter_rows()) {
            const TierValue v = c < row.values.size() ? row.values[c] : TierValue{};
            r.v.push_back(last ? v.last : v.first);
        }
        return r;
    };
    read_tier(db, layout, tier, device, (bounds.front() - before) / per_s,
              (bounds.back() + after) / per_s, [&](const TierPoint& p) {
                  out.push_back(reading(p.row.first_id, p.row, false));
                  if (p.row.last_id != p.row.first_id)
                      out.push_back(reading(p.row.last_id, p.row, true));
              });
    // A row without the counters gives no reading.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const Reading& r) {
                                 return std::all_of(r.v.begin(), r.v.end(),
                                                    [](double v) { return std::isnan(v); });
                             }),
              out.end());
    return out;
}

// Where a meter's readings begin in each source, Unix s (none: no rows).
struct SourceStarts {
    std::optional<int64_t> raw, minute, quarter;
};

SourceStarts source_starts(const Connection& db, const Layout& layout, int device) {
    SourceStarts out;
    Statement first(db, "SELECT id FROM records WHERE device_id = ? ORDER BY id LIMIT 1");
    first.bind(1, device);
    if (first.step()) out.raw = first.int64(0) / (1000 * kIdsPerMs);
    out.minute = oldest_tier_start(db, layout, Tier::Minute, device);
    out.quarter = oldest_tier_start(db, layout, Tier::Quarter, device);
    return out;
}

enum class Source { Raw, Minute, Quarter };

// The finest source with a reading before the period, so that pruning a
// finer one does not change the period's figures; else the one whose
// readings begin first (the finest of those).
Source source_of(const SourceStarts& s, const LocalPeriod& p) {
    const std::pair<Source, std::optional<int64_t>> order[] = {
        {Source::Raw, s.raw}, {Source::Minute, s.minute}, {Source::Quarter, s.quarter}};
    for (const auto& [source, from] : order)
        if (from && *from < p.start_s) return source;
    Source best = Source::Raw;
    int64_t first = INT64_MAX;
    for (const auto& [source, from] : order)
        if (from && *from < first) {
            best = source;
            first = *from;
        }
    return best;
}
}  // namespace

const std::vector<size_t>& energy_counter_rows() {
    // Built once; the order of the keys is the order of PeriodEnergy::growth and Reading::v.
    static const std::vector<size_t> rows = [] {
        std::vector<size_t> out;
        for (const char* key : {"ep_total_kwh", "eq_total_kvarh"})
            out.push_back(static_cast<size_t>(report_value_row(key) - report_value_rows().data()));
        return out;
    }();
    return rows;
}

std::vector<std::string> energy_marks(const PeriodEnergy& e) {
    std::vector<std::string> out;
    if (e.gap_ms > 0) out.push_back("gap");
    if (e.resets > 0) out.push_back("reset");
    if (e.open) out.push_back("open");
    return out;
}

std::vector<PeriodEnergy> read_energy(const Connection& db, const Layout& layout,
                                      const EnergyQuery& q, const RecordValues& values) {
    if (!layout.current)
        throw HistoryError("history " + db.path() +
                           " is of an older layout: a writable open (kovrin-gw run) converts it");
    std::vector<PeriodEnergy> out;
    if (q.periods.empty()) return out;
    const size_t counters = energy_counter_rows().size();
    const int64_t per_s = 1000 * kIdsPerMs;
    // Bounds as ids, clear of overflow.
    auto id_of = [&](int64_t s) {
        return std::clamp<int64_t>(s, 0, INT64_MAX / per_s / 2) * per_s;
    };
    std::vector<int64_t> bounds;
    for (const LocalPeriod& p : q.periods) {
        PeriodEnergy e;
        e.period = p;
        e.growth.assign(counters, std::nan(""));
        e.open = p.end_s * 1000 > q.now_ms;
        out.push_back(std::move(e));
        bounds.push_back(id_of(p.start_s));
    }
    bounds.push_back(id_of(q.periods.back().end_s));
    const int64_t gap = std::clamp<int64_t>(q.gap_ms, 1, INT64_MAX / per_s / 2) * kIdsPerMs;
    const int64_t now_id =
        std::clamp<int64_t>(q.now_ms, 0, INT64_MAX / per_s / 2 * 1000) * kIdsPerMs + kIdsPerMs;

    // Each run of periods of one source is read on its own.
    const SourceStarts starts = source_starts(db, layout, q.device_id);
    for (size_t from = 0; from < out.size();) {
        const Source source = source_of(starts, q.periods[from]);
        size_t to = from + 1;
        while (to < out.size() && source_of(starts, q.periods[to]) == source) ++to;
        const std::vector<int64_t> run(bounds.begin() + static_cast<long>(from),
                                       bounds.begin() + static_cast<long>(to) + 1);
        std::vector<PeriodEnergy> part(out.begin() + static_cast<long>(from),
                                       out.begin() + static_cast<long>(to));
        std::vector<Reading> readings;
        if (source == Source::Raw) {
            readings = readings_between(db, q, values, run, gap, now_id);
        } else {
            db.exec("BEGIN");
            try {
                readings = tier_readings(db, layout,
                                         source == Source::Minute ? Tier::Minute : Tier::Quarter,
                                         q.device_id, run);
            } catch (...) {
                db.exec("ROLLBACK");
                throw;
            }
            db.exec("COMMIT");
            // The records the tier does not hold yet (the minute under way).
            if (readings.empty() || readings.back().id < run.back()) {
                const int64_t tail = readings.empty() ? run.front() : readings.back().id + 1;
                for (Reading& r : readings_between(db, q, values, {tail, run.back()}, gap, now_id))
                    if (r.id >= tail) readings.push_back(std::move(r));
            }
        }
        add_growth(part, run, readings, gap, now_id);
        std::copy(part.begin(), part.end(), out.begin() + static_cast<long>(from));
        from = to;
    }
    return out;
}

}  // namespace kovrin::gw
