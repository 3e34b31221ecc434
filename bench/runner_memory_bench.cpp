// The runner's resident memory over many cycles: one meter of the real
// plug-in on a scripted bus, behind the runner's sink and event bus, with
// an alarm raised and cleared every cycle. After a warm-up the resident
// set must stay within 256 KiB over 100k cycles (rss_growth_kib).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "framework/scripted_transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/plugin/plugin_loader.h"
#include "tests/support/alarm_meter.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {

long rss_kib() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes every event and keeps nothing.
struct Counting : Output {
    void write(const std::vector<Event>& batch) override {
        seen.fetch_add(batch.size(), std::memory_order_relaxed);
    }
    std::atomic<uint64_t> seen{0};
};

void BM_RunnerRssOverCycles(benchmark::State& state) {
    const int64_t cycles = state.range(0);
    static Plugin plugin(KOVRIN_PLUGIN_PATH);
    EventBus bus;
    Counting out;
    bus.add(out, OutputOptions("counting"));
    GatewaySink sink(bus);
    DeviceGate gate;
    auto transport = std::make_unique<ScriptedTransport>();
    ScriptedTransport* wire = transport.get();
    wire->load_sample_meter();
    Meter meter(plugin.create_device(), over_voltage_meter(7), sink, gate, std::move(transport));
    int64_t n = 0;
    const auto run = [&](int64_t count) {
        for (int64_t i = 0; i < count; ++i, ++n) {
            wire->registers[4096] = n % 2 ? 24500 : 22000;  // over 240 V every other cycle
            wire->requests.clear();
            meter.poll();
            if (n % 256 == 0) bus.flush();
        }
        bus.flush();
    };
    long growth = 0, after_warm_up = 0;
    for (auto _ : state) {
        run(20000);  // warm-up: caches, the allocator's pools
        after_warm_up = rss_kib();
        run(cycles);
        growth = rss_kib() - after_warm_up;
    }
    state.counters["rss_kib"] = static_cast<double>(after_warm_up);
    state.counters["rss_growth_kib"] = static_cast<double>(growth);
    state.counters["events"] = static_cast<double>(out.seen.load());
    state.counters["alarms_active"] = static_cast<double>(sink.alarms().active().size());
    // What each queued event holds in place (its bytes and texts beside).
    state.counters["sizeof_event"] = static_cast<double>(sizeof(Event));
    bus.finish();
}
BENCHMARK(BM_RunnerRssOverCycles)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
