// The runner's journal: its level, lines told once a minute with their
// count, and which events say what at which priority.
#include "gw/core/process/journal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "gw/outputs/run_journal.h"

using namespace kovrin::gw;

namespace {
using Clock = Journal::Clock;
using std::chrono::seconds;

// A journal on a memory stream, on a clock the test moves.
struct Rig {
    Rig() {
        out = open_memstream(&buf, &len);
        journal = std::make_unique<Journal>(out);
        journal->set_clock([this] { return now; });
    }
    ~Rig() {
        journal.reset();
        std::fclose(out);
        std::free(buf);
    }
    std::vector<std::string> lines() {
        std::fflush(out);
        std::vector<std::string> got;
        std::istringstream in(std::string(buf, len));
        for (std::string l; std::getline(in, l);) got.push_back(l);
        return got;
    }
    char* buf = nullptr;
    size_t len = 0;
    FILE* out;
    Clock::time_point now{};
    std::unique_ptr<Journal> journal;
};

TEST(Journal, WritesOnlyWhatItsLevelShows) {
    const struct {
        const char* level;
        std::vector<std::string> shown;
    } cases[] = {
        {"error", {"e"}},
        {"warning", {"e", "w"}},
        {"info", {"e", "w", "i"}},
        {"debug", {"e", "w", "i", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Rig rig;
        rig.journal->set_level(*log_level_named(c.level));
        rig.journal->log(LogPriority::Error, "e");
        rig.journal->log(LogPriority::Warning, "w");
        rig.journal->log(LogPriority::Info, "i");
        rig.journal->log(LogPriority::Debug, "d");
        EXPECT_EQ(rig.lines(), c.shown);
        EXPECT_STREQ(log_level_name(*log_level_named(c.level)), c.level);
    }
    EXPECT_FALSE(log_level_named("verbose"));
}

// Said once, its repeats counted for the minute; each minute it keeps
// coming says its count; a minute without it forgets it, so that it is said
// whole when it comes back. A key tells repeats of changing text apart.
TEST(Journal, ALineRepeatedWithinAMinuteIsSaidOnceThenWithItsCount) {
    Rig rig;
    Journal& j = *rig.journal;
    for (int i = 0; i < 30; ++i, rig.now += seconds(1)) j.log(LogPriority::Warning, "no reply");
    j.log(LogPriority::Info, "other");
    rig.now += seconds(31);  // the first minute is over
    j.tick();
    for (int i = 0; i < 5; ++i, rig.now += seconds(10)) j.log(LogPriority::Warning, "no reply");
    rig.now += seconds(20);
    j.tick();  // the second minute: 5 more
    rig.now += seconds(61);
    j.tick();  // a minute without it: forgotten
    j.log(LogPriority::Warning, "no reply");
    j.log(LogPriority::Info, "backlog 3", "backlog");
    j.log(LogPriority::Info, "backlog 7", "backlog");
    j.tick(true);  // at the end: every count so far
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                               "no reply",
                               "other",
                               "no reply (repeated 29 times in 60 s)",
                               "no reply (repeated 5 times in 60 s)",
                               "no reply",
                               "backlog 3",
                               "backlog 7 (repeated 1 time in 0 s)",
                           }));
}

Event uplink(const char* state) { return Event(0, UplinkBody{state, "", {}}); }

// What each event says at which priority: each cycle's lines only at debug
// (at info with --values), a meter's state when it turns fresh or stale,
// an uplink's loss once until it is up again.
TEST(RunJournal, EachEventAtItsPriority) {
    Journal journal;
    const MeterNames names{{1, "Incomer"}};
    const struct {
        const char* name;
        bool values;
        std::vector<Event> events;
        std::vector<int> priorities;  // of each event's line; -1: none
    } cases[] = {
        {"a cycle",
         false,
         {Event(1, RecordBody{5156, {1, 2}}), Event(1, ValuesBody{}), Event(1, CountersBody{}),
          Event(1, HistoryBody{})},
         {7, 7, 7, -1}},
        {"a cycle, with --values",
         true,
         {Event(1, RecordBody{5156, {1, 2}}), Event(1, ValuesBody{}), Event(1, CountersBody{})},
         {6, 6, 6}},
        {"states",
         false,
         {Event(1, StatusBody{"s", "reloaded"}), Event(1, StatusBody{"s", "fresh"}),
          Event(1, StatusBody{"t", "fresh"}), Event(1, StatusBody{"u", "stale"}),
          Event(1, StatusBody{"s", "fresh"})},
         {7, 6, 7, 6, 6}},
        {"alarms and faults",
         false,
         {Event(1, AlarmBody{"a", "t", "1", true}), Event(1, AlarmBody{"a", "t", "1", false}),
          Event(1, ErrorBody{"no reply"}), Event(0, ErrorBody{"history full"}),
          Event(1, WarningBody{"slow"})},
         {4, 6, 4, 3, 4}},
        {"an outage",
         false,
         {uplink("connected"), uplink("counters"), uplink("dropped"), uplink("unreachable"),
          uplink("unreachable"), uplink("connected"), uplink("caught_up"), uplink("refused"),
          uplink("stopped")},
         {6, 7, 4, 7, 7, 6, 6, 4, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunJournal lines(journal, names, c.values);
        std::vector<int> got;
        for (const Event& e : c.events) {
            const auto entry = lines.entry(e);
            got.push_back(entry ? static_cast<int>(entry->priority) : -1);
            if (entry && e.device_id == 1) {
                EXPECT_EQ(entry->line.rfind("Incomer (1)", 0), 0u) << entry->line;
            }
        }
        EXPECT_EQ(got, c.priorities);
    }
}
}  // namespace
