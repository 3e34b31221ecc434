// Calendar periods of local time: where days, ISO weeks and months begin in
// zones with an offset, with summer time and with a midnight the clocks skip.
#include "gw/core/time/local_periods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gw/core/time/time_text.h"
#include "support/zone_guard.h"

using namespace kovrin::gw;

namespace {
// Central Europe: summer time from the last Sunday of March (02:00 -> 03:00)
// to the last Sunday of October (03:00 -> 02:00).
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// Clocks go forward at the midnight that ends the first Saturday of
// September: that Sunday begins at 01:00.
constexpr const char* kSkippedMidnight = "<-03>3<-02>,M9.1.6/24,M4.1.6/24";

// The text is read as local time of the zone in force, so a ZoneGuard must be set up before the
// call. A text that does not parse fails the test through EXPECT and yields 0, since ASSERT cannot
// be used in a function that returns a value.
int64_t at(const std::string& text) {
    const auto t = parse_time_text(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(0);
}

// A period is expected whole even where the range only touches it: two minutes around a midnight
// give two full days. The end of the range is exclusive, so a range up to Monday 2027-03-29 00:00
// gives week 12 but not week 13.
TEST(LocalPeriods, BeginAtLocalMidnightsMondaysAndFirsts) {
    struct Case {
        const char* name;
        const char* zone;
        PeriodKind kind;
        const char* since;  // local time of the zone
        const char* until;
        // label, first instant (with its offset), length in hours
        std::vector<std::tuple<std::string, std::string, int>> expected;
    };
    // Lengths are elapsed hours, so a change of the clocks shows in them. With the skipped
    // midnight, 4 September begins at 03:00 UTC and the next day at 01:00-02:00, again 03:00 UTC:
    // 24 hours. That next day ends at 02:00 UTC, after 23. An ISO week belongs to the year of its
    // Thursday, so the one beginning on 2024-12-30 is 2025-W01.
    const Case cases[] = {
        {"days in a zone ahead of UTC",
         kChinaTime,
         PeriodKind::Day,
         "2026-12-17 23:59",
         "2026-12-18 00:01",
         {{"2026-12-17", "2026-12-17T00:00:00+08:00", 24},
          {"2026-12-18", "2026-12-18T00:00:00+08:00", 24}}},
        {"a day that begins at its own midnight",
         kChinaTime,
         PeriodKind::Day,
         "2026-12-18",
         "2026-12-18 00:00:01",
         {{"2026-12-18", "2026-12-18T00:00:00+08:00", 24}}},
        {"spring forward: a day of 23 hours",
         kCentralEurope,
         PeriodKind::Day,
         "2027-03-28 12:00",
         "2027-03-29 01:00",
         {{"2027-03-28", "2027-03-28T00:00:00+01:00", 23},
          {"2027-03-29", "2027-03-29T00:00:00+02:00", 24}}},
        {"fall back: a day of 25 hours",
         kCentralEurope,
         PeriodKind::Day,
         "2027-10-31 02:30",
         "2027-10-31 23:00",
         {{"2027-10-31", "2027-10-31T00:00:00+02:00", 25}}},
        {"a skipped midnight: the day begins at 01:00",
         kSkippedMidnight,
         PeriodKind::Day,
         "2027-09-04 12:00",
         "2027-09-05 12:00",
         {{"2027-09-04", "2027-09-04T00:00:00-03:00", 24},
          {"2027-09-05", "2027-09-05T01:00:00-02:00", 23}}},
        {"ISO weeks: a 53rd week, then week 1 of the next year",
         kChinaTime,
         PeriodKind::Week,
         "2026-12-31",
         "2027-01-05",
         {{"2026-W53", "2026-12-28T00:00:00+08:00", 168},
          {"2027-W01", "2027-01-04T00:00:00+08:00", 168}}},
        {"ISO week 1 that begins in December",
         kChinaTime,
         PeriodKind::Week,
         "2025-01-01",
         "2025-01-02",
         {{"2025-W01", "2024-12-30T00:00:00+08:00", 168}}},
        {"a week with the change to summer time",
         kCentralEurope,
         PeriodKind::Week,
         "2027-03-28 23:00",
         "2027-03-29",
         {{"2027-W12", "2027-03-22T00:00:00+01:00", 167}}},
        {"months across a year and a leap February",
         kChinaTime,
         PeriodKind::Month,
         "2027-12-31 23:00",
         "2028-02-10",
         {{"2027-12", "2027-12-01T00:00:00+08:00", 31 * 24},
          {"2028-01", "2028-01-01T00:00:00+08:00", 31 * 24},
          {"2028-02", "2028-02-01T00:00:00+08:00", 29 * 24}}},
        {"a month with both changes of the clocks: October",
         kCentralEurope,
         PeriodKind::Month,
         "2027-10-15",
         "2027-10-16",
         {{"2027-10", "2027-10-01T00:00:00+02:00", 31 * 24 + 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before at() and iso_seconds(), which both depend on the zone, and it stays in
        // force for all checks of this case.
        ZoneGuard zone(c.zone);
        // The limit of 100 is far above what any case expects, so it cuts nothing here.
        const auto got = local_periods(c.kind, at(c.since), at(c.until), 100);
        // An ASSERT, because the loop below indexes c.expected by the positions of got.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const auto& [label, first, hours] = c.expected[i];
            EXPECT_EQ(got[i].label, label);
            // The offset in the text fixes the instant, not just the wall clock, so a start on the
            // wrong side of a change of the clocks fails.
            EXPECT_EQ(iso_seconds(static_cast<std::time_t>(got[i].start_s)), first);
            EXPECT_EQ(got[i].end_s - got[i].start_s, hours * 3600LL) << label;
            if (i > 0) {
                // Periods must join without gap or overlap, also across a change of the clocks.
                EXPECT_EQ(got[i].start_s, got[i - 1].end_s);
            }
        }
    }
}

TEST(LocalPeriods, KindsByNameAndAtMostTheAskedNumber) {
    PeriodKind k = PeriodKind::Day;
    EXPECT_TRUE(parse_period_kind("week", k));
    EXPECT_EQ(k, PeriodKind::Week);
    EXPECT_TRUE(parse_period_kind("month", k));
    EXPECT_EQ(std::string(period_kind_name(k)), "month");
    // Names are matched by case, and an empty one is refused.
    EXPECT_FALSE(parse_period_kind("Day", k));
    EXPECT_FALSE(parse_period_kind("", k));

    ZoneGuard zone(kChinaTime);
    // 2026 has 365 days, and 1 January 2027 is the exclusive end; the limit of 400 does not cut
    // in.
    const auto days = local_periods(PeriodKind::Day, at("2026-01-01"), at("2027-01-01"), 400);
    EXPECT_EQ(days.size(), 365u);
    EXPECT_EQ(local_periods(PeriodKind::Day, at("2026-01-01"), at("2027-01-01"), 10).size(), 10u);
    // A range that ends before it begins gives no periods, not an error.
    EXPECT_TRUE(local_periods(PeriodKind::Day, at("2026-01-02"), at("2026-01-01"), 10).empty());
}
}  // namespace
