// The page's history answer: a week of one-second records of one meter
// (604800 rows) cut down to at most 2000 points per series, in engineering
// units through the plug-in's own report. "Warm": the picked rows were
// scaled by an earlier answer and kept; "cold": every picked row is scaled
// now (the first answer after start-up or after a plug-in change).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "gw/core/plugin_loader.h"
#include "gw/outputs/history_store.h"
#include "gw/outputs/http/history_query.h"
#include "quiet_stdout.h"

namespace {
constexpr int64_t kWeek = 7 * 86400;
constexpr int64_t kStart = 1790000000;

struct Week {
    Week() {
        std::string p = (std::filesystem::temp_directory_path() / "kovrin-bench-XXXXXX").string();
        dir = mkdtemp(p.data());
        path = dir + "/week.db";
        { HistoryStore make(path); }
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* put = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO records(device_id, stored_at, data, stored_unix) "
                           "VALUES(1, '', ?, ?)",
                           -1, &put, nullptr);
        std::vector<unsigned char> record(113);
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>(i * 5);
        for (int64_t i = 0; i < kWeek; ++i) {
            std::memcpy(&record[12], &i, 2);
            sqlite3_bind_blob(put, 1, record.data(), static_cast<int>(record.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(put, 2, kStart + i);
            sqlite3_step(put);
            sqlite3_reset(put);
        }
        sqlite3_finalize(put);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        plugin = std::make_unique<Plugin>(KOVRIN_PLUGIN_PATH);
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

Week& week() {
    static Week w;
    return w;
}

void answer(benchmark::State& state, int64_t span, bool cold) {
    Week& w = week();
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    QuietStdout quiet;
    benchmark::ConsoleReporter console(benchmark::ConsoleReporter::OO_Tabular);
    console.SetOutputStream(&quiet.out());
    console.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
