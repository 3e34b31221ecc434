// A meter's records by a range of sequence numbers, from a day of 8 meters
// stored every second (691,200 rows): the store's bisection and bounded
// scan, a scan of the whole table, and an index on (device_id, seq) with
// what it costs on disk per record.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "gw/store/history_store.h"

using namespace kovrin::gw;

namespace {
namespace fs = std::filesystem;
constexpr int kMeters = 8;
constexpr int64_t kSeconds = 86400;
constexpr int64_t kFrom = 40000;  // meter 5's records 40000..40999
constexpr int64_t kCount = 1000;

// The day's history, and a copy of it with the index.
struct Day {
    std::string dir, plain, indexed;
    int64_t index_bytes = 0;
    Day() {
        std::string d = (fs::temp_directory_path() / "kovrin-bench-XXXXXX").string();
        dir = mkdtemp(d.data());
        plain = dir + "/plain.db";
        indexed = dir + "/indexed.db";
        {
            HistoryStore h(plain);
            const auto t0 = std::chrono::system_clock::from_time_t(1790000000);
            std::vector<NewRecord> batch;
            for (int64_t s = 0; s < kSeconds; ++s) {
                batch.clear();
                for (int m = 1; m <= kMeters; ++m) {
                    NewRecord r;
                    r.device_id = m;
                    r.bytes.assign(113, static_cast<unsigned char>(s * 3 + m));
                    r.at = t0 + std::chrono::seconds(s) + std::chrono::milliseconds(37 * m);
                    batch.push_back(std::move(r));
                }
                h.add(batch);
            }
        }
        fs::copy_file(plain, indexed);
        sqlite3* db = nullptr;
        sqlite3_open(indexed.c_str(), &db);
        sqlite3_exec(db, "CREATE INDEX records_by_seq ON records(device_id, seq); VACUUM", nullptr,
                     nullptr, nullptr);
        sqlite3_close(db);
        index_bytes = static_cast<int64_t>(fs::file_size(indexed)) -
                      static_cast<int64_t>(fs::file_size(plain));
    }
    ~Day() { fs::remove_all(dir); }
};

const Day& day() {
    static const Day d;
    return d;
}

void read_range(benchmark::State& state, const std::string& path) {
    const HistoryStore store(path, true);
    int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        store.by_seq(5, kFrom, kFrom + kCount - 1, [&](const StoredRecord&) { ++rows; });
    }
    state.counters["records"] = static_cast<double>(rows);
}

void BM_SeqRangeBisected(benchmark::State& state) { read_range(state, day().plain); }

// One statement on a connection of its own.
void read_sql(benchmark::State& state, const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    int64_t rows = 0;
    for (auto _ : state) {
        rows = 0;
        sqlite3_bind_int64(s, 1, kFrom);
        sqlite3_bind_int64(s, 2, kFrom + kCount - 1);
        while (sqlite3_step(s) == SQLITE_ROW) ++rows;
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    state.counters["records"] = static_cast<double>(rows);
}

// The range through an index on (device_id, seq), and what the index adds
// to the file per record.
void BM_SeqRangeIndexed(benchmark::State& state) {
    read_sql(state, day().indexed,
             "SELECT id, data FROM records WHERE device_id = 5 AND seq BETWEEN ?1 AND ?2 "
             "ORDER BY seq");
    state.counters["index_B_per_record"] =
        static_cast<double>(day().index_bytes) / (kMeters * kSeconds);
}

// Neither index nor id bounds: every row is read.
void BM_SeqRangeWholeTable(benchmark::State& state) {
    read_sql(state, day().plain,
             "SELECT id, data FROM records WHERE device_id = 5 AND seq BETWEEN ?1 AND ?2 "
             "ORDER BY id");
}

BENCHMARK(BM_SeqRangeBisected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqRangeIndexed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeqRangeWholeTable)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
