/*
 * Keeps the history database within its size bound and the free room of its filesystem. bound_size
 * turns both into SQLite's page limit; keep_within_bound deletes ahead of the size bound,
 * make_room frees space in growing steps, and prune deletes by age. These three write the lagging
 * marks in the same transaction as their deletions, and clear the unwritten set only after the
 * commit, so a rollback loses no pending mark.
 */
#include "gw/store/store_room.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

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

// A positive max_mb is used as given. Otherwise the bound is a quarter of the filesystem's total
// size, at most 256 MiB: 512 MiB gives 128 MiB, 8 GiB gives 256 MiB. If the size cannot be read,
// 256 MiB stands.
int64_t history_max_bytes(const std::string& path, int max_mb) {
    constexpr int64_t kMiB = 1024 * 1024;
    if (max_mb > 0) return max_mb * kMiB;
    const auto slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct statvfs fs {};
    int64_t bound = 256 * kMiB;
    if (statvfs(folder.c_str(), &fs) == 0 && fs.f_blocks > 0)
        bound = std::min(bound,
                         static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize) / 4);
    return bound;
}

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
    // 512 is SQLite's smallest page size; the floor also keeps the divisions below from dividing
    // by zero.
    const int64_t page = std::max<int64_t>(size.int64(0), 512);
    // The reserve is taken back once the journal's room is free beside it.
    if (free_space_() >= 3 * kJournalRoom) reserve_.take(kJournalRoom);
    // Measured again, since taking the reserve may have used some of the room.
    const int64_t free = free_space_();
    // Only room beyond the journal's share may become new pages: 10 MiB beyond it at 1024-byte
    // pages allows 10240 more. With none to spare, the limit is the present page count.
    const int64_t more = free > kJournalRoom ? (free - kJournalRoom) / page : 0;
    int64_t limit = std::min<int64_t>(pages.int64(0) + more, INT32_MAX);
    if (max_bytes_ > 0) limit = std::min(limit, max_bytes_ / page);
    Statement bound(db, "PRAGMA max_page_count = " + std::to_string(std::max<int64_t>(limit, 1)));
    bound.run();
}

void StoreRoom::fold_journal() {
    // A full disk is let through like a busy reader: make_room folds before it deletes, and
    // throwing here would keep it from freeing anything.
    const int rc = sqlite3_wal_checkpoint_v2(file_.db->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    // Busy: a reader still needs the journal; it is folded later.
    if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_FULL)
        file_.db->fail("checkpoint", rc);
}

// The first time only the journal is folded (it may be what filled the
// disk); then ever more of the oldest records go, delivered ones first.
void StoreRoom::make_room(int attempt, size_t batch, StoredBatch& out) {
    // The reserve is released before folding, as the fold itself may need room to write.
    if (free_space_() < kJournalRoom) reserve_.give_back();
    fold_journal();
    bound_size();
    if (attempt == 0) return;
    const Connection& db = *file_.db;
    // Each attempt takes four times as many: a batch of 10 counts as 64, giving 256 at attempt 1
    // and 1024 at attempt 2.
    const int64_t count = static_cast<int64_t>(std::max<size_t>(batch, 64)) << (2 * attempt);
    {
        // The block closes the transaction before the second fold, since SQLite cannot checkpoint
        // while this connection is writing.
        Transaction txn(db);
        file_.write_marks({});
        int64_t gone = remove_delivered(count);
        if (gone == 0) {
            Statement oldest(db,
                             "DELETE FROM records WHERE id IN (SELECT id FROM records "
                             "ORDER BY id LIMIT ?)");
            oldest.bind(1, count).run();
            gone = sqlite3_changes(db.get());
            out.pruned_undelivered += gone;
        }
        // Drops scaled values older than the first remaining record. With no records left the
        // bound is 0, so rows numbered from 0 up stay.
        db.exec("DELETE FROM scaled_values WHERE id < (SELECT COALESCE(MIN(id), 0) FROM records)");
        txn.commit();
        file_.unwritten.clear();
        out.pruned += gone;
    }
    fold_journal();
    bound_size();
}

int64_t StoreRoom::remove_delivered(int64_t count) {
    // A row counts as delivered up to the lowest seq among its meter's deliveries: with entries at
    // 90 and 70, rows through 70 may go. A meter without entries has nothing waiting, so its rows
    // qualify too. Runs inside the caller's transaction.
    Statement delivered(
        *file_.db,
        "DELETE FROM records WHERE id IN (SELECT r.id FROM records r LEFT JOIN (SELECT "
        "device_id, MIN(seq) AS seq FROM deliveries GROUP BY device_id) d ON d.device_id = "
        "r.device_id WHERE d.seq IS NULL OR r.seq <= d.seq ORDER BY r.id LIMIT ?)");
    delivered.bind(1, count).run();
    return sqlite3_changes(file_.db->get());
}

// The rows of every meter's oldest 64 periods of the oldest meter's start.
int64_t StoreRoom::remove_oldest(Tier tier) {
    if (!file_.layout.tiers) return 0;
    const Connection& db = *file_.db;
    const std::string table = tier_table(tier);
    Statement first(db, "SELECT MIN(id) FROM " + table + " WHERE id >= ? AND id < ?");
    int64_t oldest = INT64_MAX;
    for (const auto& [device, mark] : file_.marks) {
        first.bind(1, tier_id(device, 0)).bind(2, tier_id(device + 1, 0));
        // Subtracting the meter's first id leaves the period's start in seconds, which compares
        // across meters.
        if (first.step() && !first.null(0))
            oldest = std::min(oldest, first.int64(0) - tier_id(device, 0));
        // SQLite refuses new bindings on a statement that is still on a row.
        first.reset();
    }
    if (oldest == INT64_MAX) return 0;
    // One cut serves all meters: with a 60 s span and an oldest start of 6000, rows starting
    // before 9840 go.
    const int64_t cut = oldest + 64 * tier_span_s(tier);
    Statement del(db, "DELETE FROM " + table + " WHERE id >= ? AND id < ?");
    int64_t gone = 0;
    for (const auto& [device, mark] : file_.marks) {
        del.bind(1, tier_id(device, 0)).bind(2, tier_id(device, cut)).run();
        gone += sqlite3_changes(db.get());
    }
    return gone;
}

// Deleted rows leave free pages inside the file, so the page count alone would not show what
// pruning gained.
int64_t StoreRoom::used_pages() const {
    Statement pages(*file_.db, "PRAGMA page_count");
    Statement free(*file_.db, "PRAGMA freelist_count");
    if (!pages.step() || !free.step()) return 0;
    return pages.int64(0) - free.int64(0);
}

void StoreRoom::set_max_bytes(int64_t bytes) {
    max_bytes_ = std::max<int64_t>(bytes, 0);
    bound_size();
}

// Room is made a fiftieth of the bound ahead of it, in a few steps of one
// transaction each.
void StoreRoom::keep_within_bound() {
    if (max_bytes_ <= 0) return;
    Statement size(*file_.db, "PRAGMA page_size");
    if (!size.step()) return;
    const int64_t page = std::max<int64_t>(size.int64(0), 512);
    const int64_t max_pages = max_bytes_ / page;
    // At 256 MiB and 1024-byte pages, max_pages is 262144 and headroom 5242: deleting starts at
    // 256902 used pages and aims for 251660. The gap between the two keeps it from running again
    // at once.
    const int64_t headroom = std::max<int64_t>(16, max_pages / 50);
    int64_t used = used_pages();
    if (used + headroom < max_pages) return;
    const int64_t target = max_pages - 2 * headroom;
    for (int step = 0; step < 8 && used > target; ++step) {
        Transaction txn(*file_.db);
        file_.write_marks({});
        // Records take at least 100 B: enough of them for the pages to free.
        int64_t gone = remove_delivered((used - target) * page / 100 + 64);
        // Tier rows go only when no delivered record was left, finest first. Undelivered records
        // are not deleted here, unlike in make_room.
        if (gone == 0) gone = remove_oldest(Tier::Minute);
        if (gone == 0) gone = remove_oldest(Tier::Quarter);
        file_.db->exec(
            "DELETE FROM scaled_values WHERE id < (SELECT COALESCE(MIN(id), 0) FROM records)");
        txn.commit();
        file_.unwritten.clear();
        // Nothing was left to remove, so further steps would not help.
        if (gone == 0) return;
        used = used_pages();
    }
}

int64_t StoreRoom::prune(Clock::time_point cutoff, int64_t below) {
    const Connection& db = *file_.db;
    // The lower id wins: rows from `below` on stay, however old they are.
    const int64_t cut = std::min(first_id_at(unix_seconds(cutoff)), below);
    Transaction txn(db);
    // Marks stay exact where rows go.
    file_.write_marks({});
    Statement del(db, "DELETE FROM records WHERE id < ?");
    del.bind(1, cut).run();
    // Read before the next DELETE replaces the count, so scaled values are not included.
    const int64_t gone = sqlite3_changes(db.get());
    Statement scaled(db, "DELETE FROM scaled_values WHERE id < ?");
    scaled.bind(1, cut).run();
    txn.commit();
    file_.unwritten.clear();
    return gone;
}

int64_t StoreRoom::undelivered_before(Clock::time_point cutoff) const {
    if (!file_.layout.current) return 0;
    // The inner join leaves out meters without deliveries, matching remove_delivered: only rows
    // past a meter's lowest delivered seq count.
    Statement s(*file_.db,
                "SELECT COUNT(*) FROM records r JOIN (SELECT device_id, MIN(seq) AS seq FROM "
                "deliveries GROUP BY device_id) d ON d.device_id = r.device_id "
                "WHERE r.id < ? AND r.seq > d.seq");
    s.bind(1, first_id_at(unix_seconds(cutoff)));
    return s.step() ? s.int64(0) : 0;
}

}  // namespace kovrin::gw
