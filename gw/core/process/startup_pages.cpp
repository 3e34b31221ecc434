#include "gw/core/process/startup_pages.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kovrin::gw {

namespace {
struct Mapping {
    unsigned long from = 0, to = 0;
    bool file_only = false;  // read-only, private, of a file
    size_t rss_kib = 0, anon_kib = 0;
};

// The mappings of /proc/self/smaps with their resident and copied pages.
std::vector<Mapping> mappings() {
    std::vector<Mapping> out;
    std::FILE* f = std::fopen("/proc/self/smaps", "re");
    if (!f) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long from = 0, to = 0, inode = 0;
        char perms[8] = "", path[8] = "";
        // A mapping's line; those of its figures hold fewer fields.
        if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %7s", &from, &to, perms, &inode, path) >=
            4) {
            Mapping m;
            m.from = from;
            m.to = to;
            m.file_only = inode != 0 && path[0] == '/' && perms[0] == 'r' && perms[1] == '-' &&
                          perms[3] == 'p';
            out.push_back(m);
            continue;
        }
        size_t kib = 0;
        if (out.empty()) continue;
        if (std::sscanf(line, "Rss: %zu kB", &kib) == 1) out.back().rss_kib = kib;
        if (std::sscanf(line, "Anonymous: %zu kB", &kib) == 1) out.back().anon_kib = kib;
    }
    std::fclose(f);
    return out;
}
}  // namespace

size_t release_startup_pages() {
    // What start-up freed on the heap (configuration documents, the
    // plug-in's checks) goes back too.
    malloc_trim(0);
    size_t released = 0;
    for (const Mapping& m : mappings()) {
        if (!m.file_only || m.anon_kib != 0 || m.rss_kib == 0) continue;
        if (madvise(reinterpret_cast<void*>(m.from), m.to - m.from, MADV_DONTNEED) == 0)
            released += m.rss_kib;
    }
    return released;
}

}  // namespace kovrin::gw
