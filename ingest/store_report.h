// What `gaps`, `status` and /metrics tell: read from the store.
#pragma once

#include <string>
#include <vector>

#include "ingest/pg.h"

namespace kovrin::ingest {

// One gateway's figures, as text from the store.
struct GatewayStatus {
    std::string gateway;  // "" for records whose gateway could not be read
    std::string meters;
    std::string newest;    // the newest stored time, ISO 8601 in UTC; "-" none
    std::string newest_s;  // the same in seconds since 1970; "" none
    std::string rate;      // records per second over the last minute; "" not asked
    std::string records, duplicates, rejected, open_gaps, lost_ranges;
};

// Per gateway; `rate` counts the last minute's records (a scan of them).
std::vector<GatewayStatus> gateway_status(Pg& db, bool rate);
// Per meter: what it holds, then each open and lost range, one a line.
std::string gaps_text(Pg& db, const std::string& gateway);
// Per gateway: meters, newest record, records per second over the last
// minute, records, duplicates, rejected, open gaps.
std::string status_text(Pg& db);

}  // namespace kovrin::ingest
