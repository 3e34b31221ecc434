// The rollup tiers as records are stored: per meter a row a minute and a
// row a quarter hour (tier_row.h) of the report's values that came with
// its records. A quarter hour's rows, its minutes' and its own, are written
// together in the transaction of the first record after it (a quarter no
// record closes is closed once the time axis passes its end): a minute row
// costs a meter's page of the table once a quarter hour, not every minute.
// `rollups` keeps per meter the time up to which its records are rolled
// up; rows after it (the quarter a SIGKILL or a stop left open, or
// every row of a file made before the tiers) are rolled up from the stored
// records again, a bounded step at a time, before the meter is followed
// live: their stored values, else what `values` makes of the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "gw/store/energy.h"
#include "gw/store/store_file.h"
#include "gw/store/tier_row.h"

namespace kovrin::gw {

class StoreTiers {
public:
    explicit StoreTiers(StoreFile& file);

    // The report's values of a record stored without them (none: such
    // records are rolled up only with the values they came with).
    void set_record_values(RecordValues values) { values_ = std::move(values); }

    // Inside the writer's transaction, for its rows in id order.
    void begin() { saved_ = meters_; }
    void add(int64_t id, int device_id, const std::vector<double>& numbers);
    // Closes the periods that ended before `axis_id`: no row is stored
    // before it any more (a later one there is not rolled up).
    void settle(int64_t axis_id);
    // The transaction did not commit: what it added is forgotten.
    void rolled_back() { meters_ = saved_; }

    // Rolls up stored rows not yet followed, for about `budget`, in a
    // transaction of its own. True while some are left.
    bool catch_up(std::chrono::milliseconds budget);
    bool behind() const { return scanning_; }
    // Record ids below this are rolled up (or belong to no tier).
    int64_t rolled_below() const;
    // Removes the tier rows of periods that began before the cut (Unix s).
    void prune(Tier tier, int64_t cut_s);

private:
    struct Meter {
        bool live = true;                       // followed as rows are stored
        int64_t done_ms = 0;                    // rows stored before are rolled up
        int64_t minute_s = -1, quarter_s = -1;  // the open periods
        TierAccumulator minute, quarter;
        // The quarter's closed minutes, written with it: start, packed row.
        std::vector<std::pair<int64_t, std::vector<unsigned char>>> minutes;
    };
    void take(Meter& m, int device_id, int64_t id, const std::vector<double>& numbers);
    void advance(Meter& m, int device_id, int64_t axis_ms);
    void close_minute(Meter& m, int device_id);
    void close_quarter(Meter& m, int device_id);
    void mark_done(Meter& m, int device_id, int64_t done_ms);
    void write(Tier tier, int device_id, int64_t start_s, const std::vector<unsigned char>& bytes);
    void load();
    bool scan_step(std::chrono::steady_clock::time_point until);

    StoreFile& file_;
    RecordValues values_;
    std::map<int, Meter> meters_, saved_;
    bool scanning_ = false;
    int64_t scan_after_ = 0;  // the last id the scan has seen
};

}  // namespace kovrin::gw
