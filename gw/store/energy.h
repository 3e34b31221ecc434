// Energy per calendar period from the cumulative counters of the stored
// reports: each counter's growth between the period's bounds.
//
// Readings are looked up by row id (the store's time axis, see schema.h):
// a walk takes the last reading of each stretch of at most `gap_ms`, so the
// work per period is bounded by its length over `gap_ms`, not by how many
// records it holds. Between two readings the growth is shared among the
// periods they straddle in proportion to time. A stretch longer than
// `gap_ms` without a reading is a gap (its time is counted per period; the
// counter's growth across it is still shared out). A counter that goes down
// is a reset: the two readings around the drop are found by bisection and
// what was counted between them is unknown, so nothing is added for it.
//
// Each period is read from the finest source that holds a reading before
// it: the records, else the minute rows, else the quarter rows (their
// counters' first and last readings, at the ids stored with them). The
// readings about a period's bounds are then the same in each, so a period
// gives the same figures before and after the records are pruned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gw/core/time/local_periods.h"
#include "gw/store/schema.h"
#include "gw/store/statement.h"

namespace kovrin::gw {

// The counters whose growth is given, as rows of report_value_rows(): total
// active energy (kWh) and total reactive energy (kvarh), both forward: the
// meter counts no export.
const std::vector<size_t>& energy_counter_rows();

struct EnergyQuery {
    int device_id = 0;
    std::vector<LocalPeriod> periods;  // consecutive, oldest first
    int64_t gap_ms = 15 * 60 * 1000;
    int64_t now_ms = 0;  // a period ending later is still open
};

struct PeriodEnergy {
    LocalPeriod period;
    std::vector<double> growth;  // per counter of energy_counter_rows(); NaN: no readings
    int64_t gap_ms = 0;          // time of the period in gaps (or before and after all readings)
    int resets = 0;              // counters that went down in the period
    bool open = false;           // the period has not ended yet
};

// What marks a period: "gap", "reset", "open", in that order.
std::vector<std::string> energy_marks(const PeriodEnergy& e);

// The report's values of a stored record without them; empty when it has none.
using RecordValues = std::function<std::vector<double>(const std::vector<unsigned char>& record)>;

// One answer per period, in one read snapshot. Throws HistoryError on a
// history of an older layout (the first writable open converts it).
std::vector<PeriodEnergy> read_energy(const Connection& db, const Layout& layout,
                                      const EnergyQuery& query, const RecordValues& values);

}  // namespace kovrin::gw
