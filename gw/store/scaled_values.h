// The page's view of the history: the first row of a meter in each time
// bucket with its values in engineering units, as stored with the record or
// as scaled earlier and kept ("scaled_values"). Kept values are forgotten
// when the plug-in scales a probe record differently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gw/store/demand.h"
#include "gw/store/energy.h"
#include "gw/store/schema.h"
#include "gw/store/statement.h"
#include "gw/store/tier_reader.h"

namespace kovrin::gw {

struct HistoryPoint {
    int64_t id = 0;
    int64_t t = 0;                    // seconds since 1970
    std::vector<float> numbers;       // empty: still to scale
    std::vector<unsigned char> data;  // the record, when still to scale
};

class ScaledValues {
public:
    // Opens the history, read-write when it can (an older file is then
    // brought to the current layout), else read-only. Throws HistoryError.
    explicit ScaledValues(const std::string& path);

    // Forgets the kept values unless they were made by the scaling whose
    // probe gave `signature`.
    void check_scaling(const std::string& signature);
    // The first row of each bucket of `step_s` seconds (aligned to whole
    // steps) in [since_s, until_s), at most `max` of them, in one snapshot.
    std::vector<HistoryPoint> pick(int device_id, int64_t since_s, int64_t until_s, int64_t step_s,
                                   int64_t max) const;
    // The same from a tier's rows (each row's average, a counter's last
    // reading), read in one statement: the first row of each bucket from
    // `since_s` to the tier's newest row. `covered_until` is set to where
    // the tier's rows end (since_s when it has none there).
    std::vector<HistoryPoint> pick_tier(Tier tier, int device_id, int64_t since_s, int64_t until_s,
                                        int64_t step_s, int64_t max, int64_t& covered_until) const;
    // The growth of the energy counters per period (energy.h).
    std::vector<PeriodEnergy> energy(const EnergyQuery& query, const RecordValues& values) const {
        return read_energy(*db_, layout_, query, values);
    }
    DemandSeries demand(const DemandQuery& query, const RecordValues& values) const {
        return read_demand(*db_, layout_, query, values);
    }
    // Keeps the values of rows scaled now (when the file can be written).
    void keep(const std::vector<const HistoryPoint*>& scaled);

private:
    bool writable_ = false;  // set while db_ is opened
    std::unique_ptr<Connection> db_;
    Layout layout_;
};

}  // namespace kovrin::gw
