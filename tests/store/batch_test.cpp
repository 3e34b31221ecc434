// Records go to the history in batches; nothing is seen (by another
// connection, by the uplinks) before its batch is committed.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "gw/outputs/history_store.h"
#include "gw/store/history_store.h"
#include "store/store_fixture.h"

namespace {
using Clock = std::chrono::system_clock;
const auto kNever = std::chrono::hours(1);  // no batch falls due within a test
const auto kT0 = Clock::from_time_t(1790000000);

int64_t rows_seen_elsewhere(const std::string& db) {
    return sql_number(db, "SELECT COUNT(*) FROM records");
}

TEST(HistoryBatches, RowsAreCommittedTogetherAndEachMeterSaysUpToWhere) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    HistoryStore store(db);
    EventBus bus;
    HistoryOutput out(store, bus, 0, kNever);
    Recorder rec;
    bus.add(out);
    bus.add(rec);
    for (int cycle = 0; cycle < 3; ++cycle)
        for (int meter : {1, 2})
            bus.publish(history_event(meter, static_cast<unsigned char>(cycle),
                                      kT0 + std::chrono::seconds(cycle)));
    ASSERT_TRUE(bus.flush());
    EXPECT_EQ(rows_seen_elsewhere(db), 0);
    EXPECT_TRUE(rec.of(EventKind::Stored).empty()) << "nothing committed, nothing said";

    bus.finish();
    EXPECT_EQ(rows_seen_elsewhere(db), 6);
    const auto stored = rec.of(EventKind::Stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].device_id, 1);
    EXPECT_EQ(std::get<StoredBody>(stored[0].body).seq, 3);
    EXPECT_EQ(stored[1].device_id, 2);
    EXPECT_EQ(std::get<StoredBody>(stored[1].body).seq, 3);
}

// A batch is due once its first record is `commit_every` old: the next
// event the history takes commits it (here every event, at 0 ms), and so
// does its tick when no event comes.
TEST(HistoryBatches, ADueBatchIsCommittedAtTheNextEventAndAtCounters) {
    const struct {
        const char* name;
        std::chrono::milliseconds every;
        std::optional<EventBody> next;
        int64_t committed;
    } cases[] = {
        {"due, the next record", std::chrono::milliseconds(0), HistoryBody{{8, 0x10, 0x20}}, 1},
        {"due, the report", std::chrono::milliseconds(0), ValuesBody{}, 1},
        {"not due", kNever, HistoryBody{{8, 0x10, 0x20}}, 0},
        {"not due, counters", kNever, CountersBody{}, 1},
        {"due, no event but the tick", std::chrono::milliseconds(20), std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const std::string db = tmp.path("h.db");
        HistoryStore store(db);
        EventBus bus;
        HistoryOutput out(store, bus, 0, c.every);
        bus.add(out);
        bus.publish(history_event(1, 7, kT0));
        if (c.next) {
            Event next(2, *c.next);
            next.ts = kT0;
            bus.publish(next);
            ASSERT_TRUE(bus.flush());
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (rows_seen_elsewhere(db) < c.committed &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(rows_seen_elsewhere(db), c.committed);
        bus.finish();
    }
}

// The values of the report that follows a meter's record are stored with
// it; a record whose report did not change (no values) has none.
TEST(HistoryBatches, TheReportThatFollowsARecordIsStoredWithIt) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    HistoryStore store(db);
    EventBus bus;
    HistoryOutput out(store, bus, 0, kNever);
    bus.add(out);
    const double nan = std::nan("");
    bus.publish(history_event(1, 1, kT0));
    bus.publish(history_event(2, 2, kT0));
    bus.publish(values_event(2, {230.5, nan, 49.98}));
    bus.publish(values_event(1, {231.25, 1.5, 50.0}));
    bus.publish(values_event(1, {999.0, 9.0, 99.0}));  // a second report: no record of its own
    bus.publish(history_event(1, 3, kT0 + std::chrono::seconds(1)));
    bus.finish();
    std::map<unsigned char, std::vector<double>> numbers;
    store.each(-1, [&](const StoredRecord& r) { numbers[r.bytes[0]] = r.numbers; });
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[1], (std::vector<double>{231.25, 1.5, 50.0}));
    ASSERT_EQ(numbers[2].size(), 3u);
    EXPECT_EQ(numbers[2][0], 230.5);
    EXPECT_TRUE(std::isnan(numbers[2][1]));
    EXPECT_TRUE(numbers[3].empty());
}

// A record handed back at start-up is no new record, nor are its values.
TEST(HistoryBatches, ReplayedRecordsAndTheirReportsAreNotStored) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    HistoryStore store(db);
    EventBus bus;
    HistoryOutput out(store, bus, 0, kNever);
    bus.add(out);
    bus.publish(history_event(1, 1, kT0));
    Event replay = history_event(1, 2, kT0);
    replay.reloaded = true;
    bus.publish(replay);
    Event values = values_event(1, {1.0});
    values.reloaded = true;
    bus.publish(values);
    bus.finish();
    std::vector<unsigned char> tags;
    store.each(-1, [&](const StoredRecord& r) {
        tags.push_back(r.bytes[0]);
        EXPECT_TRUE(r.numbers.empty());
    });
    EXPECT_EQ(tags, std::vector<unsigned char>{1});
}

TEST(HistoryBatches, AFailedBatchIsOneErrorAndCountsEveryRecordLost) {
    ScratchDir tmp;
    const std::string db = tmp.path("h.db");
    HistoryStore store(db);
    EventBus bus;
    HistoryOutput out(store, bus, 0, kNever);
    Recorder rec;
    bus.add(out);
    bus.add(rec);
    bus.publish(history_event(1, 1, kT0));
    bus.publish(history_event(2, 2, kT0));
    // Another connection holds the write lock for longer than the store waits.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(bus.flush());
    // Long enough for the commit to wait out the lock and say it failed.
    bus.finish(std::chrono::seconds(60));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto errors = rec.bodies<ErrorBody>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("2 records not stored"), std::string::npos)
        << errors[0].message;
    EXPECT_NE(out.failure().find("2 records not stored"), std::string::npos) << out.failure();
    EXPECT_TRUE(rec.of(EventKind::Stored).empty());
}
}  // namespace
