// Per-iteration heap allocation figures for a benchmark's timed loop.
#pragma once

#include <benchmark/benchmark.h>

#include "alloc_counter.h"

class AllocationTally {
public:
    AllocationTally() : start_(alloc_counter::allocations()) {}
    // Adds "allocs" (per iteration) to the state's counters.
    void report(benchmark::State& state) const {
        const double n = static_cast<double>(alloc_counter::allocations() - start_);
        state.counters["allocs"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
    }

private:
    uint64_t start_;
};
