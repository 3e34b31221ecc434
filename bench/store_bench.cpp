// What the history costs the flash: 8 meters stored every second, committed
// once a second or one record at a time (as the history output does when
// it is never busy), with the values of each record's report (the store
// keeps those of a meter's first row of each minute). Bytes are counted where SQLite writes them
// (database and journal, through a counting VFS); "disk" is the database's size per record after
// the journal is folded.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>

#include "gw/store/history_store.h"
#include "quiet_stdout.h"
#include "support/small_disk_vfs.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int kMeters = 8;
// An hour is 3600 * 8 = 28,800 records; a run below writes two such hours and counts only the
// second.
constexpr int64_t kSeconds = 3600;
const auto kT0 = Clock::from_time_t(1790000000);

// A report's 44 values as a meter gives them: readings of two or three
// decimals, ratios, energies growing, no update time.
std::vector<double> report(int64_t second, int meter) {
    // Steps by 13 modulo 200, so it stays within 0 to 199 and repeats after 200 seconds; the
    // meters are 7 apart. Second 10 of meter 1 gives 137, which makes the first reading below 229
    // + 1.37 = 230.37.
    const double wave = double((second * 13 + meter * 7) % 200);
    std::vector<double> v = {1, 20};
    for (int i = 0; i < 8; ++i) v.push_back(std::round((229.0 + wave / 100 + i) * 100) / 100);
    for (int i = 0; i < 5; ++i) v.push_back(std::round((40.0 + wave / 10 + i) * 1000) / 1000);
    for (int i = 0; i < 12; ++i) v.push_back(std::round((9.0 + wave / 50 + i) * 1000) / 1000);
    for (int i = 0; i < 4; ++i) v.push_back(std::round((0.95 + wave / 10000) * 1000) / 1000);
    v.push_back(std::round((49.95 + wave / 2000) * 100) / 100);
    for (int i = 0; i < 3; ++i) v.push_back(std::round((wave / 2 + 120 * i) * 10) / 10);
    // These grow by 0.01 a second, one step of the two decimals kept, so they differ from one
    // second to the next and do not come round again as the wave does.
    for (int i = 0; i < 8; ++i) v.push_back(std::round((123456.0 + second * 0.01 + i) * 100) / 100);
    // NaN holds the 44th place, the update time: 2 + 8 + 5 + 12 + 4 + 1 + 3 + 8 + 1 values.
    v.push_back(std::nan(""));
    return v;
}

std::vector<NewRecord> cycle(int64_t second, bool with_values) {
    std::vector<NewRecord> batch;
    for (int m = 1; m <= kMeters; ++m) {
        NewRecord r;
        r.device_id = m;
        r.bytes.resize(113);
        // The pattern shifts by 3 a second and by 1 a meter, modulo 256, so the records of one
        // batch differ, and so do a meter's neighbouring seconds.
        for (size_t i = 0; i < r.bytes.size(); ++i)
            r.bytes[i] = static_cast<unsigned char>(i * 7 + second * 3 + m);
        // From 37 ms for meter 1 to 296 ms for meter 8: a batch is in time order and stays inside
        // its second.
        r.at = kT0 + std::chrono::seconds(second) + std::chrono::milliseconds(37 * m);
        if (with_values) r.numbers = report(second, m);
        batch.push_back(std::move(r));
    }
    return batch;
}

// A new folder of its own under the temporary folder.
std::string scratch_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "kovrin-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so it needs the string's own
    // writable buffer.
    return mkdtemp(dir.data());
}

// How the measured hour is committed.
enum class Commits {
    EverySecond,         // the 8 records of a second in one batch
    PerRecord,           // each record alone, as a history that is never busy commits them
    PerRecordWithMarks,  // the same, and an uplink's delivery marks once a second
};

// An hour stored after an hour already there.
void store_hour(benchmark::State& state, Commits commits, bool with_values, bool sparse = true) {
    SmallDiskVfs& vfs = SmallDiskVfs::get();
    double written = 0, disk = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = scratch_dir();
        const std::string path = dir + "/h.db";
        {
            // The store lives in this inner block so that it is destroyed before the file is
            // measured and its folder removed.
            HistoryStore h(path, false, SmallDiskVfs::name());
            h.keep_values_sparsely(sparse);
            // The first hour goes in by batches whatever the commit mode, with the clock stopped.
            // It leaves 28,800 rows, so the measured inserts meet a file already filled.
            for (int64_t s = 0; s < kSeconds; ++s) h.add(cycle(s, with_values));
            // Without this the first hour, and benchmarks run earlier in the process, would be
            // part of the count.
            vfs.reset_written();
            state.ResumeTiming();
            // The set-up of the uplink falls in the timed and counted part. The ids must be the 1
            // to 8 that cycle() gives its records.
            if (commits == Commits::PerRecordWithMarks) {
                std::vector<int> meters;
                for (int m = 1; m <= kMeters; ++m) meters.push_back(m);
                h.track_uplink("mqtt", meters);
            }
            for (int64_t s = kSeconds; s < 2 * kSeconds; ++s) {
                if (commits == Commits::EverySecond) {
                    h.add(cycle(s, with_values));
                    continue;
                }
                // Gathers the newest sequence number per meter over the second's eight separate
                // adds, so one set_delivered call covers them. PerRecord fills the map too but
                // does not use it.
                std::map<int, int64_t> marks;
                for (auto& r : cycle(s, with_values))
                    for (const auto& [meter, seq] : h.add({r}).newest) marks[meter] = seq;
                if (commits == Commits::PerRecordWithMarks) h.set_delivered("mqtt", marks);
            }
            state.PauseTiming();
            // Read before the checkpoint, whose own writes would otherwise be added. Divided by
            // the 28,800 records of the second hour alone.
            written = double(vfs.written()) / double(kSeconds * kMeters);
            // TRUNCATE moves the whole journal into the database and empties it; only then does
            // the size of the one file at path stand for what is stored.
            if (sqlite3_wal_checkpoint_v2(h.connection().get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                          nullptr, nullptr) != SQLITE_OK)
                state.SkipWithError("the journal could not be folded");
        }
        // The file holds both hours, hence 57,600 records here against 28,800 for the bytes
        // written.
        disk = double(std::filesystem::file_size(path)) / double(2 * kSeconds * kMeters);
        std::filesystem::remove_all(dir);
        // The clock has to be running when the loop ends, because the library stops it itself
        // there.
        state.ResumeTiming();
    }
    state.counters["written_B_per_record"] = written;
    state.counters["disk_B_per_record"] = disk;
    // Decimal gigabytes: 500 B per record is 500 * 8 * 86400 = 345.6 MB, shown as 0.3456.
    state.counters["GB_per_day_8_meters"] = written * kMeters * 86400 / 1e9;
}

// The layout and the one autocommit per record of the store before
// batches, through the same counting VFS, for comparison.
const char* const kPreviousLayout[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL,"
    " stored_at TEXT NOT NULL, data BLOB NOT NULL, stored_unix INTEGER, seq INTEGER,"
    " stored_ms INTEGER)",
    "CREATE INDEX records_by_device ON records(device_id, id)",
    "CREATE INDEX records_by_time ON records(stored_unix)",
    "CREATE INDEX records_by_seq ON records(device_id, seq)",
};

// Follows the same course as store_hour, an unmeasured hour and then a measured one, but on a bare
// SQLite connection. The flag ok carries the first failure through the later steps, which are then
// skipped, and the run is reported as an error after the handles are released.
void BM_PreviousLayoutCommitPerRecord(benchmark::State& state) {
    SmallDiskVfs& vfs = SmallDiskVfs::get();
    double written = 0, disk = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = scratch_dir();
        const std::string path = dir + "/old.db";
        sqlite3* db = nullptr;
        sqlite3_stmt* put = nullptr;
        bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  SmallDiskVfs::name()) == SQLITE_OK;
        for (const char* sql : kPreviousLayout)
            ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        // Prepared only after the layout is made, since SQLite resolves the table when it compiles
        // the statement. The subquery numbers records per device from 1, and its MAX can be read
        // from the end of the (device_id, seq) index.
        ok = ok && sqlite3_prepare_v2(db,
                                      "INSERT INTO records(device_id, stored_at, data, stored_unix,"
                                      " stored_ms, seq) VALUES(?1, '2026-09-22T12:00:00+00:00', "
                                      "?2, ?3, ?4, (SELECT COALESCE(MAX(seq), 0) + 1 FROM "
                                      "records WHERE device_id = ?1))",
                                      -1, &put, nullptr) == SQLITE_OK;
        // No transaction is opened, so each step commits by itself: 28,800 commits an hour.
        auto store = [&](int64_t from, int64_t to) {
            for (int64_t s = from; s < to && ok; ++s)
                for (const auto& r : cycle(s, false)) {
                    // One time fills two columns: second 1 of meter 8 is stored as 1790000001296
                    // ms and 1790000001 s.
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        r.at.time_since_epoch())
                                        .count();
                    // SQLITE_STATIC makes SQLite use the record's bytes without a copy; r outlives
                    // the step that reads them. The reset at the end is needed before the next
                    // round can bind again.
                    ok = sqlite3_bind_int(put, 1, r.device_id) == SQLITE_OK &&
                         sqlite3_bind_blob(put, 2, r.bytes.data(), int(r.bytes.size()),
                                           SQLITE_STATIC) == SQLITE_OK &&
                         sqlite3_bind_int64(put, 3, ms / 1000) == SQLITE_OK &&
                         sqlite3_bind_int64(put, 4, ms) == SQLITE_OK &&
                         sqlite3_step(put) == SQLITE_DONE && sqlite3_reset(put) == SQLITE_OK;
                }
        };
        store(0, kSeconds);
        vfs.reset_written();
        state.ResumeTiming();
        store(kSeconds, 2 * kSeconds);
        state.PauseTiming();
        written = double(vfs.written()) / double(kSeconds * kMeters);
        // The insert has been reset by now; a statement still running could keep the checkpoint
        // from finishing.
        ok = ok && sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                             nullptr) == SQLITE_OK;
        // Finalized first, because sqlite3_close refuses a connection that still has statements.
        sqlite3_finalize(put);
        sqlite3_close(db);
        if (!ok) state.SkipWithError("the previous layout could not be written");
        disk = double(std::filesystem::file_size(path)) / double(2 * kSeconds * kMeters);
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["written_B_per_record"] = written;
    state.counters["disk_B_per_record"] = disk;
    state.counters["GB_per_day_8_meters"] = written * kMeters * 86400 / 1e9;
}
// One iteration already writes 57,600 records; left to itself, the library would choose how often
// to repeat it.
BENCHMARK(BM_PreviousLayoutCommitPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);

// Commits 3600 batches in the measured hour, where the per-record runs make 28,800 adds.
void BM_StoreBatchedWithValues(benchmark::State& s) { store_hour(s, Commits::EverySecond, true); }
void BM_StoreBatchedRecordsOnly(benchmark::State& s) { store_hour(s, Commits::EverySecond, false); }
void BM_StoreCommitPerRecord(benchmark::State& s) { store_hour(s, Commits::PerRecord, true); }
void BM_StoreCommitPerRecordWithMarks(benchmark::State& s) {
    store_hour(s, Commits::PerRecordWithMarks, true);
}
// "history_values": "every_record".
void BM_StoreBatchedValuesOfEveryRecord(benchmark::State& s) {
    // The last argument turns sparse keeping off for both hours, so the file size reflects it
    // throughout.
    store_hour(s, Commits::EverySecond, true, false);
}
void BM_StoreCommitPerRecordValuesOfEveryRecord(benchmark::State& s) {
    store_hour(s, Commits::PerRecord, true, false);
}
BENCHMARK(BM_StoreBatchedWithValues)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreBatchedRecordsOnly)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreCommitPerRecord)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreCommitPerRecordWithMarks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreBatchedValuesOfEveryRecord)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreCommitPerRecordValuesOfEveryRecord)->Unit(benchmark::kMillisecond)->Iterations(1);
}  // namespace

int main(int argc, char** argv) { return run_benchmarks_quietly(argc, argv); }
