// Per-minute rows per meter, from the values the plug-in reports for each
// record: the mean of each value, its lowest and highest, and the first
// and last reading of the minute (time and values), so that a site's
// totals and a meter's energy read without the raw rows. Merged in the
// batch's transaction (the meters' rows are locked by then), whatever
// order the records come in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ingest/ledger.h"
#include "ingest/pg.h"

namespace kovrin::ingest {

// A record's values in the order of report_value_rows(); empty when the
// plug-in refuses the record.
using RecordScale = std::function<std::vector<double>(const std::vector<unsigned char>&)>;

struct ScaledRecord {
    MeterKey meter;
    int64_t stored_ms = 0;
    std::vector<double> values;
};

void update_minutes(Pg& db, const std::vector<ScaledRecord>& records);
// The temporary table update_minutes stages its rows in, to be made once
// per connection.
const char* minute_stage_sql();

struct Reading {
    int64_t ms = 0;
    std::vector<double> values;
};

// The first and last reading of each minute of the meter, oldest first.
std::vector<Reading> minute_readings(Pg& db, const MeterKey& meter);
// The meters of a gateway (all of them, or `device`).
std::vector<int> gateway_meters(Pg& db, const std::string& gateway, int device);

}  // namespace kovrin::ingest
