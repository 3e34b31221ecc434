// The alarms raised and not cleared, as the history keeps them across
// restarts, and a file of the layout before them taking them on.
#include <gtest/gtest.h>

#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;

Clock::time_point at_ms(int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

std::vector<std::string> alarms_of(HistoryStore& h) {
    std::vector<std::string> out;
    for (const KeptAlarm& a : h.raised_alarms())
        out.push_back(std::to_string(a.device_id) + " " + a.signal_id + " " + a.value + " @" +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         a.raised_at.time_since_epoch())
                                         .count()));
    return out;
}

TEST(RaisedAlarms, KeptUntilClearedAndTakenOnByTheNextOpen) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    {
        HistoryStore h(db);
        h.alarm_raised({1, "A", "over", "241", at_ms(1790000000123)});
        h.alarm_raised({1, "B", "under", "190", at_ms(1790000001000)});
        h.alarm_raised({2, "A", "over", "250", at_ms(1790000002000)});
        h.alarm_cleared(1, "B");
        h.alarm_cleared(3, "A");  // never raised: nothing to clear
        // Raised again after a clear that was lost: the newer raise holds.
        h.alarm_raised({2, "A", "over", "252", at_ms(1790000003000)});
    }
    HistoryStore again(db);
    EXPECT_EQ(alarms_of(again),
              (std::vector<std::string>{"1 A 241 @1790000000123", "2 A 252 @1790000003000"}));
}

// A file of layout 4 gains the table at its first writable open; read-only,
// it is read as it is and holds none.
TEST(RaisedAlarms, AFileOfTheLayoutBeforeTakesTheTableOn) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    { HistoryStore h(db); }
    ASSERT_EQ(run_sql(db, "DROP TABLE alarms; PRAGMA user_version = 4;"), "");
    {
        HistoryStore read(db, true);
        EXPECT_TRUE(alarms_of(read).empty());
    }
    EXPECT_EQ(sql_number(db, "PRAGMA user_version"), 4);
    HistoryStore h(db);
    EXPECT_EQ(sql_number(db, "PRAGMA user_version"), kSchemaVersion);
    h.alarm_raised({1, "A", "over", "241", at_ms(1790000000000)});
    EXPECT_EQ(alarms_of(h), std::vector<std::string>{"1 A 241 @1790000000000"});
}
}  // namespace
