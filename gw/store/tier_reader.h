// Reading the rollup tiers back: a meter's rows of a tier over a time range,
// oldest first, in one statement over the meter's run of ids.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "gw/store/schema.h"
#include "gw/store/statement.h"
#include "gw/store/tier_row.h"

namespace kovrin::gw {

struct TierPoint {
    int64_t start_s = 0;
    TierRow row;
};

// The rows of periods that begin in [since_s, until_s); none on a history
// without tiers. Rows that do not decode are passed over.
void read_tier(const Connection& db, const Layout& layout, Tier tier, int device_id,
               int64_t since_s, int64_t until_s, const std::function<void(const TierPoint&)>& fn);

// The start of the meter's oldest row of the tier; none when it has none.
std::optional<int64_t> oldest_tier_start(const Connection& db, const Layout& layout, Tier tier,
                                         int device_id);

}  // namespace kovrin::gw
