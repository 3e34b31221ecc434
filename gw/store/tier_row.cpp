/*
 * Gathers readings into tier rows and packs those rows into bytes. Single records enter the
 * accumulator through add and finished rows through merge; both end in take, and row() turns the
 * sums into values according to their kind. Packing writes a short header, then the values in
 * order, each as its difference from a guess made from earlier values of the same row. Unpacking
 * repeats the same guesses in the same order, so the two sides must keep identical state in
 * Firsts.
 */
#include "gw/store/tier_row.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gw/core/plugin/report_values.h"
#include "gw/store/varint.h"

namespace kovrin::gw {

namespace {
// Rows with another first byte are refused. The guesses, the kinds and the order of the values all
// shape the bytes, so changing one of them while this number stays makes stored rows unpack to
// wrong values.
constexpr unsigned char kFormat = 2;
constexpr int kMaxDecimals = 5;
// Shares the low three bits of a value's head with the count of decimals, so it has to lie above
// kMaxDecimals and below 8.
constexpr uint64_t kDoubles = 6;  // the numbers follow as doubles
const double kPowers[] = {1, 10, 100, 1000, 10000, 100000};

// Units whose values get their lowest and highest reading.
const char* const kRangeUnits[] = {"V", "A", "kW", "kvar", "kVA"};

// Values told from others of the row: a phase from phase A, a mean from
// its phases, a total from their sum. Only the difference is kept.
struct Guess {
    const char* key;
    enum { Same, Mean, Sum } how;
    // Unused places are null and are skipped when the table is built.
    const char* from[3];
};
// With ua_v at 2301 digits and ub_v at 2298, ub_v is kept as -3, which packs into one small
// number. A source that comes later in the row than its value does no harm: the guess is then 0 on
// both sides.
const Guess kGuesses[] = {
    {"ub_v", Guess::Same, {"ua_v"}},
    {"uc_v", Guess::Same, {"ua_v"}},
    {"u_avg_v", Guess::Mean, {"ua_v", "ub_v", "uc_v"}},
    {"ubc_v", Guess::Same, {"uab_v"}},
    {"uca_v", Guess::Same, {"uab_v"}},
    {"ull_avg_v", Guess::Mean, {"uab_v", "ubc_v", "uca_v"}},
    {"ib_a", Guess::Same, {"ia_a"}},
    {"ic_a", Guess::Same, {"ia_a"}},
    {"i_avg_a", Guess::Mean, {"ia_a", "ib_a", "ic_a"}},
    {"pb_kw", Guess::Same, {"pa_kw"}},
    {"pc_kw", Guess::Same, {"pa_kw"}},
    {"p_total_kw", Guess::Sum, {"pa_kw", "pb_kw", "pc_kw"}},
    {"qb_kvar", Guess::Same, {"qa_kvar"}},
    {"qc_kvar", Guess::Same, {"qa_kvar"}},
    {"q_total_kvar", Guess::Sum, {"qa_kvar", "qb_kvar", "qc_kvar"}},
    {"sb_kva", Guess::Same, {"sa_kva"}},
    {"sc_kva", Guess::Same, {"sa_kva"}},
    {"s_total_kva", Guess::Sum, {"sa_kva", "sb_kva", "sc_kva"}},
    {"pfb", Guess::Same, {"pfa"}},
    {"pfc", Guess::Same, {"pfa"}},
    {"pf_total", Guess::Same, {"pfa"}},
    {"epb_kwh", Guess::Same, {"epa_kwh"}},
    {"epc_kwh", Guess::Same, {"epa_kwh"}},
    {"ep_total_kwh", Guess::Sum, {"epa_kwh", "epb_kwh", "epc_kwh"}},
    {"eqb_kvarh", Guess::Same, {"eqa_kvarh"}},
    {"eqc_kvarh", Guess::Same, {"eqa_kvarh"}},
    {"eq_total_kvarh", Guess::Sum, {"eqa_kvarh", "eqb_kvarh", "eqc_kvarh"}},
};

struct GuessRow {
    int how = -1;  // -1: none
    std::vector<size_t> from;
};

// Turns the keys into row numbers once, on first use, with one entry for each report value so that
// a value's index finds its guess directly.
const std::vector<GuessRow>& guesses() {
    static const std::vector<GuessRow> table = [] {
        const auto& rows = report_value_rows();
        std::vector<GuessRow> out(rows.size());
        auto row_of = [&](const char* key) {
            // The row number is the distance from the table's start, so each key in kGuesses must
            // exist in the report's table.
            return static_cast<size_t>(report_value_row(key) - rows.data());
        };
        for (const Guess& g : kGuesses) {
            GuessRow& r = out[row_of(g.key)];
            r.how = g.how;
            for (const char* f : g.from)
                if (f) r.from.push_back(row_of(f));
        }
        return out;
    }();
    return table;
}

// The first numbers of the row's values so far, as digits and decimals
// (-1: none), from which later values are guessed.
struct Firsts {
    std::vector<int64_t> digits;
    std::vector<int> decimals;

    // Gives 0 when a source is absent, was kept as doubles or has other decimals, since digits of
    // different scales cannot be compared: 2301 at one decimal is 230.1, at two 23.01.
    int64_t guess(size_t i, int d) const {
        if (i >= guesses().size() || guesses()[i].how < 0) return 0;
        const GuessRow& g = guesses()[i];
        int64_t sum = 0;
        for (size_t f : g.from) {
            if (f >= decimals.size() || decimals[f] != d) return 0;
            sum += digits[f];
        }
        // Whole division drops the remainder, the same way on both sides, so it affects the size
        // of the difference but not the value read back.
        if (g.how == Guess::Mean) return sum / static_cast<int64_t>(g.from.size());
        return sum;
    }
    void keep(size_t i, int64_t v, int d) {
        // Values passed over on the way get -1 decimals, which no guess matches.
        if (digits.size() <= i) {
            digits.resize(i + 1, 0);
            decimals.resize(i + 1, -1);
        }
        digits[i] = v;
        decimals[i] = d;
    }
};

// The fewest decimals that give `v` back exactly, or -1.
int decimals_of(double v) {
    // 230.1 fails with 0 decimals (230) and passes with 1, as 2301 / 10 gives the same double. A
    // third never passes and ends as -1, as do NaN and infinity.
    for (int d = 0; d <= kMaxDecimals; ++d) {
        const double scaled = std::round(v * kPowers[d]);
        // Below this bound a double holds whole numbers exactly, and the differences taken later
        // fit an int64_t.
        if (std::fabs(scaled) > 1e15) return -1;
        if (scaled / kPowers[d] == v) return d;
    }
    return -1;
}

double rounded(double v, int d) { return std::round(v * kPowers[d]) / kPowers[d]; }

// Puts the sign in the lowest bit, so that small negatives stay short as varints: 0, -1, 1, -2
// become 0, 1, 2, 3.
uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The numbers a value keeps, in their packed order.
std::vector<double> numbers_of(const TierValue& v, TierKind kind) {
    // set_numbers reads the same order. The first number is the one that is guessed; the others
    // are kept relative to it.
    switch (kind) {
        case TierKind::Gauge:
            return {v.avg};
        case TierKind::Range:
            return {v.avg, v.min, v.max};
        case TierKind::Counter:
            return {v.first, v.last};
    }
    return {};
}

void set_numbers(TierValue& v, TierKind kind, const std::vector<double>& n) {
    if (kind == TierKind::Counter) {
        v.first = n[0];
        v.last = n[1];
        return;
    }
    v.avg = n[0];
    if (kind == TierKind::Range) {
        v.min = n[1];
        v.max = n[2];
    }
}

// The decimals that give every number back exactly; -1 when there are none.
int common_decimals(const std::vector<double>& n) {
    // One scale serves all the numbers of a value, so 230.1 and 231.25 share 2 decimals. A single
    // number without a short form sends them all to doubles.
    int d = 0;
    for (double v : n) {
        const int own = decimals_of(v);
        if (own < 0) return -1;
        d = std::max(d, own);
    }
    return d;
}

void put_value(std::vector<unsigned char>& out, const TierValue& v, size_t i, Firsts& firsts) {
    const TierKind kind = tier_kind(i);
    const std::vector<double> n = numbers_of(v, kind);
    // A head of 0 means no value, which is why the other heads are shifted up by 1.
    if (std::isnan(n[0])) return put_varint(out, 0);
    int d = common_decimals(n);
    std::vector<int64_t> digits;
    if (d >= 0)
        for (double x : n) digits.push_back(static_cast<int64_t>(std::llround(x * kPowers[d])));
    // A range is kept as two distances from its average.
    if (d >= 0 && kind == TierKind::Range && (digits[1] > digits[0] || digits[2] < digits[0]))
        d = -1;
    if (d < 0) {
        // The full doubles follow in the machine's byte order. Nothing goes into firsts here, so
        // later values get no guess from this one; get_value does the same.
        put_varint(out, 1 + kDoubles);
        for (double x : n) {
            unsigned char raw[sizeof x];
            std::memcpy(raw, &x, sizeof x);
            out.insert(out.end(), raw, raw + sizeof x);
        }
        return;
    }
    // Without a guess, 230.1 has digits 2301 and 1 decimal: zigzag gives 4602, shifted by 3 bits
    // with the 1 added 36817, and the head is 36818.
    put_varint(out, 1 + ((zigzag(digits[0] - firsts.guess(i, d)) << 3) | static_cast<uint64_t>(d)));
    firsts.keep(i, digits[0], d);
    // Differences from the first: the range around the average, a counter's growth.
    if (kind == TierKind::Range) {
        // The distances are unsigned, which the check for an average outside its range has
        // ensured. Lowest 2298, average 2301 and highest 2304 give 3 and 3.
        put_varint(out, static_cast<uint64_t>(digits[0] - digits[1]));
        put_varint(out, static_cast<uint64_t>(digits[2] - digits[0]));
    } else if (kind == TierKind::Counter) {
        // Signed, because a counter may end below where it began, for instance after a reset.
        put_varint(out, zigzag(digits[1] - digits[0]));
    }
}

// Mirrors put_value step by step and moves `at` past what it read. A head of 0 leaves `v` as it
// was; false means the bytes ended early or the tag is unknown.
bool get_value(const std::vector<unsigned char>& in, size_t& at, TierValue& v, size_t i,
               Firsts& firsts) {
    const TierKind kind = tier_kind(i);
    uint64_t head = 0;
    if (!get_varint(in, at, head)) return false;
    if (head == 0) return true;
    const uint64_t tag = (head - 1) & 7;
    std::vector<double> n(numbers_of(v, kind).size());
    if (tag == kDoubles) {
        for (double& x : n) {
            if (in.size() - at < sizeof x) return false;
            std::memcpy(&x, in.data() + at, sizeof x);
            at += sizeof x;
        }
    } else {
        // Also keeps the tag within kPowers, which it indexes below.
        if (tag > kMaxDecimals) return false;
        const int d = static_cast<int>(tag);
        // The guess is taken before the value is kept, in the same order as when packing.
        const int64_t first = unzigzag((head - 1) >> 3) + firsts.guess(i, d);
        firsts.keep(i, first, d);
        std::vector<int64_t> digits = {first};
        for (size_t k = 1; k < n.size(); ++k) {
            uint64_t diff = 0;
            if (!get_varint(in, at, diff)) return false;
            if (kind == TierKind::Range) {
                const int64_t delta = static_cast<int64_t>(diff);
                digits.push_back(k == 1 ? first - delta : first + delta);
            } else {
                digits.push_back(first + unzigzag(diff));
            }
        }
        // This is the division decimals_of tested, so the original double comes back exactly.
        for (size_t k = 0; k < n.size(); ++k) n[k] = static_cast<double>(digits[k]) / kPowers[tag];
    }
    set_numbers(v, kind, n);
    return true;
}
}  // namespace

TierKind tier_kind(size_t value_row) {
    static const std::vector<TierKind> kinds = [] {
        std::vector<TierKind> out;
        for (const ReportValueRow& r : report_value_rows()) {
            // A unit from kRangeUnits decides over the total flag.
            TierKind k = r.total ? TierKind::Counter : TierKind::Gauge;
            for (const char* unit : kRangeUnits)
                if (std::string(r.unit) == unit) k = TierKind::Range;
            out.push_back(k);
        }
        return out;
    }();
    // An index beyond the report's table counts as a gauge, on packing and unpacking alike.
    return value_row < kinds.size() ? kinds[value_row] : TierKind::Gauge;
}

void TierAccumulator::take(size_t i, double avg, double lo, double hi, double first, double last,
                           double w) {
    // NaN marks a missing reading and leaves the sums, the extremes and the last value alone; the
    // first value stays open until a real one comes. The weight lets rows of unequal length merge:
    // 60 cycles at 230 and 30 at 233 average 231.
    if (sums_.size() <= i) sums_.resize(i + 1);
    Sum& s = sums_[i];
    if (!std::isnan(avg)) {
        s.sum += avg * w;
        s.weight += w;
    }
    if (!std::isnan(lo)) s.min = std::min(s.min, lo);
    if (!std::isnan(hi)) s.max = std::max(s.max, hi);
    if (std::isnan(s.first)) s.first = first;
    if (!std::isnan(last)) s.last = last;
}

void TierAccumulator::add(int64_t id, const std::vector<double>& numbers) {
    if (numbers.empty()) return;
    // The first id is set once and the last one overwritten, so records have to come in id order.
    if (cycles_ == 0) first_id_ = id;
    last_id_ = id;
    ++cycles_;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const double v = numbers[i];
        // A single reading is its own average, extremes, first and last; row() picks what the kind
        // needs.
        take(i, v, v, v, v, v, 1);
    }
}

void TierAccumulator::merge(const TierRow& row) {
    if (row.cycles <= 0) return;
    if (cycles_ == 0) first_id_ = row.first_id;
    last_id_ = row.last_id;
    cycles_ += row.cycles;
    const double w = static_cast<double>(row.cycles);
    for (size_t i = 0; i < row.values.size(); ++i) {
        const TierValue& v = row.values[i];
        switch (tier_kind(i)) {
            case TierKind::Gauge:
                // A gauge row has just its average, which also stands in for the extremes that
                // row() needs for decimals and limits.
                take(i, v.avg, v.avg, v.avg, v.avg, v.avg, w);
                break;
            case TierKind::Range:
                take(i, v.avg, v.min, v.max, v.avg, v.avg, w);
                break;
            case TierKind::Counter:
                // A counter's average is not used by row(); its first and last carry the growth
                // across merged rows.
                take(i, v.last, v.first, v.last, v.first, v.last, w);
                break;
        }
    }
}

// Averages keep as many decimals as the readings have (the meter's
// resolution), and stay between the lowest and highest.
TierRow TierAccumulator::row() const {
    TierRow out;
    out.cycles = cycles_;
    out.first_id = first_id_;
    out.last_id = last_id_;
    for (size_t i = 0; i < sums_.size(); ++i) {
        const Sum& s = sums_[i];
        TierValue v;
        const TierKind kind = tier_kind(i);
        if (kind == TierKind::Counter) {
            v.first = s.first;
            v.last = s.last;
        } else if (s.weight > 0) {
            // Readings of 230.1 and 230.4 have 1 decimal, so a mean of 230.26 becomes 230.3 and
            // not a long fraction that would have to be kept as a double.
            const int d = std::max({0, decimals_of(s.min), decimals_of(s.max)});
            // Staying within the extremes is also what lets put_value keep a range as two unsigned
            // distances.
            v.avg = std::clamp(rounded(s.sum / s.weight, d), s.min, s.max);
            if (kind == TierKind::Range) {
                v.min = s.min;
                v.max = s.max;
            }
        }
        // A value without readings is added as well, so that positions keep matching the report's
        // table.
        out.values.push_back(v);
    }
    return out;
}

std::vector<unsigned char> encode_tier_row(const TierRow& row, int64_t base_id) {
    std::vector<unsigned char> out = {kFormat};
    put_varint(out, static_cast<uint64_t>(std::max<int64_t>(row.cycles, 0)));
    // Ids are kept relative to the period's first id, which makes them short; unpacking needs the
    // same base_id to restore them.
    put_varint(out, zigzag(row.first_id - base_id));
    put_varint(out, zigzag(row.last_id - row.first_id));
    put_varint(out, row.values.size());
    // Starts empty for each row, so a row can be unpacked without its neighbours.
    Firsts firsts;
    for (size_t i = 0; i < row.values.size(); ++i) put_value(out, row.values[i], i, firsts);
    return out;
}

std::optional<TierRow> decode_tier_row(const std::vector<unsigned char>& bytes, int64_t base_id) {
    if (bytes.empty() || bytes[0] != kFormat) return std::nullopt;
    size_t at = 1;
    uint64_t cycles = 0, first = 0, span = 0, count = 0;
    // The limit on the count keeps damaged bytes from asking for a huge resize below.
    if (!get_varint(bytes, at, cycles) || !get_varint(bytes, at, first) ||
        !get_varint(bytes, at, span) || !get_varint(bytes, at, count) || count > 4096)
        return std::nullopt;
    TierRow row;
    Firsts firsts;
    row.cycles = static_cast<int64_t>(cycles);
    row.first_id = base_id + unzigzag(first);
    row.last_id = row.first_id + unzigzag(span);
    row.values.resize(count);
    for (size_t i = 0; i < count; ++i)
        if (!get_value(bytes, at, row.values[i], i, firsts)) return std::nullopt;
    // Bytes left over mean the row was not read the way it was written, so it is refused as a
    // whole.
    if (at != bytes.size()) return std::nullopt;
    return row;
}

}  // namespace kovrin::gw
