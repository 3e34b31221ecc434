// Energy per period from the stored counters: local days, ISO weeks and
// months, a counter that resets, stretches without readings, a period still
// open, a day of 23 hours; a second meter's rows interleaved throughout.
#include "gw/store/energy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gw/core/plugin/report_values.h"
#include "gw/core/time/time_text.h"
#include "gw/store/history_store.h"
#include "gw/store/value_codec.h"
#include "store/store_fixture.h"
#include "support/zone_guard.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
const double kNone = std::nan("");

// Seconds since the epoch for a local time, so the test's ZoneGuard must already be in place. Text
// that does not parse fails the test but yields 0, and the caller carries on.
int64_t at(const std::string& text) {
    const auto t = parse_time_text(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(0);
}

// A meter's readings every `step_s` from `from` up to before `to` (local
// times), the active counter at `kwh` at `from` and growing `kwh_per_h`;
// the reactive counter is always half of it.
struct Readings {
    const char* from;
    const char* to;
    int step_s;
    double kwh;
    double kwh_per_h;
};

// Every row except the two energy counters is NaN, which stands for no value.
std::vector<double> counters(double kwh) {
    std::vector<double> v(report_value_rows().size(), kNone);
    v[energy_counter_rows()[0]] = kwh;
    v[energy_counter_rows()[1]] = kwh / 2;
    return v;
}

// Walks second by second from the earliest start to the latest end and merges both meters' rows in
// time order. Only one run is current at a time, so `runs` must be in time order and must not
// overlap.
void store_runs(HistoryStore& h, const std::vector<Readings>& runs) {
    int64_t first = INT64_MAX, last = INT64_MIN;
    for (const Readings& r : runs) {
        first = std::min(first, at(r.from));
        last = std::max(last, at(r.to));
    }
    std::vector<NewRecord> batch;
    auto put = [&](int device, int64_t t, std::vector<double> values) {
        NewRecord rec;
        rec.device_id = device;
        // The record carries its values, as a meter's registers do: a row
        // that keeps none is read through `from_record`.
        rec.bytes = encode_values(values);
        rec.at = Clock::from_time_t(t);
        rec.numbers = std::move(values);
        batch.push_back(std::move(rec));
        // Long cases make many thousands of rows, so they are handed over in portions; the rest,
        // fewer than 4096, goes in after the loop.
        if (batch.size() == 4096) {
            h.add(batch);
            batch.clear();
        }
    };
    size_t run = 0;
    int64_t next = runs.empty() ? INT64_MAX : at(runs[0].from);
    // Meter 2 stores every minute, in the same milliseconds, a counter that
    // only falls: mixed in, it would show as resets.
    for (int64_t t = first; t < last; ++t) {
        // `to` is exclusive: a run to 12:00 with a step of 60 has its last reading at 11:59. A run
        // that starts at the second the one before it ends takes over in this same pass, so its
        // first reading is not missed.
        while (run < runs.size() && t >= at(runs[run].to)) {
            ++run;
            next = run < runs.size() ? at(runs[run].from) : INT64_MAX;
        }
        if (run < runs.size() && t == next) {
            const Readings& r = runs[run];
            // Computed from the run's start and not summed up, so no rounding error builds up: 100
            // kWh growing 1 per hour reads 101 after 3600 s.
            put(1, t, counters(r.kwh + r.kwh_per_h * static_cast<double>(t - at(r.from)) / 3600));
            next += r.step_s;
        }
        if ((t - first) % 60 == 0) put(2, t, counters(1e6 - static_cast<double>(t - first)));
    }
    h.add(batch);
}

// What one period should report. `kwh` is the active counter's growth; the reactive one is checked
// against half of it.
struct Expected {
    std::string label;
    double kwh;  // kNone: no readings
    int64_t gap_s;
    int resets;
    bool open;
};

void expect_periods(const std::vector<PeriodEnergy>& got, const std::vector<Expected>& want) {
    // Stops here when the counts differ, as the loop indexes both lists by the same i.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const Expected& w = want[i];
        SCOPED_TRACE(w.label);
        EXPECT_EQ(got[i].period.label, w.label);
        // NaN compares unequal even to itself, so a period without readings needs a check of its
        // own.
        if (std::isnan(w.kwh)) {
            EXPECT_TRUE(std::isnan(got[i].growth[0])) << got[i].growth[0];
        } else {
            EXPECT_NEAR(got[i].growth[0], w.kwh, 1e-6);
            EXPECT_NEAR(got[i].growth[1], w.kwh / 2, 1e-6);
        }
        EXPECT_EQ(got[i].gap_ms, w.gap_s * 1000);
        EXPECT_EQ(got[i].resets, w.resets);
        EXPECT_EQ(got[i].open, w.open);
    }
}

// Asks for meter 1 only, so any row of meter 2 that slipped in would show up as wrong growth or
// resets. The periods are whole calendar ones that touch the range from `since` up to before
// `until`: 2026-12-31 to 2027-01-31 by month gives all of December and all of January.
std::vector<PeriodEnergy> energy_of(const HistoryStore& h, PeriodKind kind, const char* since,
                                    const char* until, const char* now) {
    EnergyQuery q;
    q.device_id = 1;
    q.periods = local_periods(kind, at(since), at(until), 100);
    q.now_ms = at(now) * 1000;
    // Undoes the encoding store_runs put in the record's bytes, so a row read this way gives the
    // same counters as one that kept its values.
    const RecordValues from_record = [](const std::vector<unsigned char>& b) {
        return decode_values(b);
    };
    return h.energy(q, from_record);
}

// Each case fills a fresh database under its own time zone and compares the periods twice, through
// the writing store and through a second one opened on the same file.
TEST(Energy, PerPeriodFromTheCountersAtItsBounds) {
    struct Case {
        const char* name;
        const char* zone;
        std::vector<Readings> runs;
        PeriodKind kind;
        const char* since;
        const char* until;
        const char* now;
        std::vector<Expected> expected;
    };
    // Runs that must close a period end one step past midnight, because `to` is exclusive and the
    // reading at 00:00 is needed. In the reset case the readings go from 11:59 to 12:00 with the
    // counter back at 0; that minute is dropped, leaving 24 - 1/60. In the four-hour case the last
    // reading is at 09:59 and the next at 14:00, so the gap is 4 h and 60 s, yet its growth
    // counts. Across midnight, 21:59 to 02:00 splits into 2 h 1 min and 2 h.
    const Case cases[] = {
        {"each local day its own rate (the days end at 16:00 UTC)",
         kChinaTime,
         {{"2026-12-17 00:00", "2026-12-18 00:00", 60, 100, 1},
          {"2026-12-18 00:00", "2026-12-19 00:01", 60, 124, 2}},
         PeriodKind::Day,
         "2026-12-17",
         "2026-12-19",
         "2026-12-20",
         {{"2026-12-17", 24, 0, 0, false}, {"2026-12-18", 48, 0, 0, false}}},
        {"a counter reset at noon: the minute around it is not counted",
         kChinaTime,
         {{"2026-12-18 00:00", "2026-12-18 12:00", 60, 1000, 1},
          {"2026-12-18 12:00", "2026-12-19 00:01", 60, 0, 1}},
         PeriodKind::Day,
         "2026-12-18",
         "2026-12-19",
         "2026-12-20",
         {{"2026-12-18", 24 - 1.0 / 60, 0, 1, false}}},
        {"four hours without readings: counted, and marked as a gap",
         kChinaTime,
         {{"2026-12-18 00:00", "2026-12-18 10:00", 60, 0, 1},
          {"2026-12-18 14:00", "2026-12-19 00:01", 60, 14, 1}},
         PeriodKind::Day,
         "2026-12-18",
         "2026-12-19",
         "2026-12-20",
         {{"2026-12-18", 24, 4 * 3600 + 60, 0, false}}},
        {"a gap across midnight is shared between the days by time",
         kChinaTime,
         {{"2026-12-17 00:00", "2026-12-17 22:00", 60, 0, 1},
          {"2026-12-18 02:00", "2026-12-19 00:01", 60, 26, 1}},
         PeriodKind::Day,
         "2026-12-17",
         "2026-12-19",
         "2026-12-20",
         {{"2026-12-17", 24, 2 * 3600 + 60, 0, false}, {"2026-12-18", 24, 2 * 3600, 0, false}}},
        {"readings end at noon: the rest is a gap, the next day has none",
         kChinaTime,
         {{"2026-12-18 00:00", "2026-12-18 12:00", 60, 0, 1}},
         PeriodKind::Day,
         "2026-12-18",
         "2026-12-20",
         "2026-12-21",
         {{"2026-12-18", 12 - 1.0 / 60, 12 * 3600 + 60, 0, false},
          {"2026-12-19", kNone, 86400, 0, false}}},
        {"the day in progress: what is counted so far",
         kChinaTime,
         {{"2026-12-18 00:00", "2026-12-18 18:00", 60, 0, 1}},
         PeriodKind::Day,
         "2026-12-18",
         "2026-12-19",
         "2026-12-18 18:00",
         {{"2026-12-18", 18 - 1.0 / 60, 0, 0, true}}},
        {"the day the clocks go forward has 23 hours",
         "CET-1CEST,M3.5.0,M10.5.0/3",
         {{"2027-03-27 23:00", "2027-03-29 00:01", 60, 0, 1}},
         PeriodKind::Day,
         "2027-03-28",
         "2027-03-29",
         "2027-03-30",
         {{"2027-03-28", 23, 0, 0, false}}},
        {"ISO weeks from Monday: a Sunday, then a whole week",
         kChinaTime,
         {{"2026-12-20 00:00", "2026-12-28 00:05", 300, 0, 1}},
         PeriodKind::Week,
         "2026-12-20",
         "2026-12-28",
         "2027-01-10",
         {{"2026-W51", 24, 6 * 86400, 0, false}, {"2026-W52", 168, 0, 0, false}}},
        {"months: the last day of December, the first of January",
         kChinaTime,
         {{"2026-12-31 00:00", "2027-01-02 00:10", 600, 0, 1}},
         PeriodKind::Month,
         "2026-12-31",
         "2027-01-31",
         "2027-03-01",
         {{"2026-12", 24, 30 * 86400, 0, false}, {"2027-01", 24, 30 * 86400, 0, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before store_runs and energy_of, which both turn local times into seconds.
        ZoneGuard zone(c.zone);
        ScratchDir tmp;
        HistoryStore h(tmp.path("h.db"));
        store_runs(h, c.runs);
        expect_periods(energy_of(h, c.kind, c.since, c.until, c.now), c.expected);
        // A reader of its own sees the same.
        const HistoryStore reader(tmp.path("h.db"), true);
        expect_periods(energy_of(reader, c.kind, c.since, c.until, c.now), c.expected);
    }
}

// Rows stored without their report's values are valued by the caller (the
// plug-in's report); rows it cannot value are passed over.
TEST(Energy, RowsWithoutValuesAreValuedByTheCaller) {
    ZoneGuard zone(kChinaTime);
    ScratchDir tmp;
    HistoryStore h(tmp.path("h.db"));
    const int64_t day = at("2026-12-18");
    std::vector<NewRecord> batch;
    // Includes minute 1440, the reading at the closing midnight: 1440 / 6 = 240 tenths, or 24 kWh,
    // the growth expected below. Neither it nor minute 0 is among the unreadable rows, so both
    // bounds of the day have a reading.
    for (int64_t m = 0; m <= 24 * 60; ++m) {
        NewRecord r;
        r.device_id = 1;
        // The counter in tenths of a kWh, as the record's two bytes; every
        // seventh row is not a record the caller can read.
        r.bytes = {static_cast<unsigned char>(m % 7 == 3 ? 0xff : m / 6 / 256),
                   static_cast<unsigned char>(m / 6 % 256)};
        r.at = Clock::from_time_t(day + m * 60);
        batch.push_back(r);
    }
    h.add(batch);
    int asked = 0;
    const RecordValues values = [&](const std::vector<unsigned char>& b) {
        ++asked;
        // An empty result tells the store that this row has no reading.
        if (b.size() != 2 || b[0] == 0xff) return std::vector<double>{};
        return counters((b[0] * 256 + b[1]) / 10.0);
    };
    EnergyQuery q;
    q.device_id = 1;
    q.periods = local_periods(PeriodKind::Day, day, day + 1, 1);
    // Two days after the day began, so the period is closed and not reported as open.
    q.now_ms = (day + 2 * 86400) * 1000;
    const auto got = h.energy(q, values);
    expect_periods(got, {{"2026-12-18", 24, 0, 0, false}});
    // Bounded work: a reading per stretch of 15 minutes and a few more.
    EXPECT_GT(asked, 0);
    // The limit is 96 stretches * 2 + 20 = 212 calls, far below the 1441 rows, so valuing every
    // row would fail here.
    EXPECT_LT(asked, 24 * 4 * 2 + 20);
    // With no function to value them, these rows give no reading at all: the growth is NaN, not
    // zero, and nothing is thrown.
    EXPECT_TRUE(std::isnan(h.energy(q, nullptr)[0].growth[0]));
}

TEST(Energy, OlderLayoutIsRefused) {
    ScratchDir tmp;
    const std::string path = tmp.path("old.db");
    ASSERT_EQ(run_sql(path,
                      "CREATE TABLE records (id INTEGER PRIMARY KEY, device_id INTEGER, "
                      "stored_at TEXT, data BLOB)"),
              "");
    // Opening such a file has to succeed; the refusal is expected from the query, as a
    // HistoryError.
    const HistoryStore old(path, true);
    EnergyQuery q;
    q.periods = local_periods(PeriodKind::Day, 1790000000, 1790000001, 1);
    EXPECT_THROW(old.energy(q, nullptr), HistoryError);
}
}  // namespace
