#include "gw/store/store_room.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>

namespace kovrin::gw {

namespace {
using Clock = std::chrono::system_clock;

// In 64 bits: to_time_t wraps past 2038 where time_t has 32.
int64_t unix_seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

StoreRoom::StoreRoom(StoreFile& file) : file_(file), reserve_(file.path + "-room") {
    const std::string folder = file_.folder();
    free_space_ = [folder] { return free_bytes_of(folder); };
    bound_size();
}

void StoreRoom::set_free_space(std::function<int64_t()> probe) {
    free_space_ = std::move(probe);
    bound_size();
}

// When the journal's room is used up, new pages come only from what
// pruning freed.
void StoreRoom::bound_size() {
    const Connection& db = *file_.db;
    Statement pages(db, "PRAGMA page_count");
    Statement size(db, "PRAGMA page_size");
    if (!pages.step() || !size.step()) return;
    const int64_t page = std::max<int64_t>(size.int64(0), 512);
    // The reserve is taken back once the journal's room is free beside it.
    if (free_space_() >= 3 * kJournalRoom) reserve_.take(kJournalRoom);
    const int64_t free = free_space_();
    const int64_t more = free > kJournalRoom ? (free - kJournalRoom) / page : 0;
    const int64_t limit = std::min<int64_t>(pages.int64(0) + more, INT32_MAX);
    Statement bound(db, "PRAGMA max_page_count = " + std::to_string(std::max<int64_t>(limit, 1)));
    bound.run();
}

void StoreRoom::fold_journal() {
    const int rc = sqlite3_wal_checkpoint_v2(file_.db->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    // Busy: a reader still needs the journal; it is folded later.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_FULL)
        file_.db->fail("checkpoint", rc);
}

// The first time only the journal is folded (it may be what filled the
// disk); then ever more of the oldest records go, delivered ones first.
void StoreRoom::make_room(int attempt, size_t batch, StoredBatch& out) {
    if (free_space_() < kJournalRoom) reserve_.give_back();
    fold_journal();
    bound_size();
    if (attempt == 0) return;
    const Connection& db = *file_.db;
    const int64_t count = static_cast<int64_t>(std::max<size_t>(batch, 64)) << (2 * attempt);
    {
        Transaction txn(db);
        file_.write_marks({});
        Statement delivered(
            db,
            "DELETE FROM records WHERE id IN (SELECT r.id FROM records r LEFT JOIN (SELECT "
            "device_id, MIN(seq) AS seq FROM deliveries GROUP BY device_id) d ON d.device_id = "
            "r.device_id WHERE d.seq IS NULL OR r.seq <= d.seq ORDER BY r.id LIMIT ?)");
        delivered.bind(1, count).run();
        int64_t gone = sqlite3_changes(db.get());
        if (gone == 0) {
            Statement oldest(db,
                             "DELETE FROM records WHERE id IN (SELECT id FROM records "
                             "ORDER BY id LIMIT ?)");
            oldest.bind(1, count).run();
            gone = sqlite3_changes(db.get());
            out.pruned_undelivered += gone;
        }
        db.exec("DELETE FROM scaled_values WHERE id < (SELECT COALESCE(MIN(id), 0) FROM records)");
        txn.commit();
        file_.unwritten.clear();
        out.pruned += gone;
    }
    fold_journal();
    bound_size();
}

int64_t StoreRoom::prune(Clock::time_point cutoff) {
    const Connection& db = *file_.db;
    const int64_t cut = first_id_at(unix_seconds(cutoff));
    Transaction txn(db);
    // Marks stay exact where rows go.
    file_.write_marks({});
    Statement del(db, "DELETE FROM records WHERE id < ?");
    del.bind(1, cut).run();
    const int64_t gone = sqlite3_changes(db.get());
    Statement scaled(db, "DELETE FROM scaled_values WHERE id < ?");
    scaled.bind(1, cut).run();
    txn.commit();
    file_.unwritten.clear();
    return gone;
}

int64_t StoreRoom::undelivered_before(Clock::time_point cutoff) const {
    if (!file_.layout.current) return 0;
    Statement s(*file_.db,
                "SELECT COUNT(*) FROM records r JOIN (SELECT device_id, MIN(seq) AS seq FROM "
                "deliveries GROUP BY device_id) d ON d.device_id = r.device_id "
                "WHERE r.id < ? AND r.seq > d.seq");
    s.bind(1, first_id_at(unix_seconds(cutoff)));
    return s.step() ? s.int64(0) : 0;
}

}  // namespace kovrin::gw
