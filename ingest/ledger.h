// Each meter's ledger: the seq held contiguously from the first one seen
// (`held`), the newest, and the ranges missing between them (gaps: open,
// or lost at the source). Updated in the batch's transaction from the
// records new to the store; the meters' rows are locked in key order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ingest/pg.h"

namespace kovrin::ingest {

struct MeterKey {
    std::string gateway;
    int device = 0;
    bool operator<(const MeterKey& o) const {
        return std::tie(gateway, device) < std::tie(o.gateway, o.device);
    }
};

// Where a meter's missing records are asked for.
struct MeterSource {
    std::string resend_topic;
    int broker = 0;
};

struct NewRecord {
    MeterKey meter;
    int64_t seq = 0;
    int64_t stored_ms = 0;
};

struct Gap {
    int64_t from = 0, to = 0;
    std::string seen_at;   // when it was first seen
    std::string asked_at;  // when last asked for; empty: never
    int asks = 0;
    bool lost = false;
    std::string answer;  // the gateway's last answer
};

// The ranges left of `gaps` once `seq` is there (a range holding it is
// split; one emptied goes).
void fill_seq(std::vector<Gap>& gaps, int64_t seq);
// Marks what is below `below` in [from, to] lost (the source pruned it).
void mark_lost(std::vector<Gap>& gaps, int64_t from, int64_t to, int64_t below,
               const std::string& answer);

// The temporary table update_ledger stages the meters in, to be made once
// per connection.
const char* meter_stage_sql();

// `fresh` in key order (meter, seq): the records the batch added.
void update_ledger(Pg& db, const std::vector<NewRecord>& fresh,
                   const std::map<MeterKey, MeterSource>& sources);

// Changes a known meter's gaps (its row locked) and what it holds with
// them; false when the meter is not known.
bool change_gaps(Pg& db, const MeterKey& meter,
                 const std::function<void(std::vector<Gap>&)>& change);

// A PostgreSQL array literal of `items` ('{"a","b"}').
std::string array_literal(const std::vector<std::string>& items);

}  // namespace kovrin::ingest
