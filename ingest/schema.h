// The central store's schema, owned here alone: its version, its
// migrations, and the raw records' partitions (one a day of stored time).
//
//   records   gateway, device, seq, stored_at, received_at, data: the raw
//             records, partitioned by the day of stored_at; a record's
//             stored_at never changes, so the key (gateway, device, seq,
//             stored_at) holds each record once.
//   rejected  what could not be decoded: topic, reason, payload.
//   gateways  per gateway: records, duplicates, rejected.
//   meters    per (gateway, device): the contiguous seq held from the
//             first, the newest seq and its stored time.
//   gaps      per meter the ranges missing above the contiguous seq: open
//             (asked for, when, how often) or lost at the source.
//   minutes   per meter and minute (minute_rows.h): records, the first and
//             last reading, mean, lowest and highest of every value.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "ingest/pg.h"

namespace kovrin::ingest {

constexpr int kSchemaVersion = 2;

// Brings the database to kSchemaVersion (under an advisory lock, so that
// ingest processes started together migrate once). Throws PgError, or
// std::runtime_error for a database of a newer version.
void migrate(Pg& db);
// The schema version of the database; 0 when it has none.
int schema_version(Pg& db);

// The day (days since 1970, UTC) of a time in milliseconds.
int64_t day_of(int64_t ms);

// The raw partitions that exist, by day.
class Partitions {
public:
    // Creates the partitions of `days` that are not known to exist, in a
    // transaction of its own.
    void ensure(Pg& db, const std::set<int64_t>& days);
    // Drops the partitions of days before `first_kept`; the number dropped.
    int drop_before(Pg& db, int64_t first_kept);
    // Forgets what it knew (another connection).
    void forget() { known_.clear(); }

private:
    void load(Pg& db);
    bool loaded_ = false;
    std::set<int64_t> known_;
};

}  // namespace kovrin::ingest
