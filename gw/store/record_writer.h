// Storing records: batches of one transaction each, every meter's sequence
// numbers, the report's values kept with some rows, room made on a full
// disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "gw/store/store_file.h"
#include "gw/store/store_room.h"
#include "gw/store/store_tiers.h"
#include "gw/store/stored_record.h"

namespace kovrin::gw {

class RecordWriter {
public:
    RecordWriter(StoreFile& file, StoreRoom& room) : file_(file), room_(room), tiers_(file) {}

    // Stores the records in one transaction. On a full disk the journal is
    // folded and the oldest delivered records (then the oldest) are removed
    // until the batch fits; throws HistoryError when it still does not.
    StoredBatch add(const std::vector<NewRecord>& records);
    // The time of the newest row on the time axis (its id), Unix ms; none
    // before a first row.
    std::optional<int64_t> newest_ms() const;

    // How far behind the records the marks in `meters` may be.
    static constexpr std::chrono::seconds kMarksEvery{10};
    // Sparse values (the default): the report's values are kept with a
    // meter's first row (that has them) of each such span of Unix time
    // only, so buckets of whole spans begin with them. Otherwise every row
    // keeps its values.
    static constexpr int64_t kValuesEveryMs = 180 * 1000;
    void keep_values_sparsely(bool on) { sparse_values_ = on; }
    // The rollups made as rows are stored (store_tiers.h).
    StoreTiers& tiers() { return tiers_; }
    // How long a batch may spend on rows stored before the tiers followed.
    static constexpr std::chrono::milliseconds kCatchUpStep{40};

private:
    void insert(const std::vector<NewRecord>& records, StoredBatch& out);
    bool keeps_values(int device_id, int64_t ms, bool none);

    StoreFile& file_;
    StoreRoom& room_;
    StoreTiers tiers_;
    std::chrono::steady_clock::time_point next_marks_{};
    // Per meter: the newest span (Unix ms / kValuesEveryMs) with a row that
    // keeps its values, committed and in the open transaction.
    std::map<int, int64_t> valued_span_;
    std::map<int, int64_t> batch_spans_;
    bool sparse_values_ = true;
};

}  // namespace kovrin::gw
