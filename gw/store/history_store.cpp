/*
 * Joins the parts of the store over one shared file. Reading and the marks work on every open,
 * while the room and the writer exist only on a writable one; the private accessors turn their
 * absence into a HistoryError of kind ReadOnly. Pruning records first settles the tiers in a
 * transaction of its own, then passes on how far they are rolled up as a bound.
 */
#include "gw/store/history_store.h"

namespace kovrin::gw {

HistoryStore::HistoryStore(const std::string& path, bool read_only, const char* vfs)
    : file_(path, read_only, vfs), reader_(file_), uplinks_(file_, reader_), alarms_(file_) {
    if (read_only) return;
    room_ = std::make_unique<StoreRoom>(file_);
    // The writer borrows the room, so the room is built first; as members they are destroyed in
    // the reverse order.
    writer_ = std::make_unique<RecordWriter>(file_, *room_);
}

RecordWriter& HistoryStore::writer() {
    if (!writer_)
        throw HistoryError("history " + file_.path + " is open read-only", HistoryError::ReadOnly);
    return *writer_;
}

StoreRoom& HistoryStore::room() {
    if (!room_)
        throw HistoryError("history " + file_.path + " is open read-only", HistoryError::ReadOnly);
    return *room_;
}

void HistoryStore::add(int device_id, const unsigned char* data, unsigned length,
                       std::chrono::system_clock::time_point at) {
    NewRecord r;
    r.device_id = device_id;
    r.bytes.assign(data, data + length);
    r.at = at;
    add(std::vector<NewRecord>{std::move(r)});
}

// The periods that ended before the cutoff are closed first: a meter gone
// silent does not hold its last minute's records back.
int64_t HistoryStore::prune(std::chrono::system_clock::time_point cutoff) {
    StoreTiers& tiers = writer().tiers();
    // The cast drops the fraction: a cutoff at 12.9 s settles up to second 12, not past the
    // cutoff.
    const int64_t cut_s =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    tiers.begin();
    try {
        Transaction txn(connection());
        tiers.settle(first_id_at(cut_s));
        txn.commit();
    } catch (...) {
        // Leaving the try block has already destroyed `txn`, so the tiers hear of the failure
        // after the transaction has ended.
        tiers.rolled_back();
        throw;
    }
    return room().prune(cutoff, tiers.rolled_below());
}

void HistoryStore::prune(Tier tier, std::chrono::system_clock::time_point cutoff) {
    const int64_t cut_s =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    Transaction txn(connection());
    writer().tiers().prune(tier, cut_s);
    txn.commit();
}

void HistoryStore::each(int device_id, const std::function<void(const StoredRecord&)>& fn) const {
    HistoryQuery q;
    q.device_id = device_id;
    select(q, fn);
}

std::unique_ptr<DeliveryLog> open_delivery_log(const std::string& path) {
    return std::make_unique<HistoryStore>(path);
}

}  // namespace kovrin::gw
