/*
 * Keeps, for each meter, how far its seq numbers are held without an open gap, and which ranges
 * are missing. update_ledger groups a batch's new records by meter, locks the known meters' rows,
 * applies the records to state and gaps in memory, then saves all meters with one COPY and one
 * upsert. change_gaps takes the same lock for a change to one meter's gaps, and both get `held`
 * from apply(). Both need an open transaction around them, since the row locks and the staged rows
 * last only until its end.
 */
#include "ingest/ledger.h"

#include <algorithm>

namespace kovrin::ingest {

namespace {
// `held` equals `newest` when no gap is open; otherwise it is the seq just before the first open
// gap. newest_ms stays 0 unless a newer record was applied.
struct MeterState {
    bool known = false;
    int64_t first = 0, held = 0, newest = 0;
    int64_t newest_ms = 0;
};

// The meters' rows, locked in key order; a meter not there yet is unknown.
std::map<MeterKey, MeterState> lock_meters(Pg& db, const std::vector<MeterKey>& keys) {
    // Two parallel arrays, paired again by unnest. The fixed lock order keeps two transactions
    // that share meters from deadlocking on these rows.
    std::vector<std::string> gateways, devices;
    for (const MeterKey& k : keys) {
        gateways.push_back(k.gateway);
        devices.push_back(std::to_string(k.device));
    }
    std::map<MeterKey, MeterState> out;
    const auto rows = db.query(
        "SELECT m.gateway, m.device, m.first_seq, m.held, m.newest_seq FROM meters m "
        "JOIN unnest($1::text[], $2::integer[]) AS k(g, d) ON m.gateway = k.g AND m.device = k.d "
        "ORDER BY m.gateway, m.device FOR UPDATE OF m",
        {array_literal(gateways), array_literal(devices)});
    for (const PgRow& r : rows)
        out[{r[0], std::stoi(r[1])}] = {true, std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4])};
    return out;
}

// A null asked_at becomes an empty string, and write_gaps turns it back into null.
std::vector<Gap> read_gaps(Pg& db, const MeterKey& k) {
    std::vector<Gap> gaps;
    for (const PgRow& r : db.query(
             "SELECT from_seq, to_seq, seen_at, coalesce(asked_at::text, ''), asks, lost, answer "
             "FROM gaps WHERE gateway = $1 AND device = $2 ORDER BY from_seq",
             {k.gateway, std::to_string(k.device)}))
        gaps.push_back(
            {std::stoll(r[0]), std::stoll(r[1]), r[2], r[3], std::stoi(r[4]), r[5] == "t", r[6]});
    return gaps;
}

// Replaces all of the meter's rows, so `gaps` must be the full list, lost ranges included; a
// partial list would delete the rest. An empty seen_at marks a new gap and is stored as now().
void write_gaps(Pg& db, const MeterKey& k, const std::vector<Gap>& gaps) {
    const std::string device = std::to_string(k.device);
    db.change("DELETE FROM gaps WHERE gateway = $1 AND device = $2", {k.gateway, device});
    for (const Gap& g : gaps)
        db.change(
            "INSERT INTO gaps VALUES ($1, $2, $3, $4, coalesce(nullif($5, '')::timestamptz, "
            "now()), "
            "nullif($6, '')::timestamptz, $7, $8, $9)",
            {k.gateway, device, std::to_string(g.from), std::to_string(g.to), g.seen_at, g.asked_at,
             std::to_string(g.asks), g.lost ? "true" : "false", g.answer});
}

// The meter's state after `seqs` (ascending), its gaps changed in place.
void apply(MeterState& m, std::vector<Gap>& gaps, const std::vector<const NewRecord*>& recs) {
    for (const NewRecord* r : recs) {
        const int64_t s = r->seq;
        if (s > m.newest) {
            // With newest 10, seq 13 opens the gap 11 to 13 - 1 = 12 and newest becomes 13.
            if (s > m.newest + 1) gaps.push_back({m.newest + 1, s - 1, "", "", 0, false, ""});
            m.newest = s;
            m.newest_ms = r->stored_ms;
        } else if (s < m.first) {
            m.first = s;  // older than the first seen: before the ledger's start
        } else {
            fill_seq(gaps, s);
        }
    }
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.from < b.from; });
    // Lost ranges do not hold `held` back. With newest 20, a lost gap 5-6 and an open gap 11-12,
    // held is 10. With no records given, sorting and this step are all that apply() does.
    m.held = m.newest;
    for (const Gap& g : gaps)
        if (!g.lost) {
            m.held = g.from - 1;
            break;
        }
}

// The meters' new state, one COPY line each (meter_stage).
void stage_meter(std::string& out, const MeterKey& k, const MeterState& m, const MeterSource& src) {
    // The columns follow the order in meter_stage_sql(). The text ones go through append_copy_text
    // because a raw tab or newline would break the COPY line.
    append_copy_text(out, k.gateway);
    out += '\t' + std::to_string(k.device) + '\t' + std::to_string(m.first) + '\t' +
           std::to_string(m.held) + '\t' + std::to_string(m.newest) + '\t' +
           std::to_string(m.newest_ms) + '\t';
    append_copy_text(out, src.resend_topic);
    out += '\t' + std::to_string(src.broker) + '\n';
}

// newest_stored_at changes only when newest_seq grows: a batch that merely fills gaps stages
// newest_ms as 0, which would otherwise set the time back to 1970.
constexpr const char* kSaveMeters = R"(
    INSERT INTO meters
    SELECT gateway, device, first_seq, held, newest_seq,
           timestamptz 'epoch' + newest_ms * interval '1 ms', resend_topic, broker
    FROM meter_stage ORDER BY gateway, device
    ON CONFLICT (gateway, device) DO UPDATE SET first_seq = excluded.first_seq,
      held = excluded.held, newest_seq = excluded.newest_seq,
      newest_stored_at = CASE WHEN excluded.newest_seq > meters.newest_seq
                         THEN excluded.newest_stored_at ELSE meters.newest_stored_at END,
      resend_topic = excluded.resend_topic, broker = excluded.broker)";
}  // namespace

// Ranges must not overlap, as the search ends at the first one that holds `seq`. Lost ranges are
// filled too, and a seq in no range changes nothing.
void fill_seq(std::vector<Gap>& gaps, int64_t seq) {
    for (size_t i = 0; i < gaps.size(); ++i) {
        Gap& g = gaps[i];
        if (seq < g.from || seq > g.to) continue;
        if (g.from == g.to) {
            gaps.erase(gaps.begin() + long(i));
        } else if (seq == g.from) {
            ++g.from;
        } else if (seq == g.to) {
            --g.to;
        } else {
            // Filling 7 in 5-9 leaves 5-6 and 8-9, both with the old times and asks. `g` is
            // shortened before the insert, which may invalidate the reference.
            Gap upper = g;
            upper.from = seq + 1;
            g.to = seq - 1;
            gaps.insert(gaps.begin() + long(i) + 1, upper);
        }
        return;
    }
}

void mark_lost(std::vector<Gap>& gaps, int64_t from, int64_t to, int64_t below,
               const std::string& answer) {
    std::vector<Gap> out;
    for (const Gap& g : gaps) {
        // For the gap 10-20 with from 12, to 30 and below 16, lo is 12 and hi is 15: 10-11 stays
        // open, 12-15 is lost and 16-20 stays open with the new answer.
        const int64_t lo = std::max(g.from, from), hi = std::min({g.to, to, below - 1});
        if (g.lost || lo > hi) {
            out.push_back(g);
            continue;
        }
        if (g.from < lo)
            out.push_back({g.from, lo - 1, g.seen_at, g.asked_at, g.asks, false, g.answer});
        out.push_back({lo, hi, g.seen_at, g.asked_at, g.asks, true, answer});
        if (hi < g.to) out.push_back({hi + 1, g.to, g.seen_at, g.asked_at, g.asks, false, answer});
    }
    gaps = std::move(out);
}

void update_ledger(Pg& db, const std::vector<NewRecord>& fresh,
                   const std::map<MeterKey, MeterSource>& sources) {
    std::map<MeterKey, std::vector<const NewRecord*>> by_meter;
    // The pointers refer into `fresh` and keep its ascending order, on which front() and back()
    // below rely.
    for (const NewRecord& r : fresh) by_meter[r.meter].push_back(&r);
    if (by_meter.empty()) return;
    std::vector<MeterKey> keys;
    for (const auto& [k, recs] : by_meter) keys.push_back(k);
    std::map<MeterKey, MeterState> states = lock_meters(db, keys);
    std::string staged;
    for (const auto& [k, recs] : by_meter) {
        MeterState& m = states[k];
        const bool had_gaps = m.known && m.held < m.newest;
        // A new meter starts just before its first record: with seq 500, held and newest are 499,
        // so 500 counts as the next one and opens no gap.
        if (!m.known)
            m = {true, recs.front()->seq, recs.front()->seq - 1, recs.front()->seq - 1, 0};
        std::vector<Gap> gaps;
        // True for an unbroken run right after newest: 11, 12, 13 after 10 gives 13 - 11 + 1 = 3
        // records. This counts on distinct seqs.
        const bool in_order = recs.front()->seq == m.newest + 1 &&
                              recs.back()->seq - recs.front()->seq + 1 == int64_t(recs.size());
        // A run in order on a meter without open gaps can neither fill nor open one, so the gaps
        // table is left alone. Lost ranges may still be there, which is why write_gaps must not
        // run without this read.
        if (had_gaps || !in_order) gaps = read_gaps(db, k);
        const size_t before = gaps.size();
        apply(m, gaps, recs);
        if (had_gaps || !in_order || gaps.size() != before) write_gaps(db, k, gaps);
        const auto src = sources.find(k);
        stage_meter(staged, k, m, src == sources.end() ? MeterSource{} : src->second);
    }
    db.copy_in("COPY meter_stage FROM STDIN", staged);
    db.change(kSaveMeters);
}

const char* meter_stage_sql() {
    return "CREATE TEMP TABLE meter_stage (gateway text, device integer, first_seq bigint, "
           "held bigint, newest_seq bigint, newest_ms bigint, resend_topic text, broker integer) "
           "ON COMMIT DELETE ROWS";
}

bool change_gaps(Pg& db, const MeterKey& k, const std::function<void(std::vector<Gap>&)>& change) {
    // Locked before the gaps are read, so that a batch in another transaction cannot change them
    // in between.
    std::map<MeterKey, MeterState> states = lock_meters(db, {k});
    if (states.empty()) return false;
    MeterState& m = states.begin()->second;
    std::vector<Gap> gaps = read_gaps(db, k);
    change(gaps);
    apply(m, gaps, {});
    write_gaps(db, k, gaps);
    db.change("UPDATE meters SET held = $3 WHERE gateway = $1 AND device = $2",
              {k.gateway, std::to_string(k.device), std::to_string(m.held)});
    return true;
}

// Each item is quoted, so commas, empty strings and the word NULL stay plain text; a"b becomes
// "a\"b". No items give {}.
std::string array_literal(const std::vector<std::string>& items) {
    std::string out = "{";
    for (const std::string& item : items) {
        if (out.size() > 1) out += ',';
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

}  // namespace kovrin::ingest
