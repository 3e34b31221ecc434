// The batch codec on 100 consecutive records of one meter on the simulator's
// live profile: bytes per record raw, XOR-delta coded and compressed, and
// the time to encode and decode a batch.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "batch/batch_body.h"
#include "batch/batch_codec.h"
#include "batch/live_records.h"

namespace {
using kovrin::batch::Batch;
using kovrin::batch::Bytes;

// Built on the first call and shared from then on, so that call's count decides the size. Both
// benchmarks ask for 100.
const Batch& live(size_t count) {
    static const Batch b = kovrin::batch::live_batch(5, count);
    return b;
}

void sizes(benchmark::State& state, const Batch& b, const Bytes& payload) {
    Bytes raw, body;
    for (const auto& r : b.records) raw.insert(raw.end(), r.bytes.begin(), r.bytes.end());
    kovrin::batch::put_body(b, body);
    Bytes z(ZSTD_compressBound(raw.size()));
    // Level 3 is also the codec's own level, so raw_zstd_B against payload_B shows what the delta
    // coding gains. The raw bytes leave out seq and stored time, which the payload does carry.
    const size_t raw_zstd = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3);
    const double n = static_cast<double>(b.records.size());
    state.counters["raw_B"] = raw.size() / n;
    state.counters["raw_zstd_B"] = raw_zstd / n;
    state.counters["delta_B"] = body.size() / n;
    state.counters["payload_B"] = payload.size() / n;
}

void BM_BatchEncode(benchmark::State& state) {
    const Batch& b = live(100);
    Bytes payload;
    std::string why;
    // The payload buffer is reused, so later passes mostly write into capacity that is already
    // there. The size figures are taken after the loop and stay out of the timing.
    for (auto _ : state) {
        if (!kovrin::batch::encode(b, payload, why)) state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(payload.data());
    }
    sizes(state, b, payload);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.records.size()));
}
BENCHMARK(BM_BatchEncode)->Unit(benchmark::kMicrosecond);

void BM_BatchDecode(benchmark::State& state) {
    const Batch& b = live(100);
    Bytes payload;
    std::string why;
    // Encoded once, outside the timed loop.
    kovrin::batch::encode(b, payload, why);
    Batch out;
    // Although `out` is reused, read_body starts from a fresh Batch, so each pass also pays for
    // allocating the records.
    for (auto _ : state) {
        if (!kovrin::batch::decode(payload.data(), payload.size(), out, why))
            state.SkipWithError(why.c_str());
        benchmark::DoNotOptimize(out.records.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.records.size()));
}
BENCHMARK(BM_BatchDecode)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
