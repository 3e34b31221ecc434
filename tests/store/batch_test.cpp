// Records go to the history in batches; nothing is seen (by another
// connection, by the uplinks) before its batch is committed.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>

#include "gw/outputs/history_output.h"
#include "gw/store/history_store.h"
#include "store/store_fixture.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;
const auto kNever = std::chrono::hours(1);        // no batch falls due within a test
const auto kT0 = Clock::from_time_t(1790000040);  // a whole minute

int64_t rows_seen_elsewhere(const std::string& db) {
    return sql_number(db, "SELECT COUNT(*) FROM records");
}

// Follows the history as an uplink does: at each Stored event it counts
// the meter's rows another connection sees up to that sequence number.
struct CommitProbe : Output {
    explicit CommitProbe(std::string db) : db(std::move(db)) {}
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch) {
            const int64_t seq = std::get<StoredBody>(e.body).seq;
            const int64_t seen = sql_number(db, "SELECT COUNT(*) FROM records WHERE device_id = " +
                                                    std::to_string(e.device_id) +
                                                    " AND seq <= " + std::to_string(seq));
            if (seen != seq) unseen.push_back(seq);
            ++said;
        }
    }
    std::string db;
    std::vector<int64_t> unseen;  // sequence numbers said before they were committed
    int said = 0;
};

// A history output on a bus of its own, a recorder after it.
struct Batches {
    explicit Batches(std::chrono::milliseconds every = kNever)
        : db(tmp.path("h.db")), store(db), out(store, bus, 0, every) {
        bus.add(out, out.options());
        bus.add(rec, OutputOptions("recorder"));
    }
    int64_t seq_of(const Event& stored) const { return std::get<StoredBody>(stored.body).seq; }

    ScratchDir tmp;
    std::string db;
    HistoryStore store;
    EventBus bus;
    HistoryOutput out;
    Recorder rec;
};

// Records that reach the history together (a busy history finds them
// queued, then a round's end) are one transaction: one Stored event per
// meter.
TEST(HistoryBatches, RowsQueuedTogetherAreCommittedTogetherAndEachMeterSaysUpToWhere) {
    Batches b;
    std::vector<Event> queued;
    for (int cycle = 0; cycle < 3; ++cycle)
        for (int meter : {1, 2})
            queued.push_back(history_event(meter, static_cast<unsigned char>(cycle),
                                           kT0 + std::chrono::seconds(cycle)));
    queued.push_back(Event(1, RoundBody{}));
    b.bus.publish(queued);
    ASSERT_TRUE(b.bus.flush());
    EXPECT_EQ(rows_seen_elsewhere(b.db), 6);
    const auto stored = b.rec.of(EventKind::Stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].device_id, 1);
    EXPECT_EQ(b.seq_of(stored[0]), 3);
    EXPECT_EQ(stored[1].device_id, 2);
    EXPECT_EQ(b.seq_of(stored[1]), 3);
    b.bus.finish();
}

// A line's round is one transaction: none of its rows is seen or said
// before the round's end, though the history finds its queue empty after
// every record (meters on one line finish one after another); at the end
// all of them are, one Stored event per meter.
TEST(HistoryBatches, ARoundIsOneTransactionAndNoneOfItsRowsIsSaidBeforeItEnds) {
    Batches b;
    CommitProbe probe(b.db);
    b.bus.add(probe, OutputOptions("probe").taking({EventKind::Stored}));
    constexpr int kMeters = 8;
    for (int round = 0; round < 3; ++round) {
        for (int meter = 1; meter <= kMeters; ++meter) {
            b.bus.publish(history_event(meter, static_cast<unsigned char>(round),
                                        kT0 + std::chrono::seconds(round)));
            ASSERT_TRUE(b.bus.flush());
            EXPECT_EQ(rows_seen_elsewhere(b.db), round * kMeters) << "round " << round;
            EXPECT_EQ(probe.said, round * kMeters) << "round " << round;
        }
        b.bus.publish(Event(1, RoundBody{}));
        ASSERT_TRUE(b.bus.flush());
        EXPECT_EQ(rows_seen_elsewhere(b.db), (round + 1) * kMeters) << "the round waited";
        EXPECT_EQ(probe.said, (round + 1) * kMeters);
    }
    b.bus.finish();
    EXPECT_TRUE(probe.unseen.empty()) << "said before committed: seq " << probe.unseen.front();
}

// A round's end commits at once (the time bound does not hold a round
// back); whatever the timing, an uplink never hears of a row that another
// connection cannot read yet.
TEST(HistoryBatches, ARoundsEndCommitsAtOnceAndNeverSaysARowBeforeItIsCommitted) {
    Batches b;
    CommitProbe probe(b.db);
    b.bus.add(probe, OutputOptions("probe").taking({EventKind::Stored}));
    for (int i = 0; i < 40; ++i) {
        b.bus.publish(
            history_event(1 + i % 2, static_cast<unsigned char>(i), kT0 + std::chrono::seconds(i)));
        if (i % 2 == 0) continue;
        b.bus.publish(Event(1, RoundBody{}));
        if (i % 8 != 1) continue;
        ASSERT_TRUE(b.bus.flush());
        EXPECT_EQ(rows_seen_elsewhere(b.db), i + 1) << "the record waited for its batch";
    }
    b.bus.finish();
    EXPECT_EQ(rows_seen_elsewhere(b.db), 40);
    EXPECT_GT(probe.said, 0);
    EXPECT_TRUE(probe.unseen.empty()) << "said before committed: seq " << probe.unseen.front();
}

// A history that is never idle still commits: a batch is due once its
// first record is `commit_every` old, at the next event it takes or its
// tick, and at a Counters event. (The events are handed over directly, so
// that the queue never runs empty.)
TEST(HistoryBatches, ABusyHistoryCommitsADueBatchAtTheNextEventAndAtCounters) {
    const struct {
        const char* name;
        std::chrono::milliseconds every;
        EventBody next;
        int64_t committed, after_tick;
    } cases[] = {
        {"due, the next record", std::chrono::milliseconds(0), HistoryBody{{8, 0x10, 0x20}}, 1, 2},
        {"due, the report", std::chrono::milliseconds(0), ValuesBody{}, 1, 1},
        {"not due", kNever, HistoryBody{{8, 0x10, 0x20}}, 0, 0},
        {"not due, counters", kNever, CountersBody{}, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir tmp;
        const std::string db = tmp.path("h.db");
        HistoryStore store(db);
        EventBus bus;
        HistoryOutput out(store, bus, 0, c.every);
        out.on_event(history_event(1, 7, kT0));
        Event next(2, c.next);
        next.ts = kT0;
        out.on_event(next);
        EXPECT_EQ(rows_seen_elsewhere(db), c.committed);
        out.on_tick();
        EXPECT_EQ(rows_seen_elsewhere(db), c.after_tick);
        out.finish();
        EXPECT_EQ(rows_seen_elsewhere(db), std::holds_alternative<HistoryBody>(c.next) ? 2 : 1);
    }
}

// The values of the report that follows a meter's record (in the same
// release of its cycle) are stored with it; a record whose report did not
// change (no values) has none.
TEST(HistoryBatches, TheReportThatFollowsARecordIsStoredWithIt) {
    Batches b;
    const double nan = std::nan("");
    b.bus.publish(std::vector<Event>{
        history_event(1, 1, kT0),
        history_event(2, 2, kT0),
        values_event(2, {230.5, nan, 49.98}),
        values_event(1, {231.25, 1.5, 50.0}),
        values_event(1, {999.0, 9.0, 99.0}),  // a second report: no record of its own
        history_event(1, 3, kT0 + std::chrono::minutes(1)),
    });
    b.bus.finish();
    std::map<unsigned char, std::vector<double>> numbers;
    b.store.each(-1, [&](const StoredRecord& r) { numbers[r.bytes[0]] = r.numbers; });
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[1], (std::vector<double>{231.25, 1.5, 50.0}));
    ASSERT_EQ(numbers[2].size(), 3u);
    EXPECT_EQ(numbers[2][0], 230.5);
    EXPECT_TRUE(std::isnan(numbers[2][1]));
    EXPECT_TRUE(numbers[3].empty());
}

// A record handed back at start-up is no new record, nor are its values.
TEST(HistoryBatches, ReplayedRecordsAndTheirReportsAreNotStored) {
    Batches b;
    Event replay = history_event(1, 2, kT0);
    replay.reloaded = true;
    Event values = values_event(1, {1.0});
    values.reloaded = true;
    b.bus.publish(std::vector<Event>{history_event(1, 1, kT0), replay, values});
    b.bus.finish();
    std::vector<unsigned char> tags;
    b.store.each(-1, [&](const StoredRecord& r) {
        tags.push_back(r.bytes[0]);
        EXPECT_TRUE(r.numbers.empty());
    });
    EXPECT_EQ(tags, std::vector<unsigned char>{1});
}

TEST(HistoryBatches, AFailedBatchIsOneErrorAndCountsEveryRecordLost) {
    Batches b;
    // Another connection holds the write lock for longer than the store waits.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(b.db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    b.bus.publish(std::vector<Event>{history_event(1, 1, kT0), history_event(2, 2, kT0)});
    // Long enough for the commit to wait out the lock and say it failed.
    ASSERT_TRUE(b.bus.flush(std::chrono::seconds(60)));
    b.bus.finish(std::chrono::seconds(60));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    const auto errors = b.rec.bodies<ErrorBody>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].message.find("2 records not stored"), std::string::npos)
        << errors[0].message;
    EXPECT_NE(b.out.failure().find("2 records not stored"), std::string::npos) << b.out.failure();
    EXPECT_TRUE(b.rec.of(EventKind::Stored).empty());
}
}  // namespace
