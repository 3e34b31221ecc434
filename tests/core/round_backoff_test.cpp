// The rounds a failing meter sits out.
#include "gw/core/line/round_backoff.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace kovrin::gw;

namespace {
using std::chrono::milliseconds;

// The rounds of 40 in which a meter is polled, as the line's answers go:
// it answers in the rounds `alive` names and fails in every other.
std::vector<int> polled_rounds(RoundBackoff backoff, const std::set<int>& alive) {
    std::vector<int> polled;
    for (int round = 1; round <= 40; ++round) {
        // A round sat out ends here without a call to polled(), so polls() itself has to count the
        // rounds that pass.
        if (!backoff.polls()) continue;
        polled.push_back(round);
        backoff.polled(alive.count(round) > 0);
    }
    return polled;
}

TEST(RoundBackoff, AFailingMeterIsPolledInTheseRoundsExactly) {
    // The first row traced: the third failure in a row, in round 3, starts a wait of 2 intervals,
    // so round 5 is next; each further failure doubles the wait, giving 9 and 17, until 8000 /
    // 1000 = 8 caps it, giving 25 and 33. In the second row 30000 / 7000 leaves 4 whole intervals
    // as the cap.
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
    // A longest wait of 1999 ms holds one whole interval of 1000 ms, and waiting one interval just
    // means the next round, so no round is skipped.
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
