// The wait between attempts: doubling to its cap, jittered within a quarter
// of each step either way, back to the first step after a success.
#include "framework/backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace kovrin::framework;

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
}  // namespace
