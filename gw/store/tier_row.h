// A rollup of one meter's reports over a minute or a quarter hour: per
// value of the report its average, for voltages, currents and powers also
// the lowest and highest reading, for the energy counters the first and
// last reading; how many cycles it covers and when its first and last
// reading were stored. Packed for the tier tables:
// each number as its decimal digits in a varint, ranges and counters as
// differences from the first number of their value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kovrin::gw {

enum class TierKind { Gauge, Range, Counter };
// The kind of a value of report_value_rows() (Gauge past their end).
TierKind tier_kind(size_t value_row);

struct TierValue {
    double avg = std::nan("");                         // gauges and ranges
    double min = std::nan(""), max = std::nan("");     // ranges
    double first = std::nan(""), last = std::nan("");  // counters
    // The value shown for the period: the counter's last reading, else the average.
    double shown(TierKind kind) const { return kind == TierKind::Counter ? last : avg; }
};

struct TierRow {
    int64_t cycles = 0;
    // The record ids (the store's time axis) of the first and last reading.
    int64_t first_id = 0, last_id = 0;
    std::vector<TierValue> values;  // in the order of report_value_rows()
};

// Sums the reports of a period, or the rows of shorter periods.
class TierAccumulator {
public:
    // The values of the record `id`; records come in id order.
    void add(int64_t id, const std::vector<double>& numbers);
    void merge(const TierRow& row);
    bool empty() const { return cycles_ == 0; }
    TierRow row() const;

private:
    struct Sum {
        double sum = 0, weight = 0;
        double min = INFINITY, max = -INFINITY;
        double first = std::nan(""), last = std::nan("");
    };
    void take(size_t i, double avg, double lo, double hi, double first, double last, double w);

    int64_t cycles_ = 0;
    int64_t first_id_ = 0, last_id_ = 0;
    std::vector<Sum> sums_;
};

// `base_id`: the first record id of the row's period; its readings' ids are
// kept after it.
std::vector<unsigned char> encode_tier_row(const TierRow& row, int64_t base_id);
// None when `bytes` is not such a row.
std::optional<TierRow> decode_tier_row(const std::vector<unsigned char>& bytes, int64_t base_id);

}  // namespace kovrin::gw
