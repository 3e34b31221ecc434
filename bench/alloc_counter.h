// Counts every heap allocation of the process, the loaded plug-in's
// included: the replaced global operator new resolves for all of them.
#pragma once

#include <cstdint>

namespace alloc_counter {
uint64_t allocations();  // operator new calls so far
int64_t live_bytes();    // bytes currently held through operator new
}  // namespace alloc_counter
