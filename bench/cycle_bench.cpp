// A complete polling cycle: RefreshStatus, six replies, round completion.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_meter.h"
#include "counters.h"
#include "meter/polling.h"

namespace {
// Through the framework: the link serves each request on the scripted bus.
void BM_Cycle(benchmark::State& state) {
    BenchMeter meter(static_cast<int>(state.range(0)));
    meter.cycle();
    AllocationTally tally;
    for (auto _ : state) {
        if (!meter.cycle()) state.SkipWithError("cycle did not complete");
    }
    tally.report(state);
}
BENCHMARK(BM_Cycle)->ArgName("mode")->Arg(1)->Arg(2);

// The plug-in's side alone: each block's reply is put into the response
// buffer as the framework would, then handed to process_payload.
void BM_CyclePluginOnly(benchmark::State& state) {
    BenchMeter meter(static_cast<int>(state.range(0)));
    meter.cycle();
    Kovrin& dev = *meter.dev;
    const Kovrin_Data_t polled = dev.record;  // the record the framework's cycle produced
    std::vector<std::vector<uint16_t>> replies;
    for (const PollBlock& b : kPollBlocks) {
        std::vector<uint16_t> words;
        for (int r = b.first; r < b.first + b.count; ++r) words.push_back(meter.bus->registers[r]);
        replies.push_back(std::move(words));
    }
    AllocationTally tally;
    for (auto _ : state) {
        dev.RefreshStatus();
        int more = 1;
        for (int i = 0; i < kPollBlockCount && more; ++i) {
            std::memcpy(dev.tab_reg, replies[i].data(), replies[i].size() * sizeof(uint16_t));
            more = dev.process_payload(dev.tab_reg, static_cast<unsigned>(replies[i].size()));
        }
        if (more) state.SkipWithError("cycle did not complete");
    }
    tally.report(state);
    // Everything but the time stamp is the sample meter's record.
    if (std::memcmp(&dev.record, &polled, offsetof(Kovrin_Data_t, update_time)) != 0)
        state.SkipWithError("record differs from the polled one");
}
BENCHMARK(BM_CyclePluginOnly)->ArgName("mode")->Arg(1)->Arg(2);

// Many meters on one line, polled one after another.
void BM_CycleDevices(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<std::unique_ptr<BenchMeter>> meters;
    for (size_t i = 0; i < n; ++i)
        meters.push_back(std::make_unique<BenchMeter>(1, static_cast<unsigned>(i + 1)));
    for (auto& m : meters) m->cycle();
    for (auto _ : state) {
        for (auto& m : meters) m->cycle();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
    state.counters["per_device"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_CycleDevices)->ArgName("devices")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
}  // namespace
