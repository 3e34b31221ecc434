// The history's schema, the one place it is written down, and its
// migrations. Files made before the current layout are read as they are
// and converted at the first write (see docs/runner.md, "History").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gw/store/statement.h"

namespace kovrin::gw {

// Rows of the current layout are numbered in storage order, at least
// kIdsPerMs times their storage time in milliseconds: a time bound is an
// id bound, with no index of its own.
constexpr int64_t kIdsPerMs = 8;
// The first id a row stored at or after `unix_s` can have.
int64_t first_id_at(int64_t unix_s);
// 3: the marks in `meters` may lag the records (see newest_mark); the
// tables are those of 2, whose exact marks read the same way.
// 4: the rollup tiers beside them (`minutes`, `quarters`, `rollups`).
// 5: the `alarms` raised and not cleared, beside the tables of 4.
constexpr int kSchemaVersion = 5;

// Rows of the tier tables are numbered per meter, then by the start of
// their period in seconds: a meter's rows are one run of ids, in time order.
constexpr int64_t kTierIdsPerMeter = int64_t(1) << 36;
int64_t tier_id(int device_id, int64_t start_s);
// The tier tables, finest first.
enum class Tier { Minute, Quarter };
const char* tier_table(Tier tier);
int64_t tier_span_s(Tier tier);

struct Layout {
    bool current = false;      // kSchemaVersion; otherwise one of the older ones:
    bool unix_column = false;  // stored_unix
    bool seq_column = false;   // seq, stored_ms, deliveries, announced
    bool tiers = false;        // minutes, quarters, rollups
};

// The layout of an open database; throws HistoryError (Corrupt) when it
// holds no records table, or (Other) one written by a newer kovrin.
Layout read_layout(const Connection& db);
// Creates the schema in an empty database or brings an older one to the
// current layout, in one transaction.
Layout make_current(const Connection& db);

// A meter's newest sequence number and row of the current layout. The
// writer keeps `meters` a few seconds behind (every mark written at once):
// rows after the newest mark there are found from the table's end.
struct MeterMark {
    int64_t seq = 0;
    int64_t row = 0;
};
std::optional<MeterMark> newest_mark(const Connection& db, int device_id);

// "SELECT id, device_id, seq, stored_ms, data, numbers" over every record of
// `layout` (an older one: seq 0 where it has none, numbers NULL).
std::string record_rows_sql(const Layout& layout);

}  // namespace kovrin::gw
