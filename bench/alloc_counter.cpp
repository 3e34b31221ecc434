// The program replaces the C allocator's entry points, as glibc allows, and
// passes each call on to glibc's own allocator. Everything that allocates
// ends up here: operator new (libstdc++ takes its memory from malloc), the
// plug-in, and the libraries it calls (jsoncpp's strings come from malloc).
#include "alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
void* __libc_memalign(size_t align, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {
// Constant-initialised: usable from the first allocation of the loader on.
std::atomic<uint64_t> g_allocations{0};
std::atomic<int64_t> g_live{0};

int64_t usable(void* p) { return static_cast<int64_t>(malloc_usable_size(p)); }

void* counted(void* p) {
    if (p) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_live.fetch_add(usable(p), std::memory_order_relaxed);
    }
    return p;
}
}  // namespace

namespace alloc_counter {
uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
int64_t live_bytes() { return g_live.load(std::memory_order_relaxed); }
}  // namespace alloc_counter

extern "C" {
void* malloc(size_t size) noexcept { return counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) noexcept { return counted(__libc_calloc(count, size)); }

void free(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(usable(p), std::memory_order_relaxed);
    __libc_free(p);
}

// A realloc that returns a block counts as one allocation; realloc(p, 0)
// frees p.
void* realloc(void* p, size_t size) noexcept {
    if (!p) return malloc(size);
    const int64_t before = usable(p);
    void* q = __libc_realloc(p, size);
    if (q) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        g_live.fetch_add(usable(q) - before, std::memory_order_relaxed);
    } else if (size == 0) {
        g_live.fetch_sub(before, std::memory_order_relaxed);
    }
    return q;
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
    size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, total);
}

void* memalign(size_t align, size_t size) noexcept { return counted(__libc_memalign(align, size)); }

void* aligned_alloc(size_t align, size_t size) noexcept {
    return counted(__libc_memalign(align, size));
}

int posix_memalign(void** out, size_t align, size_t size) noexcept {
    if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0 || align == 0) return EINVAL;
    void* p = counted(__libc_memalign(align, size));
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept { return counted(__libc_valloc(size)); }

void* pvalloc(size_t size) noexcept { return counted(__libc_pvalloc(size)); }
}
