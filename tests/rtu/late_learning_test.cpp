// How a line learns how late a slave answers: which stray frames teach it,
// how far the late window widens, its bound, and its narrowing.
#include "framework/late_learning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

using namespace kovrin::framework;

namespace {
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
using Pdu = std::vector<uint8_t>;

Pdu read(int first, int count) {
    return {3, static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first), 0,
            static_cast<uint8_t>(count)};
}
Pdu reply(int count, uint8_t fill = 0) {
    Pdu p{3, static_cast<uint8_t>(2 * count)};
    p.resize(2 + 2 * static_cast<size_t>(count), fill);
    return p;
}

TEST(LateLearning, WidensOnlyForAFrameThatAnswersAnEarlierRequestLate) {
    constexpr int kTimeout = 100;
    struct Case {
        const char* name;
        Pdu stray;
        int at_ms;                  // after the unanswered request went out
        std::optional<Pdu> asking;  // the request under way meanwhile
        std::optional<Pdu> taken;   // a reply taken as an answer before it
        ms window, widest;          // learned, seen at once
    };
    const Case cases[] = {
        {"six time-outs late: covered by half again", reply(16), 600, {}, {}, ms(800), ms(600)},
        {"within its time-out", reply(16), 80, {}, {}, ms(0), ms(0)},
        {"a repeat of the reply taken", reply(16, 7), 600, {}, reply(16, 7), ms(0), ms(0)},
        {"during a read of as many registers: its own answer, maybe",
         reply(16),
         600,
         read(8192, 16),
         {},
         ms(0),
         ms(0)},
        {"during a read of another length", reply(16), 600, read(4125, 1), {}, ms(800), ms(600)},
        {"of a length no open request asked", reply(1), 600, {}, {}, ms(0), ms(0)},
        {"25 s late: the window stops at its bound",
         reply(16),
         25000,
         {},
         {},
         ms(30000),
         ms(25000)},
        {"later than the bound", reply(16), 31000, {}, {}, ms(0), ms(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateLearning l;
        const auto t0 = Clock::now();
        l.unanswered(1, t0, kTimeout, read(4109, 16));
        if (c.taken) l.answered(1, *c.taken);
        const auto at = t0 + ms(c.at_ms);
        l.stray(1, c.stray, at, c.asking ? &*c.asking : nullptr);
        EXPECT_EQ(l.window(1, at), c.window);
        EXPECT_EQ(l.widest(1), c.widest);
        EXPECT_EQ(l.window(2, at), ms(0)) << "another slave learns nothing";
    }
}

// A quiet hour narrows the window back; the widest lateness stays shown,
// and the next late frame widens from the time-out's own window again.
TEST(LateLearning, NarrowsAfterAQuietHour) {
    LateLearning l;
    const auto t0 = Clock::now();
    l.unanswered(1, t0, 100, read(4109, 16));
    l.stray(1, reply(16), t0 + ms(2000), nullptr);
    EXPECT_EQ(l.window(1, t0 + ms(2000) + LateLearning::kQuiet), ms(2900));
    const auto later = t0 + ms(2001) + LateLearning::kQuiet;
    EXPECT_EQ(l.window(1, later), ms(0));
    EXPECT_EQ(l.widest(1), ms(2000));
    l.unanswered(1, later, 100, read(8192, 16));
    l.stray(1, reply(16), later + ms(600), nullptr);
    EXPECT_EQ(l.window(1, later + ms(600)), ms(800));
    EXPECT_EQ(l.widest(1), ms(2000));
}

// The newest request past its time-out claims a frame, and older requests
// of its kind go with it: their frames went unseen (taken by a read of as
// many registers), and a later stray frame (a repeat) would pass for one
// of them, seconds late.
TEST(LateLearning, AnUnseenAnswerMakesNoLaterFrameLookLater) {
    LateLearning l;
    const auto t0 = Clock::now();
    l.unanswered(1, t0, 100, read(4109, 16));
    l.unanswered(1, t0 + ms(1000), 100, read(8192, 16));
    l.stray(1, reply(16), t0 + ms(1600), nullptr);
    EXPECT_EQ(l.widest(1), ms(600));
    l.stray(1, reply(16, 9), t0 + ms(5000), nullptr);
    EXPECT_EQ(l.widest(1), ms(600));
    EXPECT_EQ(l.window(1, t0 + ms(5000)), ms(800));
}
}  // namespace
