// Reading the stored records back: a meter's newest, a time range, the rows
// after a sequence number or in a range of them; what the page, the commands and the uplinks read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "gw/core/record_source.h"
#include "gw/store/seq_range.h"
#include "gw/store/store_file.h"
#include "gw/store/stored_record.h"

namespace kovrin::gw {

class RecordReader : public RecordSource {
public:
    explicit RecordReader(const StoreFile& file) : file_(file) {}

    std::optional<StoredRecord> newest(int device_id) const;
    std::optional<KeptRecord> newest_record(int device_id) override;
    // The records of `query` in storage order.
    void select(const HistoryQuery& query,
                const std::function<void(const StoredRecord&)>& fn) const;
    // Meters with a stored row (or one once), by id.
    std::vector<int> meters() const;
    // When the oldest stored row of a meter was stored, Unix milliseconds.
    std::optional<int64_t> first_stored_ms(int device_id) const;
    // Up to `limit` rows of a meter after `seq`, oldest first.
    std::vector<StoredRecord> after(int device_id, int64_t seq, int limit) const;
    // The newest committed sequence number of a meter (0: none yet).
    int64_t newest_seq(int device_id) const;
    // The rows of a meter with `seq` in [from, to], oldest first, and what
    // the meter's history holds. Reads the ids of that range and the rows of
    // other meters among them, not the whole table.
    SeqHeld by_seq(int device_id, int64_t from, int64_t to,
                   const std::function<void(const StoredRecord&)>& fn) const;

private:
    int64_t first_row_after(int device_id, int64_t seq, const StoreFile::Mark& newest) const;

    const StoreFile& file_;
};

}  // namespace kovrin::gw
