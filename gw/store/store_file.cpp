#include "gw/store/store_file.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "gw/store/room_reserve.h"

namespace kovrin::gw {

namespace {
// Pragmas of every writing connection. A new file gets 1 KiB pages: each
// commit rewrites the right edge of the table, and smaller pages make that
// cheaper (files made before keep theirs). The journal is folded back every
// 256 pages and cut to 256 KiB when it starts over: within the room held for
// it (kJournalRoom), and each fold's fixed cost (the file's first page, the
// table's inner pages, `meters`) is shared by some 500 rows, not 130.
const char* const kWriterPragmas[] = {
    "PRAGMA page_size=1024",
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    // Inserts touch only the right edge of the table.
    "PRAGMA cache_size=-256",
    "PRAGMA wal_autocheckpoint=256",
    // Pruning frees whole pages of old records: they are not overwritten
    // with zeros (a second write of every pruned page on the flash).
    "PRAGMA secure_delete=FAST",
    "PRAGMA journal_size_limit=262144",
};

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}
}  // namespace

int64_t free_bytes_of(const std::string& folder) {
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return INT64_MAX;
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

StoreFile::StoreFile(const std::string& path, bool read_only, const char* vfs) : path(path) {
    if (!read_only) {
        check_writable();
        // On a full disk the journal and its index open in the reserve's room.
        if (free_bytes_of(folder()) < kJournalRoom) RoomReserve(path + "-room").give_back();
    }
    db = std::make_unique<Connection>(path, read_only, vfs);
    if (read_only) {
        layout = read_layout(*db);
        return;
    }
    if (db->read_only())
        throw HistoryError("history " + path + " is read-only", HistoryError::ReadOnly);
    try {
        for (const char* sql : kWriterPragmas) db->exec(sql);
        layout = make_current(*db);
    } catch (const HistoryError& e) {
        if (e.kind() != HistoryError::Full) throw;
        std::string why = e.what();
        if (const std::string own = "history " + path + ": "; why.rfind(own, 0) == 0)
            why.erase(0, own.size());
        throw HistoryError("history " + path +
                               ": its filesystem is full, with no room for its journal (" + why +
                               ")",
                           HistoryError::Full);
    }
    load_marks();
}

StoreFile::~StoreFile() {
    // Only the store that stored rows knows their marks are the newest.
    if (!stored || unwritten.empty()) return;
    try {
        Transaction txn(*db);
        write_marks(marks);
        txn.commit();
    } catch (const HistoryError&) {
        // Found again from the records at the next open.
    }
}

std::string StoreFile::folder() const { return folder_of(path); }

void StoreFile::load_marks() {
    Statement meters(*db, "SELECT device_id, seq, row FROM meters");
    while (meters.step())
        marks[static_cast<int>(meters.int64(0))] = {meters.int64(1), meters.int64(2)};
    // Rows stored after the marks were last written.
    Statement later(*db,
                    "SELECT device_id, MAX(seq), MAX(id) FROM records WHERE id > (SELECT "
                    "COALESCE(MAX(row), 0) FROM meters) GROUP BY device_id");
    while (later.step()) {
        const int device = static_cast<int>(later.int64(0));
        marks[device] = {later.int64(1), later.int64(2)};
        unwritten.insert(device);
    }
    Statement last(*db, "SELECT COALESCE(MAX(id), 0) FROM records");
    if (last.step()) last_id = last.int64(0);
}

void StoreFile::write_marks(const std::map<int, Mark>& batch) {
    Statement meter(*db, "INSERT OR REPLACE INTO meters(device_id, seq, row) VALUES(?, ?, ?)");
    auto put = [&](int device, const Mark& m) {
        meter.bind(1, device).bind(2, m.seq).bind(3, m.row);
        meter.run();
    };
    for (int device : unwritten)
        if (!batch.count(device)) put(device, marks[device]);
    for (const auto& [device, m] : batch) put(device, m);
}

std::optional<StoreFile::Mark> StoreFile::mark_of(int device_id) const {
    if (!layout.current) {
        // Older files: the newest of the meter's rows.
        Statement s(*db, "SELECT COALESCE(MAX(" + std::string(layout.seq_column ? "seq" : "0") +
                             "), 0), MAX(id) FROM records WHERE device_id = ?");
        s.bind(1, device_id);
        if (!s.step() || s.null(1)) return std::nullopt;
        return Mark{s.int64(0), s.int64(1)};
    }
    const auto m = newest_mark(*db, device_id);
    if (!m) return std::nullopt;
    return Mark{m->seq, m->row};
}

// The database, its journal and their folder must all be writable: SQLite
// would open a write-protected file read-only and fail only at the first
// record, and a journal left behind cannot be folded where nothing can be
// written.
void StoreFile::check_writable() const {
    for (const char* ext : {"", "-wal", "-shm"}) {
        const std::string file = path + ext;
        if (access(file.c_str(), F_OK) == 0 && access(file.c_str(), W_OK) != 0)
            throw HistoryError("history " + path + ": " + file + " cannot be written (" +
                                   std::strerror(errno) + ")",
                               HistoryError::ReadOnly);
    }
    const std::string dir = folder();
    if (access(dir.c_str(), W_OK) != 0)
        throw HistoryError("history " + path + ": its folder " + dir + " cannot be written (" +
                               std::strerror(errno) + ")",
                           errno == ENOENT ? HistoryError::Other : HistoryError::ReadOnly);
}

}  // namespace kovrin::gw
