// Energy per period from the finest tier that holds each period: the same
// figures before and after the records are pruned, and after a file of the
// layout before the tiers is rolled up.
#include <gtest/gtest.h>

#include "gw/store/history_store.h"
#include "store/store_fixture.h"
#include "store/tier_fixture.h"
#include "support/zone_guard.h"

using namespace tiers;

namespace {
constexpr int64_t kDay = 86400;
constexpr size_t kEp = 38;  // total active energy, of report_value_rows()
constexpr int64_t kEnd = 3 * kDay + 3600;

Clock::time_point at(int64_t s) { return Clock::time_point(std::chrono::seconds(kT0 + s)); }

// A record every 20 s for three days and an hour, none for 40 minutes of
// the second day.
void store_days(HistoryStore& h) {
    for (int64_t s = 0; s < kEnd; s += 20)
        if (s < kDay + 30000 || s >= kDay + 32400) h.add(cycle_at(s, {1}));
}

std::vector<PeriodEnergy> energy(const HistoryStore& h, PeriodKind kind) {
    EnergyQuery q;
    q.device_id = 1;
    q.periods = local_periods(kind, kT0, kT0 + kEnd, 100);
    q.now_ms = (kT0 + kEnd + 60) * 1000;
    return h.energy(q, values_of);
}

void expect_same(const std::vector<PeriodEnergy>& a, const std::vector<PeriodEnergy>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t p = 0; p < a.size(); ++p) {
        SCOPED_TRACE(a[p].period.label);
        ASSERT_EQ(a[p].growth.size(), b[p].growth.size());
        for (size_t c = 0; c < a[p].growth.size(); ++c)
            EXPECT_NEAR(a[p].growth[c], b[p].growth[c], 1e-6);
        EXPECT_EQ(a[p].gap_ms, b[p].gap_ms);
        EXPECT_EQ(a[p].resets, b[p].resets);
    }
}

const PeriodKind kKinds[] = {PeriodKind::Day, PeriodKind::Week, PeriodKind::Month};
}  // namespace

// Records pruned in the middle of a day, then all but the last hour's and
// the minute rows before the last day: every period reads as before.
TEST(TierEnergy, PruningRecordsLeavesEveryPeriodsFigures) {
    ZoneGuard zone(kChinaTime);
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    store_days(h);
    std::map<PeriodKind, std::vector<PeriodEnergy>> before;
    for (PeriodKind k : kKinds) before[k] = energy(h, k);
    ASSERT_GT(before[PeriodKind::Day][1].gap_ms, 0);
    ASSERT_GT(before[PeriodKind::Day][1].growth[0], 0);
    const struct {
        const char* name;
        int64_t raw_cut, minute_cut;
    } prunes[] = {
        {"records of the first day and a half", kDay + 12345, 0},
        {"records but the last hour, minutes of the first two days", kEnd - 3600, 2 * kDay},
    };
    for (const auto& p : prunes) {
        SCOPED_TRACE(p.name);
        ASSERT_GT(h.prune(at(p.raw_cut)), 0);
        if (p.minute_cut) h.prune(Tier::Minute, at(p.minute_cut));
        for (PeriodKind k : kKinds) expect_same(energy(h, k), before[k]);
    }
}

// A file of the layout before the tiers reads the same energy once its
// records are rolled up and pruned.
TEST(TierEnergy, AMigratedFileReadsTheSameEnergy) {
    ZoneGuard zone(kChinaTime);
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    std::vector<PeriodEnergy> before;
    {
        HistoryStore h(db);
        store_days(h);
        before = energy(h, PeriodKind::Day);
    }
    ASSERT_EQ(run_sql(db,
                      "DROP TABLE minutes; DROP TABLE quarters; DROP TABLE rollups; "
                      "PRAGMA user_version = 3"),
              "");
    HistoryStore h(db);
    h.set_record_values(values_of);
    while (h.roll_up(std::chrono::milliseconds(5))) {
    }
    ASSERT_GT(h.prune(at(kEnd - 3600)), 0);
    expect_same(energy(h, PeriodKind::Day), before);
}

// Demand per quarter hour: the mean power of each, the month's highest
// marked, the same from the records and from the tiers once they are pruned.
TEST(TierEnergy, DemandPerQuarterHourAndTheMonthsHighest) {
    ZoneGuard zone(kChinaTime);
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    h.keep_values_sparsely(false);
    // 0.01 kWh a second (36 kW), three times that in the fourth quarter hour.
    double kwh = 1000;
    for (int64_t s = 0; s < 2 * 3600; s += 10) {
        auto batch = cycle_at(s, {1});
        batch[0].numbers[kEp] = kwh;
        h.add(batch);
        kwh += s >= 2700 && s < 3600 ? 0.3 : 0.1;
    }
    DemandQuery q;
    q.device_id = 1;
    q.since_s = kT0;
    q.until_s = kT0 + 2 * 3600;
    q.now_ms = (kT0 + 3 * 3600) * 1000;
    const DemandSeries before = h.demand(q, values_of);
    ASSERT_EQ(before.quarters.size(), 8u);
    EXPECT_NEAR(before.kw[1], 36, 1e-6);
    EXPECT_NEAR(before.kw[3], 108, 0.05 * 36);
    ASSERT_EQ(before.peaks.size(), 1u);
    EXPECT_EQ(before.peaks[0].quarter, 3u);
    ASSERT_GT(h.prune(at(2 * 3600 - 60)), 0);
    const DemandSeries after = h.demand(q, values_of);
    ASSERT_EQ(after.kw.size(), before.kw.size());
    for (size_t i = 0; i < after.kw.size(); ++i) EXPECT_NEAR(after.kw[i], before.kw[i], 1e-6) << i;
    ASSERT_EQ(after.peaks.size(), 1u);
    EXPECT_EQ(after.peaks[0].quarter, 3u);
}
