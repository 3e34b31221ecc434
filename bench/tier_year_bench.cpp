// A simulated year of 8 meters read every second, in the history's tiers:
// the first eleven months as quarter-hour rows made from every second's
// report (through the store's own rollup and packing, written to its tier
// table directly), then the last month as records stored through the
// store one second at a time (the rollups made as they commit), pruned
// hourly to 24 hours of records, 30 days of minutes and the year of
// quarters, within the default bound of 256 MiB. Prints the file's size by
// tier (dbstat) and the bytes written per record over the last day
// (through a counting VFS). `--days N` shortens the stored month;
// `--stored-only` leaves the months before out, `--no-prune` keeps every
// record, `--no-values` stores records without values (so no rollups): the
// bytes written beside those of the records alone.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "gw/store/history_store.h"
#include "gw/store/scaled_values.h"
#include "gw/store/statement.h"
#include "gw/store/tier_row.h"
#include "support/small_disk_vfs.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int kMeters = 8;
constexpr int64_t kDay = 86400;
constexpr int64_t kYearDays = 365;
const int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z

// A small, fast generator of noise: the same numbers in every run.
struct Noise {
    uint64_t s;
    double uniform() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return double(s >> 11) / double(1ULL << 53);
    }
    // About normal, of deviation 1.
    double normal() { return (uniform() + uniform() + uniform() + uniform() - 2) * 1.7320508; }
};

double round_to(double v, int decimals) {
    const double p = std::pow(10.0, decimals);
    return std::round(v * p) / p;
}

// A meter as the plug-in reports it: a daily load, voltages about 230 V
// with noise, powers from them, energies counted on. 44 values.
struct SimMeter {
    int id = 1;
    Noise noise{0};
    double kwh = 10000, kvarh = 4000;

    std::vector<double> report(int64_t t) {
        const double day = 2 * M_PI * double(t % kDay) / kDay;
        const double load =
            (20 + 4 * id) * (0.65 + 0.35 * std::sin(day - 2.0)) * (1 + 0.02 * noise.normal());
        std::vector<double> v = {1, 40};
        double u[3], i[3];
        for (int p = 0; p < 3; ++p)
            u[p] = round_to(230 + 2.5 * std::sin(day) + p * 0.7 + 0.4 * noise.normal(), 2);
        const double u_avg = round_to((u[0] + u[1] + u[2]) / 3, 2);
        v.insert(v.end(), {u[0], u[1], u[2], u_avg});
        for (int p = 0; p < 3; ++p) v.push_back(round_to(u[p] * 1.732 + 0.3 * noise.normal(), 2));
        v.push_back(round_to((v[6] + v[7] + v[8]) / 3, 2));
        for (int p = 0; p < 3; ++p)
            i[p] = round_to(load * (1 + 0.08 * p) + 0.3 * noise.normal(), 3);
        v.insert(v.end(), {i[0], i[1], i[2], round_to((i[0] + i[1] + i[2]) / 3, 3),
                           round_to(std::fabs(i[1] - i[0]) + 0.1 * noise.uniform(), 3)});
        const double pf = round_to(0.93 + 0.03 * std::sin(day) + 0.003 * noise.normal(), 3);
        const double tanphi = std::tan(std::acos(pf));
        double pt = 0, qt = 0, st = 0;
        std::vector<double> ps, qs, ss;
        for (int p = 0; p < 3; ++p) {
            const double s = u[p] * i[p] / 1000;
            ps.push_back(round_to(s * pf, 3));
            qs.push_back(round_to(s * pf * tanphi, 3));
            ss.push_back(round_to(s, 3));
            pt += ps.back();
            qt += qs.back();
            st += ss.back();
        }
        v.insert(v.end(), ps.begin(), ps.end());
        v.push_back(round_to(pt, 3));
        v.insert(v.end(), qs.begin(), qs.end());
        v.push_back(round_to(qt, 3));
        v.insert(v.end(), ss.begin(), ss.end());
        v.push_back(round_to(st, 3));
        for (int p = 0; p < 4; ++p) v.push_back(pf);
        v.push_back(round_to(50 + 0.02 * noise.normal(), 2));
        for (int p = 0; p < 3; ++p) v.push_back(round_to(120 * p + 0.3 * noise.normal(), 1));
        kwh += pt / 3600;
        kvarh += qt / 3600;
        for (int p = 0; p < 3; ++p) v.push_back(round_to(kwh / 3 + p, 2));
        v.push_back(round_to(kwh, 2));
        for (int p = 0; p < 3; ++p) v.push_back(round_to(kvarh / 3 + p, 2));
        v.push_back(round_to(kvarh, 2));
        v.push_back(std::nan(""));
        return v;
    }
};

std::string scratch_dir() {
    std::string dir = (std::filesystem::temp_directory_path() / "kovrin-year-XXXXXX").string();
    return mkdtemp(dir.data());
}

// The quarter rows of [from, to) seconds, every second's report rolled up
// by minute and then by quarter hour as the store does, in one transaction
// a day.
void write_quarters(HistoryStore& h, std::vector<SimMeter>& meters, int64_t from, int64_t to) {
    const Connection& db = h.connection();
    for (int64_t day = from; day < to; day += kDay) {
        Transaction txn(db);
        Statement put(db, "INSERT INTO quarters(id, row) VALUES(?, ?)");
        for (SimMeter& m : meters)
            for (int64_t q = day; q < day + kDay; q += 900) {
                TierAccumulator quarter;
                for (int64_t minute = q; minute < q + 900; minute += 60) {
                    TierAccumulator acc;
                    for (int64_t t = minute; t < minute + 60; ++t)
                        acc.add(first_id_at(t) + m.id * 8000, m.report(t));
                    quarter.merge(acc.row());
                }
                const auto bytes = encode_tier_row(quarter.row(), first_id_at(q));
                put.bind(1, tier_id(m.id, q)).bind(2, bytes.data(), bytes.size()).run();
            }
        txn.commit();
    }
}

std::vector<NewRecord> cycle(std::vector<SimMeter>& meters, int64_t t) {
    std::vector<NewRecord> batch;
    for (SimMeter& m : meters) {
        NewRecord r;
        r.device_id = m.id;
        r.bytes.resize(113);
        for (size_t i = 0; i < r.bytes.size(); ++i)
            r.bytes[i] = static_cast<unsigned char>(i * 7 + t * 3 + m.id);
        r.at = Clock::time_point(std::chrono::milliseconds(t * 1000 + 37 * m.id));
        r.numbers = m.report(t);
        batch.push_back(std::move(r));
    }
    return batch;
}

Clock::time_point at(int64_t t) { return Clock::time_point(std::chrono::seconds(t)); }

// Bytes this process has read through read(2) and its kind, /proc/self/io.
int64_t bytes_read() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    char key[64];
    long long v = 0;
    int64_t out = -1;
    while (std::fscanf(f, "%63s %lld", key, &v) == 2)
        if (std::strcmp(key, "rchar:") == 0) out = v;
    std::fclose(f);
    return out;
}

// The kernel's cached pages of the files dropped: the next read is from disk.
void drop_cache(const std::string& path) {
    for (const char* ext : {"", "-wal"}) {
        const int fd = ::open((path + ext).c_str(), O_RDONLY);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// The page's views, cold: a reader just opened on a file out of the cache.
void print_reads(const std::string& path, int64_t end) {
    const struct {
        const char* name;
        int64_t span, step;
        bool tier;
    } views[] = {
        {"week, quarter rows (step 900)", 7 * kDay, 900, true},
        {"year, quarter rows (step 900)", 365 * kDay, 900, true},
        {"day, minute rows (step 60)", kDay, 60, true},
        {"day, records (step 44)", kDay, 44, false},
    };
    std::printf("%-32s %8s %10s %10s\n", "view, cold", "points", "ms", "read kB");
    for (const auto& v : views) {
        drop_cache(path);
        const ScaledValues reader(path);
        const int64_t before = bytes_read();
        const auto t0 = std::chrono::steady_clock::now();
        int64_t covered = 0;
        const auto points = v.tier
                                ? reader.pick_tier(v.step >= 900 ? Tier::Quarter : Tier::Minute, 1,
                                                   end - v.span, end, v.step, 366 * 96, covered)
                                : reader.pick(1, end - v.span, end, v.step, 2000);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        std::printf("%-32s %8zu %10.1f %10.1f\n", v.name, points.size(), ms,
                    double(bytes_read() - before) / 1000);
    }
}

void print_sizes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT name, COUNT(*), SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 3 DESC", -1, &s,
        nullptr);
    std::printf("%-14s %10s %14s\n", "table", "pages", "bytes");
    while (sqlite3_step(s) == SQLITE_ROW)
        std::printf("%-14s %10lld %14lld\n",
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                    static_cast<long long>(sqlite3_column_int64(s, 1)),
                    static_cast<long long>(sqlite3_column_int64(s, 2)));
    sqlite3_finalize(s);
    const char* counts[] = {"SELECT COUNT(*), AVG(length(row)) FROM minutes",
                            "SELECT COUNT(*), AVG(length(row)) FROM quarters",
                            "SELECT COUNT(*), 0 FROM records", "PRAGMA freelist_count"};
    for (const char* sql : counts) {
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW)
            std::printf("%-48s %12lld %8.1f\n", sql,
                        static_cast<long long>(sqlite3_column_int64(s, 0)),
                        sqlite3_column_count(s) > 1 ? sqlite3_column_double(s, 1) : 0.0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
}
}  // namespace

int main(int argc, char** argv) {
    int64_t stored_days = 31;
    bool quarters = true;  // --stored-only: without the months before
    bool prune = true;     // --no-prune: every record kept, as before the tiers' keeps
    bool values = true;    // --no-values: records without values, so no rollups
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-prune") == 0) prune = false;
        if (std::strcmp(argv[i], "--no-values") == 0) values = false;
        if (std::strcmp(argv[i], "--days") == 0 && i + 1 < argc)
            stored_days = std::atoll(argv[++i]);
        if (std::strcmp(argv[i], "--stored-only") == 0) quarters = false;
    }
    const std::string dir = scratch_dir();
    const std::string path = dir + "/year.db";
    std::vector<SimMeter> meters;
    for (int m = 1; m <= kMeters; ++m) meters.push_back({m, Noise{0x9e3779b97f4a7c15ULL * m}});
    const int64_t stored_from = kStart + (kYearDays - stored_days) * kDay;
    const int64_t end = kStart + kYearDays * kDay;
    SmallDiskVfs& vfs = SmallDiskVfs::get();
    const auto began = std::chrono::steady_clock::now();
    {
        HistoryStore h(path, false, SmallDiskVfs::name());
        h.set_max_bytes(256LL << 20);
        if (quarters) write_quarters(h, meters, kStart, stored_from);
        const auto quarters_done = std::chrono::steady_clock::now();
        std::fprintf(stderr, "quarters of %lld days: %.0f s\n",
                     static_cast<long long>(kYearDays - stored_days),
                     std::chrono::duration<double>(quarters_done - began).count());
        int64_t written_before = 0, records_last_day = 0;
        for (int64_t t = stored_from; t < end; ++t) {
            if (t == end - kDay) written_before = static_cast<int64_t>(vfs.written());
            auto batch = cycle(meters, t);
            if (!values)
                for (NewRecord& r : batch) r.numbers.clear();
            h.add(batch);
            if (t >= end - kDay) records_last_day += kMeters;
            if (prune && (t - stored_from) % 3600 == 3599) {
                h.prune(at(t - kDay));
                h.prune(Tier::Minute, at(t - 30 * kDay));
                h.prune(Tier::Quarter, at(t - 10 * 365 * kDay));
            }
        }
        const double per_record =
            double(static_cast<int64_t>(vfs.written()) - written_before) / double(records_last_day);
        std::printf("written per record over the last day: %.1f B\n", per_record);
        sqlite3_wal_checkpoint_v2(h.connection().get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                  nullptr, nullptr);
    }
    std::printf("file: %.1f MiB after %lld stored days (%.0f s)\n",
                double(std::filesystem::file_size(path)) / (1 << 20),
                static_cast<long long>(stored_days),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    print_sizes(path);
    print_reads(path, end);
    if (!std::getenv("KOVRIN_KEEP_YEAR"))
        std::filesystem::remove_all(dir);
    else
        std::printf("kept: %s\n", path.c_str());
    return 0;
}
