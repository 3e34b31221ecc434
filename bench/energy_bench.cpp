// Energy per period from the stored counters: one meter's week of records
// every second and every ten seconds, answered per day (7 periods) and for
// the week; beside it, reading every row of the week, as a scan would. The
// work per period is bounded by its length over the gap (15 min), so the
// answers take about as long at either rate. A meter that stopped storing
// while another went on is not searched for through the other's rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "gw/core/plugin/report_values.h"
#include "gw/store/history_store.h"

using namespace kovrin::gw;

namespace {
constexpr int64_t kWeek = 7 * 86400;
constexpr int64_t kStart = 1797379200;  // a Wednesday, 00:00 UTC

struct Week {
    // `gone_after_s`: a second meter, storing beside the first until then.
    explicit Week(int every_s, int64_t gone_after_s = -1) {
        setenv("TZ", "UTC", 1);
        tzset();
        std::string p = (std::filesystem::temp_directory_path() / "kovrin-bench-XXXXXX").string();
        dir = mkdtemp(p.data());
        store = std::make_unique<HistoryStore>(dir + "/week.db");
        std::vector<NewRecord> batch;
        const size_t ep = energy_counter_rows()[0], eq = energy_counter_rows()[1];
        for (int64_t t = 0; t < kWeek + 86400; t += every_s) {
            NewRecord r;
            r.device_id = 1;
            r.bytes.assign(113, 0);
            r.at = std::chrono::system_clock::from_time_t(kStart + t);
            r.numbers.assign(report_value_rows().size(), 230.0);
            r.numbers[ep] = 1000 + std::floor(static_cast<double>(t) * 0.8) / 100;
            r.numbers[eq] = 500 + std::floor(static_cast<double>(t) * 0.3) / 100;
            if (t < gone_after_s) {
                NewRecord other = r;
                other.device_id = 2;
                batch.push_back(std::move(other));
            }
            batch.push_back(std::move(r));
            if (batch.size() == 3600) {
                store->add(batch);
                batch.clear();
            }
        }
        store->add(batch);
        rows = static_cast<int64_t>((kWeek + 86400) / every_s);
    }
    ~Week() {
        store.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<HistoryStore> store;
    int64_t rows = 0;
};

// every_s 0: one-second records of meter 1, and of meter 2 for the first day.
Week& week(int every_s) {
    if (every_s == 0) {
        static Week two(1, 86400);
        return two;
    }
    static Week second(1);
    if (every_s == 1) return second;
    static Week ten(10);
    return ten;
}

void energy(benchmark::State& state, int every_s, PeriodKind kind, int device = 1) {
    Week& w = week(every_s);
    EnergyQuery q;
    q.device_id = device;
    q.periods = local_periods(kind, kStart, kStart + kWeek, 100);
    q.now_ms = (kStart + kWeek + 86400) * 1000;
    double sum = 0;
    for (auto _ : state) {
        const auto out = w.store->energy(q, nullptr);
        sum = 0;
        for (const auto& e : out)
            if (!std::isnan(e.growth[0])) sum += e.growth[0];
        benchmark::DoNotOptimize(sum);
    }
    state.counters["periods"] = static_cast<double>(q.periods.size());
    state.counters["rows"] = static_cast<double>(w.rows);
    state.counters["kWh"] = sum;
}

// Every row of the week read and decoded, as a scan for the same answer would.
void scan(benchmark::State& state, int every_s) {
    Week& w = week(every_s);
    HistoryQuery q;
    q.device_id = 1;
    q.since_unix = kStart;
    q.until_unix = kStart + kWeek - 1;
    int64_t n = 0;
    for (auto _ : state) {
        n = 0;
        w.store->select(q, [&](const StoredRecord& r) { n += !r.numbers.empty(); });
        benchmark::DoNotOptimize(n);
    }
    state.counters["rows"] = static_cast<double>(n);
}

void BM_EnergyDaysOfAWeekEverySecond(benchmark::State& s) { energy(s, 1, PeriodKind::Day); }
void BM_EnergyDaysOfAWeekEveryTenSeconds(benchmark::State& s) { energy(s, 10, PeriodKind::Day); }
void BM_EnergyIsoWeeksOfAWeekEverySecond(benchmark::State& s) { energy(s, 1, PeriodKind::Week); }
// The days of a meter that stopped after the first while another stored on.
void BM_EnergyDaysOfAMeterGoneAfterADay(benchmark::State& s) { energy(s, 0, PeriodKind::Day, 2); }
void BM_ScanAWeekEverySecond(benchmark::State& s) { scan(s, 1); }
void BM_ScanAWeekEveryTenSeconds(benchmark::State& s) { scan(s, 10); }
BENCHMARK(BM_EnergyDaysOfAWeekEverySecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnergyDaysOfAWeekEveryTenSeconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnergyIsoWeeksOfAWeekEverySecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnergyDaysOfAMeterGoneAfterADay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAWeekEverySecond)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScanAWeekEveryTenSeconds)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

BENCHMARK_MAIN();
