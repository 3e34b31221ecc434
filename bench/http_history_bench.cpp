// The page's history answer: a week of one-second records of one meter
// (604800 rows) cut down to at most 2000 points per series, in engineering
// units. "Stored": the rows hold their report's values. Otherwise (older
// rows) through the plug-in's own report: "warm", the picked rows were
// scaled by an earlier answer and kept; "cold", every picked row is scaled
// now (the first answer after start-up or after a plug-in change).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/record_scaler.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/http/history_query.h"
#include "quiet_stdout.h"

using namespace kovrin::gw;

namespace {
constexpr int64_t kWeek = 7 * 86400;
constexpr int64_t kStart = 1790000000;

// `with_values`: records stored with their report's values, as the runner
// stores them (`sparse`, its default: with a meter's first record of each 3
// minutes only; otherwise with every record); without, as older rows,
// scaled through the plug-in.
struct Week {
    explicit Week(bool with_values, bool sparse = true) {
        std::string p = (std::filesystem::temp_directory_path() / "kovrin-bench-XXXXXX").string();
        dir = mkdtemp(p.data());
        path = dir + "/week.db";
        plugin = std::make_unique<Plugin>(KOVRIN_PLUGIN_PATH);
        std::vector<unsigned char> record(113);
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 5);
        ReportNumbers values;
        if (with_values) RecordScaler(*plugin).scale(record, values);
        {
            HistoryStore store(path);
            store.keep_values_sparsely(sparse);
            std::vector<NewRecord> batch;
            for (int64_t i = 0; i < kWeek; ++i) {
                NewRecord r;
                r.device_id = 1;
                r.bytes = record;
                std::memcpy(&r.bytes[12], &i, 2);
                r.at = std::chrono::system_clock::from_time_t(kStart + i);
                r.numbers = values.numbers;
                if (!r.numbers.empty()) r.numbers[2] = double(i % 5000) / 100;
                batch.push_back(std::move(r));
                if (batch.size() == 3600) {
                    store.add(batch);
                    batch.clear();
                }
            }
            store.add(batch);
        }
        reader = std::make_unique<HistoryReader>(path, *plugin);
    }
    ~Week() { std::filesystem::remove_all(dir); }

    HistoryRequest request(int64_t span) const {
        HistoryRequest r;
        std::string why;
        parse_history_request({{"since", std::to_string(kStart + kWeek - span)},
                               {"until", std::to_string(kStart + kWeek)},
                               {"fields", "ua_v,ub_v,uc_v,p_total_kw"}},
                              kStart + kWeek, r, why);
        return r;
    }
    void forget_scaled() const {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "DELETE FROM scaled_values", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::string dir, path;
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<HistoryReader> reader;
};

enum class Rows { Older, Stored, EveryRecord };

Week& week(Rows rows) {
    if (rows == Rows::Older) {
        static Week older(false);
        return older;
    }
    if (rows == Rows::EveryRecord) {
        static Week every(true, false);
        return every;
    }
    static Week stored(true);
    return stored;
}

void answer(benchmark::State& state, int64_t span, bool cold) {
    Week& w = week(Rows::Older);
    const HistoryRequest req = w.request(span);
    HistorySeries s = w.reader->read(1, req);
    size_t bytes = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            w.forget_scaled();
            state.ResumeTiming();
        }
        s = w.reader->read(1, req);
        const std::string json = HistoryReader::to_json(1, req, s);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["points"] = static_cast<double>(s.t_ms.size());
    state.counters["scaled"] = static_cast<double>(s.scaled_now);
    state.counters["json_kB"] = static_cast<double>(bytes) / 1000;
}

// Rows stored with their values; "cold": the first answer of a reader just
// opened (its connection's page cache empty, nothing scaled kept; the
// opening not timed).
void stored_answer(benchmark::State& state, int64_t span, bool cold, Rows rows = Rows::Stored) {
    Week& w = week(rows);
    const HistoryRequest req = w.request(span);
    HistorySeries s = w.reader->read(1, req);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            w.forget_scaled();
            const HistoryReader fresh(w.path, *w.plugin);
            state.ResumeTiming();
            s = fresh.read(1, req);
        } else {
            s = w.reader->read(1, req);
        }
        benchmark::DoNotOptimize(s.t_ms.data());
    }
    state.counters["points"] = static_cast<double>(s.t_ms.size());
    state.counters["scaled"] = static_cast<double>(s.scaled_now);
}

void BM_HistoryWeekStoredCold(benchmark::State& s) { stored_answer(s, kWeek, true); }
void BM_HistoryWeekStoredWarm(benchmark::State& s) { stored_answer(s, kWeek, false); }
BENCHMARK(BM_HistoryWeekStoredCold)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_HistoryWeekStoredWarm)->Unit(benchmark::kMillisecond);
// The page's first view: the newest hour and day, one point a row or so;
// the rows between those that keep values are scaled now.
void BM_HistoryHourStoredCold(benchmark::State& s) { stored_answer(s, 3600, true); }
void BM_HistoryDayStoredCold(benchmark::State& s) { stored_answer(s, 86400, true); }
BENCHMARK(BM_HistoryHourStoredCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistoryDayStoredCold)->Unit(benchmark::kMillisecond)->Iterations(3);
// "history_values": "every_record": nothing is scaled now.
void BM_HistoryHourEveryRecordCold(benchmark::State& s) {
    stored_answer(s, 3600, true, Rows::EveryRecord);
}
void BM_HistoryDayEveryRecordCold(benchmark::State& s) {
    stored_answer(s, 86400, true, Rows::EveryRecord);
}
BENCHMARK(BM_HistoryHourEveryRecordCold)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HistoryDayEveryRecordCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryWeekWarm(benchmark::State& s) { answer(s, kWeek, false); }
void BM_HistoryDayWarm(benchmark::State& s) { answer(s, 86400, false); }
void BM_HistoryHourWarm(benchmark::State& s) { answer(s, 3600, false); }
void BM_HistoryWeekCold(benchmark::State& s) { answer(s, kWeek, true); }
BENCHMARK(BM_HistoryWeekWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDayWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryHourWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryWeekCold)->Unit(benchmark::kMillisecond)->Iterations(3);
}  // namespace

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    return run_benchmarks_quietly(argc, argv);
}
