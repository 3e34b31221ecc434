// process_payload on its own, one reply of the cycle at a time.
#include <benchmark/benchmark.h>

#include "bench_meter.h"
#include "counters.h"
#include "meter/polling.h"

namespace {
// Replies 1 to 5: copy the block, advance, queue the next read.
void BM_ProcessPayload(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    Kovrin& dev = *meter.dev;
    int i = 0;
    AllocationTally tally;
    for (auto _ : state) {
        dev.step = kPollBlocks[i].step;
        benchmark::DoNotOptimize(
            dev.process_payload(dev.tab_reg, static_cast<unsigned>(kPollBlocks[i].count)));
        if (++i == kPollBlockCount - 1) i = 0;
    }
    tally.report(state);
}
BENCHMARK(BM_ProcessPayload);

// The last reply: the copy and the round completion it runs.
void BM_ProcessPayloadLast(benchmark::State& state) {
    BenchMeter meter(static_cast<int>(state.range(0)));
    meter.cycle();
    Kovrin& dev = *meter.dev;
    const PollBlock& last = kPollBlocks[kPollBlockCount - 1];
    AllocationTally tally;
    for (auto _ : state) {
        dev.step = last.step;
        benchmark::DoNotOptimize(
            dev.process_payload(dev.tab_reg, static_cast<unsigned>(last.count)));
    }
    tally.report(state);
}
BENCHMARK(BM_ProcessPayloadLast)->ArgName("mode")->Arg(1)->Arg(2);
}  // namespace
