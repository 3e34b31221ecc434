/*
 * Forwards SQLite's file calls to the default VFS and keeps a table of file sizes by path on the
 * way. x_open chooses which files are counted, x_write checks growth against the capacity before
 * it touches the disk, and x_truncate and x_delete give space back. The table, the limit and the
 * write counter sit in one State behind one mutex, shared by these callbacks and the SmallDiskVfs
 * methods. Call SmallDiskVfs::get() before opening a database under name(): its constructor sets
 * `base` and registers the functions.
 */
#include "support/small_disk_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {
// Hold `mutex` around any access. used() takes no lock itself, because x_write calls it with the
// mutex held and a std::mutex cannot be locked twice by one thread.
struct State {
    std::mutex mutex;
    std::map<std::string, int64_t> sizes;  // path -> bytes
    int64_t capacity = 0;
    // Counts the full length of successful writes to counted files, overwrites included, so it can
    // exceed used().
    int64_t written = 0;
    int64_t used() const {
        int64_t n = 0;
        for (const auto& [path, size] : sizes) n += size;
        return n;
    }
};
// Built at the first call, so it does not depend on the order in which static objects of different
// files are set up.
State& state() {
    static State s;
    return s;
}

sqlite3_vfs* base = nullptr;

// Head of the memory SQLite allocates per open file; the default VFS's own handle follows directly
// behind it. `io` must stay the first member, since SQLite's sqlite3_file* is cast to File*.
struct File {
    sqlite3_file io;
    std::string* path;  // null: not counted (temporary files)
    // With 8-byte pointers File takes 16 bytes, so the inner handle starts at byte 16; szOsFile in
    // the constructor reserves room for both.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
File* file_of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// SQLite frees the handle's memory but knows nothing of `path`, so it is deleted here. The size
// entry stays: a closed file still takes disk space.
int x_close(sqlite3_file* f) {
    File* me = file_of(f);
    const int rc = me->real()->pMethods ? me->real()->pMethods->xClose(me->real()) : SQLITE_OK;
    delete me->path;
    return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return file_of(f)->real()->pMethods->xRead(file_of(f)->real(), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    File* me = file_of(f);
    if (me->path) {
        State& s = state();
        // Held across the real write too, so that two connections cannot both pass the check and
        // together exceed the capacity.
        std::lock_guard<std::mutex> lock(s.mutex);
        int64_t& size = s.sizes[*me->path];
        // Growth is measured to the end of the write, gaps included: 4096 bytes at offset 8192 in
        // a 4096-byte file add 8192. An overwrite inside the file adds 0.
        const int64_t grown = off + n > size ? off + n - size : 0;
        // With capacity 10000 and 8192 bytes used, growth of 4096 is refused before the real file
        // changes. An overwrite still passes on an exactly full disk, but not once the capacity is
        // set below what is used.
        if (s.capacity > 0 && s.used() + grown > s.capacity) return SQLITE_FULL;
        const int rc = me->real()->pMethods->xWrite(me->real(), buf, n, off);
        if (rc == SQLITE_OK) {
            size += grown;
            s.written += n;
        }
        return rc;
    }
    return me->real()->pMethods->xWrite(me->real(), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* me = file_of(f);
    const int rc = me->real()->pMethods->xTruncate(me->real(), size);
    if (rc == SQLITE_OK && me->path) {
        std::lock_guard<std::mutex> lock(state().mutex);
        int64_t& now = state().sizes[*me->path];
        // Lowers the count but does not raise it, so a truncate to a larger size adds nothing.
        if (size < now) now = size;
    }
    return rc;
}
int x_sync(sqlite3_file* f, int flags) {
    return file_of(f)->real()->pMethods->xSync(file_of(f)->real(), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    return file_of(f)->real()->pMethods->xFileSize(file_of(f)->real(), size);
}
int x_lock(sqlite3_file* f, int l) {
    return file_of(f)->real()->pMethods->xLock(file_of(f)->real(), l);
}
int x_unlock(sqlite3_file* f, int l) {
    return file_of(f)->real()->pMethods->xUnlock(file_of(f)->real(), l);
}
int x_reserved(sqlite3_file* f, int* out) {
    return file_of(f)->real()->pMethods->xCheckReservedLock(file_of(f)->real(), out);
}
int x_control(sqlite3_file* f, int op, void* arg) {
    return file_of(f)->real()->pMethods->xFileControl(file_of(f)->real(), op, arg);
}
int x_sector(sqlite3_file* f) {
    return file_of(f)->real()->pMethods->xSectorSize(file_of(f)->real());
}
int x_device(sqlite3_file* f) {
    return file_of(f)->real()->pMethods->xDeviceCharacteristics(file_of(f)->real());
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
    return file_of(f)->real()->pMethods->xShmMap(file_of(f)->real(), region, size, extend, p);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return file_of(f)->real()->pMethods->xShmLock(file_of(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
    file_of(f)->real()->pMethods->xShmBarrier(file_of(f)->real());
}
int x_shm_unmap(sqlite3_file* f, int del) {
    return file_of(f)->real()->pMethods->xShmUnmap(file_of(f)->real(), del);
}

// No memory-mapped reads: every write goes through x_write.
const sqlite3_io_methods kMethods = {
    2,          x_close,       x_read,      x_write,   x_truncate, x_sync,   x_file_size,
    x_lock,     x_unlock,      x_reserved,  x_control, x_sector,   x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap, nullptr,   nullptr,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* me = file_of(f);
    // Stays null until the inner open succeeds: SQLite calls xClose on a handle whose pMethods is
    // set, even if xOpen failed.
    me->io.pMethods = nullptr;
    me->path = nullptr;
    std::memset(me->real(), 0, static_cast<size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, me->real(), flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    me->io.pMethods = &kMethods;
    // Other kinds of file keep a null `path` and bypass both the limit and the counters.
    if (name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL))) {
        me->path = new std::string(name);
        sqlite3_int64 size = 0;
        if (me->real()->pMethods->xFileSize(me->real(), &size) == SQLITE_OK) {
            std::lock_guard<std::mutex> lock(state().mutex);
            // An existing file counts with its present size from the start. A second connection to
            // the same path sets the same entry again instead of adding to it.
            state().sizes[name] = size;
        }
    }
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync) {
    const int rc = base->xDelete(base, name, sync);
    if (rc == SQLITE_OK) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().sizes.erase(name);
    }
    return rc;
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return base->xAccess(base, name, flags, out);
}
int x_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
    return base->xFullPathname(base, name, n, out);
}
int x_random(sqlite3_vfs*, int n, char* out) { return base->xRandomness(base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return base->xSleep(base, us); }
int x_time(sqlite3_vfs*, double* t) { return base->xCurrentTime(base, t); }
int x_last_error(sqlite3_vfs*, int n, char* out) { return base->xGetLastError(base, n, out); }
int x_time64(sqlite3_vfs*, sqlite3_int64* t) { return base->xCurrentTimeInt64(base, t); }

// SQLite keeps a pointer to the registered structure, so it needs static storage.
sqlite3_vfs vfs;
}  // namespace

SmallDiskVfs::SmallDiskVfs() {
    base = sqlite3_vfs_find(nullptr);
    // Version 2 adds xCurrentTimeInt64; the system-call hooks of version 3 are not offered.
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    vfs.zName = name();
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_path;
    vfs.xRandomness = x_random;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_time;
    vfs.xGetLastError = x_last_error;
    vfs.xCurrentTimeInt64 = x_time64;
    // The 0 leaves the default VFS in place, so a database uses this one only when it is opened by
    // name.
    sqlite3_vfs_register(&vfs, 0);
}

SmallDiskVfs& SmallDiskVfs::get() {
    static SmallDiskVfs once;
    return once;
}

void SmallDiskVfs::set_capacity(int64_t bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().capacity = bytes;
}

int64_t SmallDiskVfs::written() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().written;
}

int64_t SmallDiskVfs::used() const {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().used();
}

// Leaves `written` and the capacity as they are. A file still open gets a new entry, starting from
// 0, at its next write.
void SmallDiskVfs::forget_files() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().sizes.clear();
}

void SmallDiskVfs::reset_written() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().written = 0;
}
