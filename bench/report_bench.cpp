// The JSON value report: codes 801 and 803.
#include <benchmark/benchmark.h>

#include "bench_meter.h"
#include "counters.h"

namespace {
int control(Kovrin& dev, int code, void* out, int out_len) {
    int used = 0;
    return dev.DeviceIoControl(code, nullptr, 0, out, out_len, used);
}

// Every request is the first after a new cycle: rebuild and serialise.
void BM_Report801Rebuild(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    Kovrin& dev = *meter.dev;
    AllocationTally tally;
    for (auto _ : state) {
        dev.last_update += boost::posix_time::seconds(1);
        if (control(dev, 801, meter.text, sizeof meter.text) != 0) state.SkipWithError("801");
    }
    tally.report(state);
}
BENCHMARK(BM_Report801Rebuild);

// Requests between two cycles: the text of the report is already written.
void BM_Report801Cached(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    meter.report_text();
    Kovrin& dev = *meter.dev;
    AllocationTally tally;
    for (auto _ : state) {
        if (control(dev, 801, meter.text, sizeof meter.text) != 0) state.SkipWithError("801");
    }
    tally.report(state);
}
BENCHMARK(BM_Report801Cached);

// Requests between two cycles on a device that has handed out the report's
// address (803): the object is serialised on every request.
void BM_Report801AfterAddress(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    Kovrin& dev = *meter.dev;
    const Json::Value* address = nullptr;
    if (control(dev, 803, &address, sizeof address) != 0) state.SkipWithError("803");
    AllocationTally tally;
    for (auto _ : state) {
        if (control(dev, 801, meter.text, sizeof meter.text) != 0) state.SkipWithError("801");
    }
    tally.report(state);
}
BENCHMARK(BM_Report801AfterAddress);

// The report's address, cached.
void BM_Report803(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    meter.report_text();
    Kovrin& dev = *meter.dev;
    const Json::Value* address = nullptr;
    AllocationTally tally;
    for (auto _ : state) {
        if (control(dev, 803, &address, sizeof address) != 0) state.SkipWithError("803");
        benchmark::DoNotOptimize(address);
    }
    tally.report(state);
}
BENCHMARK(BM_Report803);

// The address after a new cycle: rebuild without serialising.
void BM_Report803Rebuild(benchmark::State& state) {
    BenchMeter meter;
    meter.cycle();
    Kovrin& dev = *meter.dev;
    const Json::Value* address = nullptr;
    AllocationTally tally;
    for (auto _ : state) {
        dev.last_update += boost::posix_time::seconds(1);
        if (control(dev, 803, &address, sizeof address) != 0) state.SkipWithError("803");
        benchmark::DoNotOptimize(address);
    }
    tally.report(state);
}
BENCHMARK(BM_Report803Rebuild);
}  // namespace
