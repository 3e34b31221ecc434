// The history's database as the store's parts share it: the connection,
// its layout, and what the writer knows of each meter's newest row.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "gw/store/schema.h"
#include "gw/store/statement.h"

namespace kovrin::gw {

struct StoreFile {
    struct Mark {
        int64_t seq = 0;
        int64_t row = 0;
    };

    // Opens (creating if needed) the database; throws HistoryError, of kind
    // ReadOnly when its file or folder cannot be written (unless read_only).
    // Read-only, an older file is read as it is; otherwise it is brought to
    // the current layout first. `vfs`: SQLite's default when null.
    StoreFile(const std::string& path, bool read_only, const char* vfs);
    // The marks the writer kept back are written.
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    // Every mark not yet written, with `batch`'s newer ones: `meters` is
    // then exact up to its newest row. Inside the caller's transaction.
    void write_marks(const std::map<int, Mark>& batch);
    // A meter's newest committed row, as any connection sees it.
    std::optional<Mark> mark_of(int device_id) const;
    std::string folder() const;

    const std::string path;
    std::unique_ptr<Connection> db;
    Layout layout;
    // The writer's own: each meter's newest committed row and the last id.
    std::map<int, Mark> marks;
    std::set<int> unwritten;  // meters whose mark in `meters` is behind
    bool stored = false;      // rows were stored through this connection
    int64_t last_id = 0;

private:
    void check_writable() const;
    void load_marks();
};

// The free room of the filesystem of `folder`, in bytes.
int64_t free_bytes_of(const std::string& folder);

}  // namespace kovrin::gw
