// Counts every heap allocation of the process, the loaded plug-in's and its
// libraries' included: malloc and its family are replaced for the whole
// program, and operator new allocates through them.
#pragma once

#include <cstdint>

namespace alloc_counter {
uint64_t allocations();  // blocks handed out so far (malloc, calloc, realloc, aligned forms)
int64_t live_bytes();    // usable bytes of the blocks currently held
}  // namespace alloc_counter
