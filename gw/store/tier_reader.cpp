/*
 * Reads a meter's packed tier rows back and finds where they begin. Both functions rely on tier_id
 * giving a meter one run of ids, in which an id less the meter's id at 0 is the period's start in
 * seconds.
 */
#include "gw/store/tier_reader.h"

#include <algorithm>

namespace kovrin::gw {

void read_tier(const Connection& db, const Layout& layout, Tier tier, int device_id,
               int64_t since_s, int64_t until_s, const std::function<void(const TierPoint&)>& fn) {
    if (!layout.tiers || until_s <= since_s) return;
    Statement s(db, std::string("SELECT id, row FROM ") + tier_table(tier) +
                        " WHERE id >= ? AND id < ? ORDER BY id");
    const int64_t base = tier_id(device_id, 0);
    s.bind(1, tier_id(device_id, since_s)).bind(2, tier_id(device_id, until_s));
    while (s.step()) {
        const int64_t start_s = s.int64(0) - base;
        // The base must be the one the row was packed with, its own period's first id.
        auto row = decode_tier_row(s.blob(1), first_id_at(start_s));
        if (!row) continue;
        fn(TierPoint{start_s, std::move(*row)});
    }
}

std::optional<int64_t> oldest_tier_start(const Connection& db, const Layout& layout, Tier tier,
                                         int device_id) {
    if (!layout.tiers) return std::nullopt;
    Statement s(
        db, std::string("SELECT MIN(id) FROM ") + tier_table(tier) + " WHERE id >= ? AND id < ?");
    s.bind(1, tier_id(device_id, 0)).bind(2, tier_id(device_id + 1, 0));
    // MIN over no rows still returns a row, holding null.
    if (!s.step() || s.null(0)) return std::nullopt;
    return s.int64(0) - tier_id(device_id, 0);
}

}  // namespace kovrin::gw
