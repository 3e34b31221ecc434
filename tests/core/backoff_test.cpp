// The wait between attempts: doubling to its cap, jittered within a quarter
// of each step either way, back to the first step after a success; and the
// rounds a failing meter sits out.
#include "gw/core/line/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "gw/core/line/round_backoff.h"

using namespace kovrin::gw;

namespace {
using std::chrono::milliseconds;

TEST(Backoff, DoublesToItsCapWithinAQuarterEitherWay) {
    const struct {
        const char* name;
        milliseconds first, last;
        std::vector<milliseconds> steps;  // the step of each attempt in turn
    } cases[] = {
        {"uplink",
         milliseconds(250),
         milliseconds(1000),
         {milliseconds(250), milliseconds(500), milliseconds(1000), milliseconds(1000)}},
        {"first is the cap",
         milliseconds(30000),
         milliseconds(30000),
         {milliseconds(30000), milliseconds(30000)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t seed = 1; seed <= 50; ++seed) {
            Backoff b = Backoff::spread(c.first, c.last, seed);
            for (const milliseconds ms : c.steps) {
                const Backoff::Duration step = ms;
                const auto wait = b.next();
                EXPECT_GE(wait, step * 3 / 4);
                EXPECT_LE(wait, step * 5 / 4);
            }
        }
    }
}

TEST(Backoff, ASuccessStartsOverAndWaitsAreSpread) {
    Backoff b = Backoff::spread(milliseconds(100), milliseconds(800), 7);
    b.next();
    b.next();
    EXPECT_EQ(b.step(), milliseconds(400));
    b.reset();
    EXPECT_EQ(b.step(), milliseconds(100));
    // Gateways that lost one broker together do not all wait the same.
    std::set<Backoff::Duration> waits;
    for (uint32_t seed = 1; seed <= 20; ++seed)
        waits.insert(Backoff::spread(milliseconds(100), milliseconds(800), seed).next());
    EXPECT_GT(waits.size(), 5u);
}

TEST(Backoff, WaitsDoubleToTheCapAndStartOverAfterASuccess) {
    using std::chrono::seconds;
    Backoff b(seconds(3), seconds(30));
    std::vector<Backoff::Duration> waits;
    for (int i = 0; i < 6; ++i) waits.push_back(b.next());
    const std::vector<Backoff::Duration> expected{seconds(3),  seconds(6),  seconds(12),
                                                  seconds(24), seconds(30), seconds(30)};
    EXPECT_EQ(waits, expected);
    b.reset();
    EXPECT_EQ(b.next(), seconds(3));
}

// The rounds of 40 in which a meter is polled, as the line's answers go:
// it answers in the rounds `alive` names and fails in every other.
std::vector<int> polled_rounds(RoundBackoff backoff, const std::set<int>& alive) {
    std::vector<int> polled;
    for (int round = 1; round <= 40; ++round) {
        if (!backoff.polls()) continue;
        polled.push_back(round);
        backoff.polled(alive.count(round) > 0);
    }
    return polled;
}

TEST(RoundBackoff, AFailingMeterIsPolledInTheseRoundsExactly) {
    const struct {
        const char* name;
        int after, interval_ms, longest_ms;
        std::set<int> alive;
        std::vector<int> polled;
    } cases[] = {
        {"dead, at most every 8 intervals", 3, 1000, 8000, {}, {1, 2, 3, 5, 9, 17, 25, 33}},
        {"4 whole intervals", 3, 7000, 30000, {}, {1, 2, 3, 5, 9, 13, 17, 21, 25, 29, 33, 37}},
        {"an answer starts over", 3, 1000, 8000, {17}, {1, 2, 3, 5, 9, 17, 18, 19, 20, 22, 26, 34}},
        {"after 1", 1, 1000, 60000, {}, {1, 3, 7, 15, 31}},
        {"an interval of 0 counts 1 ms a round", 3, 0, 8, {}, {1, 2, 3, 5, 9, 17, 25, 33}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RoundBackoff b(c.after, milliseconds(c.interval_ms), milliseconds(c.longest_ms));
        EXPECT_EQ(polled_rounds(b, c.alive), c.polled);
    }
}

TEST(RoundBackoff, WithoutABackOffEveryRoundPolls) {
    std::vector<int> every(40);
    for (int i = 0; i < 40; ++i) every[i] = i + 1;
    const struct {
        const char* name;
        int after, longest_ms;
    } cases[] = {{"backoff_after 0", 0, 60000}, {"the longest wait under two intervals", 1, 1999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(polled_rounds(
                      RoundBackoff(c.after, milliseconds(1000), milliseconds(c.longest_ms)), {}),
                  every);
    }
}
}  // namespace
