// An SQLite VFS over the default one that counts the bytes written through
// it and can stand in for a small filesystem: the files it holds together
// (database and journal; the shared-memory index aside) may take at most
// `capacity` bytes, and a write beyond fails as on a full disk (SQLITE_FULL).
#pragma once

#include <cstdint>

class SmallDiskVfs {
public:
    // Registered with SQLite at the first call.
    static SmallDiskVfs& get();
    static const char* name() { return "kovrin-small-disk"; }

    void set_capacity(int64_t bytes);  // 0: no limit
    int64_t written() const;           // bytes written since the last reset
    int64_t used() const;              // bytes its files hold now
    void reset_written();
    // Forgets the files it counted (removed behind its back).
    void forget_files();

private:
    SmallDiskVfs();
};
