// A wall clock that jumps: the history keeps every record with the time it
// was given, prunes nothing by age and keeps its time axis (row ids) where
// it was until the clock has settled, so that a clock that was years ahead
// for a while neither prunes the history nor hides the days after it.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "gw/core/plugin/report_values.h"
#include "gw/outputs/history_output.h"
#include "gw/store/clock_watch.h"
#include "gw/store/history_store.h"
#include "store/store_fixture.h"
#include "support/zone_guard.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
constexpr int64_t kMin = 60 * 1000, kHour = 60 * kMin, kDay = 24 * kHour;

TEST(ClockWatch, TrustsAClockThatMovesWithTheSteadyOneAndSettlesAfterAJump) {
    struct Reading {
        int64_t wall_ms, steady_ms;
        bool settled;
    };
    const int64_t t = 1790000000000;  // the history's newest row
    const struct {
        const char* name;
        std::vector<Reading> readings;
    } cases[] = {
        {"a start a year after the newest row",
         {{t + 366 * kDay, 0, true}, {t + 366 * kDay + 1000, 1000, true}}},
        {"a start years ahead, trusted once it kept its time 10 minutes",
         {{t + 3650 * kDay, 0, false},
          {t + 3650 * kDay + 9 * kMin, 9 * kMin, false},
          {t + 3650 * kDay + 10 * kMin, 10 * kMin, true}}},
        {"a start behind the newest row", {{t - 2000, 0, false}}},
        {"a step of an hour forward", {{t, 0, true}, {t + kHour + 1000, 1000, true}}},
        {"a step of two days forward, and back",
         {{t, 0, true},
          {t + 2 * kDay + 1000, 1000, false},
          {t + 2000, 2000, false},
          {t + 12 * kMin, 12 * kMin, true}}},
        {"a step of two seconds back", {{t, 0, true}, {t - 1000, 1000, false}}},
        {"a step back within a second", {{t, 0, true}, {t + 500, 1000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockWatch watch;
        for (size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            watch.see(r.wall_ms, r.steady_ms, t);
            EXPECT_EQ(watch.settled(), r.settled) << "reading " << i;
        }
    }
}

// A report whose energy counters read `kwh`.
Event counters_event(int device, double kwh) {
    std::vector<double> v(report_value_rows().size(), std::nan(""));
    v[energy_counter_rows()[0]] = kwh;
    v[energy_counter_rows()[1]] = kwh / 2;
    return values_event(device, v);
}

// One run of the runner whose wall clock reads `from` at its start: a
// record and its report every second.
void run_at(HistoryStore& store, int keep_days, Clock::time_point from, int records, double kwh,
            Recorder* said = nullptr) {
    // Under a lock: a 64-bit atomic needs libatomic on the 32-bit target.
    std::mutex wall_mutex;
    int64_t wall_ms = 0;
    EventBus bus;
    HistoryOutput out(store, bus, keep_days);
    out.set_wall_clock([&] {
        std::lock_guard<std::mutex> hold(wall_mutex);
        return Clock::time_point(std::chrono::milliseconds(wall_ms));
    });
    bus.add(out, out.options());
    if (said) bus.add(*said, OutputOptions("recorder"));
    for (int i = 0; i < records; ++i) {
        const auto at = from + std::chrono::seconds(i);
        {
            std::lock_guard<std::mutex> hold(wall_mutex);
            wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch())
                          .count();
        }
        // A cycle's events reach the history together, as a meter publishes them.
        bus.publish(std::vector<Event>{history_event(1, static_cast<unsigned char>(i), at),
                                       counters_event(1, kwh + 0.01 * i)});
        ASSERT_TRUE(bus.flush());
    }
    bus.finish();
}

TEST(ClockJump, AClockYearsAheadForOneRunNeitherPrunesNorHidesTheDayAfter) {
    ZoneGuard zone("UTC0");
    ScratchDir tmp;
    HistoryStore store(tmp.path("h.db"));
    store.keep_values_sparsely(false);
    // Seconds in 64 bits: a 32-bit time_t holds them, not their milliseconds.
    const int64_t day_s = 1790035200;  // 00:00 UTC
    const auto day = Clock::time_point(std::chrono::seconds(day_s));
    const auto morning = day + std::chrono::hours(8);
    run_at(store, 30, morning, 50, 100.0);
    Recorder said;
    run_at(store, 30, morning + std::chrono::hours(24 * 3650), 10, 100.5, &said);
    int64_t kept = 0, ahead = 0;
    store.each(1, [&](const StoredRecord& r) {
        ++kept;
        ahead += r.clock == StoredRecord::Ahead;
    });
    EXPECT_EQ(kept, 60) << "pruned by a clock years ahead";
    EXPECT_EQ(ahead, 10);
    const auto warnings = said.bodies<WarningBody>();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("the clock moved"), std::string::npos);

    // The clock is back: the rest of the day is stored, and read, as that day.
    run_at(store, 30, morning + std::chrono::hours(1), 62, 101.0);
    EnergyQuery q;
    q.device_id = 1;
    q.periods = local_periods(PeriodKind::Day, day_s, day_s + 1, 2);
    q.now_ms = (day_s + 86400) * 1000;
    const auto energy = store.energy(q, RecordValues());
    ASSERT_EQ(energy.size(), 1u);
    EXPECT_NEAR(energy[0].growth[0], 101.61 - 100.0, 1e-6);
}
// A record that waited in the history's queue (a slow commit before it)
// carries a time behind the clock by that wait: that is no step back.
TEST(ClockJump, ARecordThatWaitedInTheQueueIsNoClockStep) {
    ScratchDir tmp;
    HistoryStore store(tmp.path("h.db"));
    EventBus bus;
    HistoryOutput out(store, bus);
    Recorder said;
    bus.add(out, out.options());
    bus.add(said, OutputOptions("recorder"));
    const auto made = Clock::now();
    bus.publish(history_event(1, 1, made));
    ASSERT_TRUE(bus.flush());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Made 100 ms after the first, taken 1.5 s after it.
    bus.publish(history_event(1, 2, made + std::chrono::milliseconds(100)));
    ASSERT_TRUE(bus.flush());
    bus.finish();
    EXPECT_TRUE(said.bodies<WarningBody>().empty()) << said.bodies<WarningBody>()[0].message;
    store.each(1, [](const StoredRecord& r) { EXPECT_EQ(r.clock, StoredRecord::On) << r.seq; });
}
}  // namespace
