// The rollup tiers: rows per minute and per quarter hour made as records
// are committed, complete after a SIGKILL, built for the rows of a file made
// before them, and pruned by their keeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gw/outputs/history_output.h"
#include "store/store_fixture.h"
#include "store/tier_fixture.h"

using namespace tiers;

namespace {
constexpr size_t kUa = 2, kIa = 10, kPf = 27, kEp = 38;  // rows of report_value_rows()

void store_seconds(HistoryStore& h, int64_t from, int64_t to, const std::vector<int>& meters) {
    for (int64_t s = from; s < to; ++s) h.add(cycle_at(s, meters));
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What a period of meter 1's reports over [from, to) seconds must give.
void expect_period(const TierRow& row, int64_t from, int64_t to) {
    double sum = 0, lo = INFINITY, hi = -INFINITY, pf = 0;
    for (int64_t s = from; s < to; ++s) {
        const auto v = report_at(s, 1);
        sum += v[kUa];
        lo = std::min(lo, v[kIa]);
        hi = std::max(hi, v[kIa]);
        pf += v[kPf];
    }
    const double n = double(to - from);
    EXPECT_EQ(row.cycles, to - from);
    EXPECT_NEAR(row.values[kUa].avg, sum / n, 0.05);  // to the readings' 0.1 V
    EXPECT_NEAR(row.values[kPf].avg, pf / n, 0.0005);
    EXPECT_EQ(row.values[kIa].min, lo);
    EXPECT_EQ(row.values[kIa].max, hi);
    EXPECT_EQ(row.values[kEp].first, report_at(from, 1)[kEp]);
    EXPECT_EQ(row.values[kEp].last, report_at(to - 1, 1)[kEp]);
    EXPECT_TRUE(std::isnan(row.values[43].avg));
}
}  // namespace

// What is packed reads back the same; anything else is refused.
TEST(TierRows, PackedRowsReadBackAsTheyWereMade) {
    const double nan = std::nan("");
    const struct {
        const char* name;
        TierRow row;
    } cases[] = {
        {"a ratio, a voltage's range, an energy's readings",
         {60,
          1500,
          9000,
          {{1, nan, nan, nan, nan}, {20, nan, nan, nan, nan}, {230.12, 229.5, 231.01, nan, nan}}}},
        {"a counter that went down (a reset)",
         {3, 1000, 1000, std::vector<TierValue>(kEp + 1, TierValue{})}},
        {"no short decimal form", {2, 1200, 1100, {{1.0 / 3, nan, nan, nan, nan}}}},
        {"no readings at all", {0, 1000, 1000, {}}},
    };
    // A meter's minute: phases, means and totals kept as differences.
    TierAccumulator minute;
    for (int64_t t = 0; t < 60; ++t) minute.add(first_id_at(kT0 + t), report_at(t, 1));
    std::vector<std::pair<const char*, TierRow>> rows;
    for (const auto& c : cases) rows.emplace_back(c.name, c.row);
    rows.emplace_back("a minute of a meter's reports", minute.row());
    for (const auto& [name, made] : rows) {
        SCOPED_TRACE(name);
        TierRow row = made;
        if (row.values.size() > kEp) {
            row.values[kEp].first = 125000.5;
            row.values[kEp].last = 12.25;
        }
        const auto back = decode_tier_row(encode_tier_row(row, 1000), 1000);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->cycles, row.cycles);
        EXPECT_EQ(back->first_id, row.first_id);
        EXPECT_EQ(back->last_id, row.last_id);
        ASSERT_EQ(back->values.size(), row.values.size());
        for (size_t i = 0; i < row.values.size(); ++i) {
            const TierValue &a = row.values[i], &b = back->values[i];
            const TierKind k = tier_kind(i);
            EXPECT_TRUE(same(a.shown(k), b.shown(k))) << i;
            if (k == TierKind::Range) {
                EXPECT_TRUE(same(a.min, b.min) && same(a.max, b.max)) << i;
            }
            if (k == TierKind::Counter) {
                EXPECT_TRUE(same(a.first, b.first)) << i;
            }
        }
    }
    auto bytes = encode_tier_row(cases[0].row, 0);
    EXPECT_FALSE(decode_tier_row(std::vector<unsigned char>(bytes.begin(), bytes.end() - 1), 0));
    bytes[0] = 9;
    EXPECT_FALSE(decode_tier_row(bytes, 0));
}

// Every minute and quarter hour of a meter's reports, written once the
// first record after their quarter hour comes, whatever other meters store.
TEST(Tiers, MinutesAndQuartersOfTheStoredReports) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    store_seconds(h, 0, 29 * 60 + 59, {1, 2});
    EXPECT_EQ(tier_rows(h, Tier::Minute, 1).size(), 15u);
    store_seconds(h, 29 * 60 + 59, 30 * 60 + 1, {1, 2});
    const auto minutes = tier_rows(h, Tier::Minute, 1);
    ASSERT_EQ(minutes.size(), 30u);
    EXPECT_EQ(minutes.begin()->first, kT0);
    h.tier(Tier::Minute, 1, kT0 + 300, kT0 + 301,
           [&](const TierPoint& p) { expect_period(p.row, 300, 360); });
    int quarters = 0;
    h.tier(Tier::Quarter, 1, 0, INT64_MAX, [&](const TierPoint& p) {
        EXPECT_EQ(p.start_s, kT0 + 900 * quarters);
        expect_period(p.row, 900 * quarters, 900 * (quarters + 1));
        ++quarters;
    });
    EXPECT_EQ(quarters, 2);
    EXPECT_EQ(tier_rows(h, Tier::Minute, 2).size(), 30u);
}

// A writer killed in the middle of a minute: after the restart the minute
// and its quarter are the rows a writer never stopped makes, from the stored
// records (scaled through the plug-in where they were stored without values).
TEST(Tiers, ASigkilledWriterLeavesNoPeriodShort) {
    ScratchDir tmp;
    const std::string killed = tmp.path("killed.db"), whole = tmp.path("whole.db");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HistoryStore h(killed);
        store_seconds(h, 0, 90, {1, 2});
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    {
        HistoryStore h(killed);
        h.set_record_values(values_of);
        store_seconds(h, 90, 901, {1, 2});
    }
    {
        HistoryStore h(whole);
        store_seconds(h, 0, 901, {1, 2});
    }
    const HistoryStore a(killed, true), b(whole, true);
    for (Tier tier : {Tier::Minute, Tier::Quarter})
        for (int meter : {1, 2}) {
            EXPECT_EQ(tier_rows(a, tier, meter), tier_rows(b, tier, meter));
            EXPECT_FALSE(tier_rows(a, tier, meter).empty());
        }
    a.tier(Tier::Minute, 1, kT0 + 60, kT0 + 61,
           [&](const TierPoint& p) { expect_period(p.row, 60, 120); });
}

// A history of the layout before the tiers: its rows are rolled up a step
// at a time, also across a restart, to the rows the tiers make live; the
// records not rolled up yet are not pruned.
TEST(Tiers, AFileOfTheLayoutBeforeRollsUpItsRows) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    std::map<int64_t, std::vector<unsigned char>> live;
    {
        HistoryStore h(db);
        store_seconds(h, 0, 1200, {1, 2});
        live = tier_rows(h, Tier::Minute, 2);
    }
    ASSERT_EQ(run_sql(db,
                      "DROP TABLE minutes; DROP TABLE quarters; DROP TABLE rollups; "
                      "PRAGMA user_version = 3"),
              "");
    {
        HistoryStore h(db);
        h.set_record_values(values_of);
        EXPECT_EQ(h.prune(Clock::time_point(std::chrono::seconds(kT0 + 7200))), 0);
        EXPECT_TRUE(h.roll_up(std::chrono::milliseconds(0)));
        EXPECT_LT(tier_rows(h, Tier::Minute, 2).size(), live.size());
    }
    HistoryStore h(db);
    h.set_record_values(values_of);
    while (h.roll_up(std::chrono::milliseconds(0))) {
    }
    EXPECT_EQ(tier_rows(h, Tier::Minute, 2), live);
    EXPECT_EQ(tier_rows(h, Tier::Quarter, 1).size(), 1u);
    // Only the quarter hour still open keeps its records.
    EXPECT_EQ(h.prune(Clock::time_point(std::chrono::seconds(kT0 + 1199))), 2 * 900);
}

// At start, before any record comes, each tier loses what is older than
// its keep, counted back from the newest record.
TEST(Tiers, EachTierIsPrunedByItsKeep) {
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    for (int64_t s = 0; s < 3 * 3600 + 300; s += 10) h.add(cycle_at(s, {1}));
    const int64_t newest = kT0 + 3 * 3600 + 290;
    EventBus bus;
    HistoryOutput out(
        h, bus,
        HistoryKeep{std::chrono::minutes(10), std::chrono::minutes(30), std::chrono::hours(2)});
    out.set_wall_clock([&] { return Clock::time_point(std::chrono::seconds(newest + 5)); });
    out.on_tick();
    std::vector<int64_t> raw;
    h.each(1, [&](const StoredRecord& r) { raw.push_back(r.stored_unix); });
    ASSERT_FALSE(raw.empty());
    EXPECT_GE(raw.front(), newest - 600);
    EXPECT_LE(raw.front(), newest - 540);
    const struct {
        Tier tier;
        int64_t keep_s;
    } kept[] = {{Tier::Minute, 1800}, {Tier::Quarter, 7200}};
    for (const auto& k : kept) {
        const auto rows = tier_rows(h, k.tier, 1);
        ASSERT_FALSE(rows.empty());
        EXPECT_GE(rows.begin()->first, newest - k.keep_s);
        EXPECT_LT(rows.begin()->first, newest - k.keep_s + tier_span_s(k.tier));
    }
}

// A history held to a small bound: delivered records go first, oldest
// first; records an uplink still owes stay while the oldest minute rows
// can give the room; the quarter rows stay longest.
TEST(Tiers, TheSizeBoundTakesRecordsFirstThenMinutes) {
    const struct {
        const char* name;
        bool delivered;
        int64_t max_kib, seconds, every_s;
    } cases[] = {
        {"delivered records", true, 512, 3600, 1},
        {"records an uplink owes", false, 640, 36000, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const std::string db = tmp.path("h.db");
        HistoryStore h(db);
        h.set_max_bytes(c.max_kib * 1024);
        h.track_uplink("up", {1});
        int64_t stored = 0;
        for (int64_t s = 0; s < c.seconds; s += c.every_s) {
            const auto batch = h.add(cycle_at(s, {1}));
            ++stored;
            if (c.delivered) h.set_delivered("up", batch.newest);
        }
        EXPECT_LE(sql_number(db, "PRAGMA page_count") * sql_number(db, "PRAGMA page_size"),
                  c.max_kib * 1024);
        int64_t raw = 0;
        h.each(1, [&](const StoredRecord&) { ++raw; });
        const auto minutes = tier_rows(h, Tier::Minute, 1);
        ASSERT_FALSE(minutes.empty());
        EXPECT_EQ(tier_rows(h, Tier::Quarter, 1).size(), size_t(c.seconds / 900 - 1));
        if (c.delivered) {
            EXPECT_LT(raw, stored * 9 / 10);
            EXPECT_EQ(minutes.size(), size_t(c.seconds / 900 - 1) * 15);
        } else {
            EXPECT_EQ(raw, stored);
            EXPECT_GT(minutes.begin()->first, kT0);
            EXPECT_EQ(minutes.rbegin()->first, kT0 + c.seconds - 900 - 60);
        }
    }
}
