// `kovrin-ingest energy`: a meter's energy per local day, week or month,
// by the runner's own computation (gw/store/energy.h) over the first and
// last reading of each of its minutes, in the CSV of `kovrin-gw history
// --energy`. The same records give the same figures, but for a minute in
// which a counter went down: the runner leaves out only the step across
// the drop, here that minute is left out.
#pragma once

#include <cstdint>
#include <string>

#include "gw/core/time/local_periods.h"
#include "ingest/pg.h"

namespace kovrin::ingest {

struct EnergyRequest {
    std::string gateway;
    int device = -1;  // every meter of the gateway
    gw::PeriodKind kind = gw::PeriodKind::Day;
    int64_t gap_ms = 15 * 60 * 1000;
    int64_t now_ms = 0;
};

std::string energy_csv(Pg& db, const EnergyRequest& request);

}  // namespace kovrin::ingest
