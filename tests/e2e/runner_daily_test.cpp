// The runner's parts people meet every day: history queries, time ranges and
// old databases, pruning, time arguments, configuration keys and warnings.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gw/core/config.h"
#include "gw/core/config_keys.h"
#include "gw/core/time_text.h"
#include "gw/outputs/history_store.h"

namespace {
using Clock = std::chrono::system_clock;

class TempDb {
public:
    TempDb()
        : path(testing::TempDir() + "kovrin-daily-" + std::to_string(getpid()) + "-" +
               std::to_string(++count_) + ".db") {}
    ~TempDb() {
        for (const char* ext : {"", "-wal", "-shm"}) std::remove((path + ext).c_str());
    }
    const std::string path;

private:
    static inline int count_ = 0;
};

// Sets TZ for the scope of a test.
class Zone {
public:
    explicit Zone(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

std::vector<int> rows(const HistoryStore& store, const HistoryQuery& q) {
    std::vector<int> out;
    store.select(q, [&](const StoredRecord& r) { out.push_back(r.bytes[0]); });
    return out;
}

TEST(HistoryQueries, SelectByMeterTimeRangeAndNewestN) {
    TempDb db;
    const auto t0 = Clock::from_time_t(1800000000);
    {
        HistoryStore store(db.path);
        for (unsigned char i = 1; i <= 6; ++i) {
            const unsigned char rec[1] = {i};
            store.add(i % 2 ? 1 : 2, rec, 1, t0 + std::chrono::minutes(10 * i));
        }
    }
    const HistoryStore store(db.path, true);
    const int64_t base = 1800000000;
    struct Case {
        const char* name;
        HistoryQuery query;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"everything", {}, {1, 2, 3, 4, 5, 6}},
        {"one meter", {1, INT64_MIN, INT64_MAX, 0}, {1, 3, 5}},
        {"since, inclusive", {-1, base + 1800, INT64_MAX, 0}, {3, 4, 5, 6}},
        {"until, inclusive", {-1, INT64_MIN, base + 1800, 0}, {1, 2, 3}},
        {"a range", {-1, base + 1200, base + 2400, 0}, {2, 3, 4}},
        {"newest two, oldest first", {-1, INT64_MIN, INT64_MAX, 2}, {5, 6}},
        {"newest of one meter in a range", {2, INT64_MIN, base + 3000, 1}, {4}},
        {"nothing in the range", {-1, base + 9000, INT64_MAX, 0}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(rows(store, c.query), c.expected) << c.name;
}

// A database of the first schema: local times without an offset.
void write_old_database(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL,"
        " stored_at TEXT NOT NULL, data BLOB NOT NULL);"
        "INSERT INTO records(device_id, stored_at, data) VALUES"
        " (1, '2027-01-15 10:00:00', x'01'), (1, '2027-01-15 12:00:00', x'02');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST(HistoryQueries, OlderDatabasesStayReadableAndAreMigratedOnWrite) {
    Zone zone("CET-1");
    const int64_t ten = *parse_time_text("2027-01-15T10:00:00+01:00");
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read only" : "migrated");
        TempDb db;
        write_old_database(db.path);
        const HistoryStore store(db.path, read_only);
        std::vector<int64_t> times;
        store.select({}, [&](const StoredRecord& r) { times.push_back(r.stored_unix); });
        EXPECT_EQ(times, (std::vector<int64_t>{ten, ten + 7200}));
        EXPECT_EQ(rows(store, {-1, ten + 1, INT64_MAX, 0}), (std::vector<int>{2}));
        EXPECT_EQ(iso_seconds(static_cast<std::time_t>(ten)), "2027-01-15T10:00:00+01:00");
    }
}

TEST(HistoryQueries, PruningRemovesOnlyWhatIsOlderThanTheKeptDays) {
    TempDb db;
    HistoryStore store(db.path);
    EventBus bus;
    HistoryOutput out(store, bus, 5);
    const auto now = Clock::now();
    const unsigned char old_rec[1] = {1}, kept_rec[1] = {2};
    store.add(1, old_rec, 1, now - std::chrono::hours(24 * 6));
    store.add(1, kept_rec, 1, now - std::chrono::hours(24 * 4));
    Event e;
    e.kind = EventKind::History;
    e.device_id = 1;
    e.ts = now;
    e.bytes = {3};
    out.on_event(e);  // stores, and prunes at its first record
    EXPECT_EQ(rows(store, {}), (std::vector<int>{2, 3}));
    EXPECT_EQ(store.prune(now + std::chrono::hours(1)), 2);
}

TEST(TimeText, ReadsWhatPeopleTypeAndRefusesTheRest) {
    Zone zone("CET-1");
    const std::string day = "2027-01-15";
    const int64_t z = 1800014400;  // 12:00 UTC that day
    struct Case {
        std::string text;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {day + "T12:00:00Z", z},
        {day + "T13:00:00+01:00", z},
        {day + "T13:00:00+0100", z},
        {day + "T07:00-05:00", z},
        {day + " 13:00", z},     // local: CET
        {day + "T13:00:00", z},  // local
        {day, z - 13 * 3600},    // local midnight
        {"2027-13-01", std::nullopt},
        {day + "T25:00", std::nullopt},
        {day + "T12:00:00+01", std::nullopt},
        {"yesterday", std::nullopt},
        {day + "x", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_time_text(c.text), c.expected) << c.text;
}

TEST(ConfigHelp, UnknownKeysAreRefusedWithTheNearestKnownOne) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;  // part of the error; nullptr: accepted
    };
    const Case cases[] = {
        {"meter key", R"({"meters":[{"device_id":1,"port":"a","buad":9600}]})",
         "meters[0]: unknown key \"buad\": did you mean \"baud\"?"},
        {"top-level key", R"({"intervall_ms":500,"meters":[{"device_id":1,"port":"a"}]})",
         "unknown key \"intervall_ms\": did you mean \"interval_ms\"?"},
        {"nothing near", R"({"meters":[{"device_id":1,"port":"a","colour":"red"}]})",
         "unknown key \"colour\""},
        {"case slip", R"({"meters":[{"device_id":1,"port":"a","appsetting":{}}]})",
         "did you mean \"appSetting\"?"},
        {"signal that is none of the meter's",
         R"({"meters":[{"device_id":1,"port":"a","signals":{"110200050010":{"config":1}}}]})",
         "\"110200050010\" is not one of the meter's alarm signals"},
        {"every known key",
         R"({"plugin":"p","history":"h","interval_ms":1000,"history_keep_days":30,
             "gateway_id":"g","mqtt":{},"http":{},
             "meters":[{"device_id":1,"port":"a","baud":9600,"parity":"N","data_bits":8,
               "stop_bits":1,"rs485":{},"slave":1,"timeout_ms":1,"byte_timeout_ms":0,
               "pause_ms":0,"retries":1,"appSetting":{"b_mode":2},
               "signals":{"120200220010":{"config":1}}}]})",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        try {
            parse_config(doc);
            EXPECT_EQ(c.message, nullptr) << "accepted";
        } catch (const ConfigError& e) {
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(nearest_key("slvae", meter_keys()), "slave");
    EXPECT_EQ(nearest_key("x", meter_keys()), "");
}

TEST(ConfigHelp, WarnsOfFastPollingAndOfSignalsThatAreNotEvaluated) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<std::string> warnings;  // a part of each, in order
    };
    const Case cases[] = {
        {"quiet", R"({"meters":[{"device_id":1,"port":"a"}]})", {}},
        {"fast", R"({"interval_ms":200,"meters":[{"device_id":1,"port":"a"}]})", {"below 1000"}},
        {"signals without b_mode 2",
         R"({"meters":[{"device_id":3,"port":"a","appSetting":{"b_mode":1},
             "signals":{"120200220010":{"config":1}}}]})",
         {"meter 3: \"signals\" are not evaluated"}},
        {"signals with b_mode 2",
         R"({"meters":[{"device_id":3,"port":"a","appSetting":{"b_mode":2},
             "signals":{"120200220010":{"config":1}}}]})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        const auto got = config_warnings(parse_config(doc));
        ASSERT_EQ(got.size(), c.warnings.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
    }
}
}  // namespace
