#include "gw/store/tier_row.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gw/core/plugin/report_values.h"

namespace kovrin::gw {

namespace {
constexpr unsigned char kFormat = 1;
constexpr int kMaxDecimals = 5;
constexpr uint64_t kDoubles = 6;  // the numbers follow as doubles
const double kPowers[] = {1, 10, 100, 1000, 10000, 100000};

// Units whose values get their lowest and highest reading.
const char* const kRangeUnits[] = {"V", "A", "kW", "kvar", "kVA"};

// The fewest decimals that give `v` back exactly, or -1.
int decimals_of(double v) {
    for (int d = 0; d <= kMaxDecimals; ++d) {
        const double scaled = std::round(v * kPowers[d]);
        if (std::fabs(scaled) > 1e15) return -1;
        if (scaled / kPowers[d] == v) return d;
    }
    return -1;
}

double rounded(double v, int d) { return std::round(v * kPowers[d]) / kPowers[d]; }

void put_varint(std::vector<unsigned char>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

bool get_varint(const std::vector<unsigned char>& in, size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const unsigned char b = in[at++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The numbers a value keeps, in their packed order.
std::vector<double> numbers_of(const TierValue& v, TierKind kind) {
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
    int d = 0;
    for (double v : n) {
        const int own = decimals_of(v);
        if (own < 0) return -1;
        d = std::max(d, own);
    }
    return d;
}

void put_value(std::vector<unsigned char>& out, const TierValue& v, TierKind kind) {
    const std::vector<double> n = numbers_of(v, kind);
    if (std::isnan(n[0])) return put_varint(out, 0);
    const int d = common_decimals(n);
    if (d < 0) {
        put_varint(out, 1 + kDoubles);
        for (double x : n) {
            unsigned char raw[sizeof x];
            std::memcpy(raw, &x, sizeof x);
            out.insert(out.end(), raw, raw + sizeof x);
        }
        return;
    }
    std::vector<int64_t> digits;
    for (double x : n) digits.push_back(static_cast<int64_t>(std::llround(x * kPowers[d])));
    put_varint(out, 1 + ((zigzag(digits[0]) << 3) | static_cast<uint64_t>(d)));
    // Differences from the first: the range around the average, a counter's growth.
    if (kind == TierKind::Range) {
        put_varint(out, zigzag(digits[0] - digits[1]));
        put_varint(out, zigzag(digits[2] - digits[0]));
    } else if (kind == TierKind::Counter) {
        put_varint(out, zigzag(digits[1] - digits[0]));
    }
}

bool get_value(const std::vector<unsigned char>& in, size_t& at, TierValue& v, TierKind kind) {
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
        if (tag > kMaxDecimals) return false;
        const int64_t first = unzigzag((head - 1) >> 3);
        std::vector<int64_t> digits = {first};
        for (size_t i = 1; i < n.size(); ++i) {
            uint64_t diff = 0;
            if (!get_varint(in, at, diff)) return false;
            const int64_t d = unzigzag(diff);
            digits.push_back(kind == TierKind::Range && i == 1 ? first - d : first + d);
        }
        for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<double>(digits[i]) / kPowers[tag];
    }
    set_numbers(v, kind, n);
    return true;
}
}  // namespace

TierKind tier_kind(size_t value_row) {
    static const std::vector<TierKind> kinds = [] {
        std::vector<TierKind> out;
        for (const ReportValueRow& r : report_value_rows()) {
            TierKind k = r.total ? TierKind::Counter : TierKind::Gauge;
            for (const char* unit : kRangeUnits)
                if (std::string(r.unit) == unit) k = TierKind::Range;
            out.push_back(k);
        }
        return out;
    }();
    return value_row < kinds.size() ? kinds[value_row] : TierKind::Gauge;
}

void TierAccumulator::take(size_t i, double avg, double lo, double hi, double first, double last,
                           double w) {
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
    if (cycles_ == 0) first_id_ = id;
    last_id_ = id;
    ++cycles_;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const double v = numbers[i];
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
                take(i, v.avg, v.avg, v.avg, v.avg, v.avg, w);
                break;
            case TierKind::Range:
                take(i, v.avg, v.min, v.max, v.avg, v.avg, w);
                break;
            case TierKind::Counter:
                take(i, v.last, v.first, v.last, v.first, v.last, w);
                break;
        }
    }
}

// Averages keep a decimal more than the readings have, and stay between
// the lowest and highest.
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
            const int d =
                std::min(kMaxDecimals, 1 + std::max({0, decimals_of(s.min), decimals_of(s.max)}));
            v.avg = std::clamp(rounded(s.sum / s.weight, d), s.min, s.max);
            if (kind == TierKind::Range) {
                v.min = s.min;
                v.max = s.max;
            }
        }
        out.values.push_back(v);
    }
    return out;
}

std::vector<unsigned char> encode_tier_row(const TierRow& row, int64_t base_id) {
    std::vector<unsigned char> out = {kFormat};
    put_varint(out, static_cast<uint64_t>(std::max<int64_t>(row.cycles, 0)));
    put_varint(out, zigzag(row.first_id - base_id));
    put_varint(out, zigzag(row.last_id - row.first_id));
    put_varint(out, row.values.size());
    for (size_t i = 0; i < row.values.size(); ++i) put_value(out, row.values[i], tier_kind(i));
    return out;
}

std::optional<TierRow> decode_tier_row(const std::vector<unsigned char>& bytes, int64_t base_id) {
    if (bytes.empty() || bytes[0] != kFormat) return std::nullopt;
    size_t at = 1;
    uint64_t cycles = 0, first = 0, span = 0, count = 0;
    if (!get_varint(bytes, at, cycles) || !get_varint(bytes, at, first) ||
        !get_varint(bytes, at, span) || !get_varint(bytes, at, count) || count > 4096)
        return std::nullopt;
    TierRow row;
    row.cycles = static_cast<int64_t>(cycles);
    row.first_id = base_id + unzigzag(first);
    row.last_id = row.first_id + unzigzag(span);
    row.values.resize(count);
    for (size_t i = 0; i < count; ++i)
        if (!get_value(bytes, at, row.values[i], tier_kind(i))) return std::nullopt;
    if (at != bytes.size()) return std::nullopt;
    return row;
}

}  // namespace kovrin::gw
