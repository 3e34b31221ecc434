// The page's history and energy per period as CSV, for a download: the
// same rows the JSON answers hold, one a line, times in local ISO 8601.
#pragma once

#include <string>
#include <vector>

#include "gw/outputs/http/history_query.h"
#include "gw/store/energy.h"

namespace kovrin::gw {

// "time,ua_v,ub_v,...": a row per point, an empty cell where a value is
// missing.
std::string history_csv(const HistoryRequest& req, const HistorySeries& series);
// "period,start,end,ep_total_kwh,eq_total_kvarh,gap_s,marks": a row per
// period, an empty cell for a counter without readings.
std::string energy_csv(const std::vector<PeriodEnergy>& periods);

}  // namespace kovrin::gw
