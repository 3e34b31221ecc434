// Heap held per meter device: after InitSetting, and after its first cycle
// and 801 report. The scripted bus of each device is not counted.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "bench_meter.h"
#include "framework/link.h"
#include "framework/sink.h"
#include "plugin_loader.h"

using namespace kovrin::framework;

namespace {
// Estimates the cost of one device by building a hundred and dividing the growth of the live heap.
// Snapshots before creation, after setup, after the buses are attached and after the reports let
// the buses' share be subtracted.
constexpr int kDevices = 100;

void BM_HeapPerDevice(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    {  // one-time process state (time zone, locale, library tables)
        BenchMeter warm(mode);
        warm.cycle();
        warm.report_text();
    }
    // Every device gets this one sink by pointer, so it is declared where it outlives them.
    NullSink sink;
    double init = 0, report = 0;
    int text_bytes = 0;
    for (auto _ : state) {
        std::vector<Kovrin*> devs;
        // Reserved before the first snapshot, so the pointer array is not counted.
        devs.reserve(kDevices);
        const int64_t start = alloc_counter::live_bytes();
        const Json::Value config = meter_config(mode);
        for (int i = 0; i < kDevices; ++i) {
            Kovrin* dev = plugin().create();
            dev->attach_sink(&sink);
            dev->Init(std::weak_ptr<SMDController>(), static_cast<unsigned>(i + 1), config);
            dev->InitSetting(config);
            // Runs before the after_init snapshot, so in mode 2 the signals' memory counts towards
            // bytes_after_init.
            if (mode == 2) configure_all_signals(*dev);
            devs.push_back(dev);
        }
        const int64_t after_init = alloc_counter::live_bytes();
        for (Kovrin* dev : devs) {
            auto bus = std::make_unique<ScriptedTransport>();
            bus->load_sample_meter();
            // Room taken ahead of the with_buses snapshot, so logging up to eight requests does
            // not count as device growth.
            bus->requests.reserve(8);
            dev->link().transport = std::move(bus);
        }
        const int64_t with_buses = alloc_counter::live_bytes();
        char text[4096];
        for (Kovrin* dev : devs) {
            dev->RefreshStatus();
            while (dev->link().service(*dev)) {
            }
            int used = 0;
            dev->DeviceIoControl(801, nullptr, 0, text, sizeof text, used);
            text_bytes = used;
        }
        const int64_t after_report = alloc_counter::live_bytes();
        init = static_cast<double>(after_init - start) / kDevices;
        // With start 0, after_init 1000000, with_buses 1300000 and after_report 1500000, this
        // gives 1200000 / 100 = 12000 bytes; the buses' 300000 drop out.
        report = static_cast<double>(after_report - with_buses + after_init - start) / kDevices;
        for (Kovrin* dev : devs) Plugin::destroy(dev);
    }
    state.counters["bytes_after_init"] = init;
    state.counters["bytes_after_report"] = report;
    state.counters["sizeof_device"] = sizeof(Kovrin);
    state.counters["text_bytes"] = text_bytes;
}
BENCHMARK(BM_HeapPerDevice)->ArgName("mode")->Arg(1)->Arg(2)->Iterations(1);
}  // namespace
