// What a configuration's history takes on disk: bytes a day per tier for
// its meters and interval, and how many days of each fit in its bound
// (the figures per row are the benchmark's, BENCHMARKS.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gw/core/config/config.h"

namespace kovrin::gw {

struct TierBudget {
    const char* name;      // "records", "minutes", "quarters"
    int64_t keep_s;        // 0: for ever
    double bytes_a_day;    // for every configured meter
    double days_that_fit;  // in the bound, the tier alone
};

// The three tiers of `config` within `max_bytes`.
std::vector<TierBudget> history_budget(const GwConfig& config, int64_t max_bytes);
// The lines `check` prints under the history's.
std::vector<std::string> history_budget_lines(const GwConfig& config, int64_t max_bytes);

}  // namespace kovrin::gw
