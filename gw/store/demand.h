// Demand: the mean active power of each quarter hour (of Unix time, which
// is of local time in every zone of whole quarter hours), the growth of the
// total active energy in it over a quarter of an hour, read as energy per
// period is (energy.h, so from the same tiers); and each local month's
// highest quarter hour, the figure a capacity tariff bills.
#pragma once

#include <cstdint>
#include <vector>

#include "gw/store/energy.h"

namespace kovrin::gw {

struct MonthPeak {
    LocalPeriod month;
    size_t quarter = 0;  // index into DemandSeries::quarters
    double kw = 0;
};

struct DemandSeries {
    std::vector<PeriodEnergy> quarters;
    std::vector<double> kw;  // per quarter; NaN: no readings about it
    // Months with a closed quarter hour without a reset, oldest first.
    std::vector<MonthPeak> peaks;
};

struct DemandQuery {
    int device_id = 0;
    int64_t since_s = 0, until_s = 0;  // the quarters that begin in [since_s, until_s)
    int64_t now_ms = 0;
};

// At most this many quarter hours a query (a year and a half).
constexpr size_t kMaxDemandQuarters = 52704;

// Throws HistoryError (see read_energy); the range is cut to kMaxDemandQuarters.
DemandSeries read_demand(const Connection& db, const Layout& layout, const DemandQuery& query,
                         const RecordValues& values);

}  // namespace kovrin::gw
