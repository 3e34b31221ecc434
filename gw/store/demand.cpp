/*
 * Turns a time range into quarter-hour energies, their mean power and the monthly peaks.
 * read_demand lays out the quarters, has read_energy fill them, derives one kW value for each and
 * passes the series to peaks_of, which needs `quarters` and `kw` to match by index and run in time
 * order.
 */
#include "gw/store/demand.h"

#include <cmath>

namespace kovrin::gw {

namespace {
constexpr int64_t kQuarterS = 900;

int64_t floor_quarter(int64_t s) {
    // Rounds down below zero too, where plain division would round up: -1 gives -900, not 0.
    return (s >= 0 ? s / kQuarterS : -((-s + kQuarterS - 1) / kQuarterS)) * kQuarterS;
}

// Each month's highest closed quarter hour without a reset.
std::vector<MonthPeak> peaks_of(const DemandSeries& d) {
    std::vector<MonthPeak> out;
    if (d.quarters.empty()) return out;
    const auto months = local_periods(PeriodKind::Month, d.quarters.front().period.start_s,
                                      d.quarters.back().period.end_s, d.quarters.size());
    // Runs on across the months, so each quarter is looked at once and counts for the month it
    // starts in.
    size_t q = 0;
    for (const LocalPeriod& month : months) {
        MonthPeak peak{month, 0, NAN};
        for (; q < d.quarters.size() && d.quarters[q].period.start_s < month.end_s; ++q) {
            const PeriodEnergy& e = d.quarters[q];
            if (e.open || e.resets > 0 || std::isnan(d.kw[q])) continue;
            if (std::isnan(peak.kw) || d.kw[q] > peak.kw) peak = {month, q, d.kw[q]};
        }
        if (!std::isnan(peak.kw)) out.push_back(peak);
    }
    return out;
}
}  // namespace

DemandSeries read_demand(const Connection& db, const Layout& layout, const DemandQuery& query,
                         const RecordValues& values) {
    DemandSeries out;
    EnergyQuery q;
    q.device_id = query.device_id;
    q.now_ms = query.now_ms;
    for (int64_t s = floor_quarter(query.since_s);
         s < query.until_s && q.periods.size() < kMaxDemandQuarters; s += kQuarterS)
        q.periods.push_back({s, s + kQuarterS, std::to_string(s)});
    out.quarters = read_energy(db, layout, q, values);
    for (const PeriodEnergy& e : out.quarters) {
        const double kwh = e.growth.empty() ? NAN : e.growth[0];
        // Energy over a quarter hour as mean power: 2.5 kWh * 3600 / 900 = 10 kW. A missing growth
        // stays NaN and cannot become a peak.
        out.kw.push_back(kwh * 3600 / kQuarterS);
    }
    out.peaks = peaks_of(out);
    return out;
}

}  // namespace kovrin::gw
