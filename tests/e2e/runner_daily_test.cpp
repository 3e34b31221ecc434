// The runner's parts people meet every day: history queries, time ranges and
// old databases, pruning, time arguments, configuration keys and warnings.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/config/config_keys.h"
#include "gw/core/plugin/report_values.h"
#include "gw/core/time/time_text.h"
#include "gw/outputs/console_view.h"
#include "gw/outputs/history_output.h"

using namespace kovrin::gw;

namespace {
using Clock = std::chrono::system_clock;

class TempDb {
public:
    TempDb()
        : path(testing::TempDir() + "kovrin-daily-" + std::to_string(getpid()) + "-" +
               std::to_string(++count_) + ".db") {}
    ~TempDb() {
        for (const char* ext : {"", "-wal", "-shm", "-room"}) std::remove((path + ext).c_str());
    }
    const std::string path;

private:
    static inline int count_ = 0;
};

// Sets TZ for the scope of a test.
class Zone {
public:
    // The old value is copied into a string before setenv, because the pointer from getenv may no
    // longer be valid once the environment changes. tzset then makes the C library's local time
    // functions use the new zone.
    explicit Zone(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    // A variable that was not set before is removed again rather than left with some value, so
    // later tests get the zone the process started with.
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

// Reduces a query's result to the first byte of each record, which the tests use as the row's
// marker. The order is the one select delivers, so comparing with a list checks the sorting as
// well as the choice of rows. Records must hold at least one byte.
std::vector<int> rows(const HistoryStore& store, const HistoryQuery& q) {
    std::vector<int> out;
    store.select(q, [&](const StoredRecord& r) { out.push_back(r.bytes[0]); });
    return out;
}

// Record i is stored 10*i minutes after the base time, odd numbers for meter 1 and even ones for
// meter 2. Record 3 is therefore meter 1's at base + 1800 s, and record 4 is meter 2's at base +
// 2400 s.
TEST(HistoryQueries, SelectByMeterTimeRangeAndNewestN) {
    TempDb db;
    const auto t0 = Clock::from_time_t(1800000000);
    {
        // The inner scope destroys the writing store before the same file is opened read-only, so
        // the queries run on what really reached the database.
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
    // A query gives the meter (-1 for every one), the first and last second, and how many of the
    // newest rows to take (0 for no limit). For meter 2 up to base + 3000 with a limit of 1,
    // record 2 at 1200 and record 4 at 2400 qualify, 6 at 3600 is too late, and the newer of the
    // two, 4, is left.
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
    // The two rows are two hours apart and their times carry no offset, so which instants they
    // mean depends on the zone in force when they are read.
    const char* sql =
        "CREATE TABLE records (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id INTEGER NOT NULL,"
        " stored_at TEXT NOT NULL, data BLOB NOT NULL);"
        "INSERT INTO records(device_id, stored_at, data) VALUES"
        " (1, '2027-01-15 10:00:00', x'01'), (1, '2027-01-15 12:00:00', x'02');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The zone is fixed because the old rows hold local times. In a POSIX zone text the sign counts
// westwards, so CET-1 is one hour ahead of UTC, without summer time, and 10:00 local is 09:00 UTC.
TEST(HistoryQueries, OlderDatabasesStayReadableAndAreMigratedOnWrite) {
    Zone zone("CET-1");
    const int64_t ten = *parse_time_text("2027-01-15T10:00:00+01:00");
    // Both ways of opening must give the same answers: a read-only store has to interpret the old
    // times as it reads, while a writable one may convert the file. Each pass writes a new
    // old-style file, so the second does not start from the first one's result.
    for (bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read only" : "migrated");
        TempDb db;
        write_old_database(db.path);
        const HistoryStore store(db.path, read_only);
        std::vector<int64_t> times;
        store.select({}, [&](const StoredRecord& r) { times.push_back(r.stored_unix); });
        EXPECT_EQ(times, (std::vector<int64_t>{ten, ten + 7200}));
        // Starting one second after the first row must leave only the second, which shows that the
        // range is compared with the converted instants.
        EXPECT_EQ(rows(store, {-1, ten + 1, INT64_MAX, 0}), (std::vector<int>{2}));
        EXPECT_EQ(iso_seconds(static_cast<std::time_t>(ten)), "2027-01-15T10:00:00+01:00");
    }
}

// With five days kept, the row of six days ago goes and the one of four days ago stays. Both are
// put straight into the store, while record 3 takes the normal path through the output, whose
// finish triggers the pruning.
TEST(HistoryQueries, PruningRemovesOnlyWhatIsOlderThanTheKeptDays) {
    TempDb db;
    HistoryStore store(db.path);
    EventBus bus;
    HistoryOutput out(store, bus, 5);
    const auto now = Clock::now();
    const unsigned char old_rec[1] = {1}, kept_rec[1] = {2};
    store.add(1, old_rec, 1, now - std::chrono::hours(24 * 6));
    store.add(1, kept_rec, 1, now - std::chrono::hours(24 * 4));
    Event e(1, HistoryBody{{3}});
    // The event gets the same moment from which the other rows' ages are counted.
    e.ts = now;
    out.on_event(e);
    out.finish();  // commits, and prunes at its first commit
    EXPECT_EQ(rows(store, {}), (std::vector<int>{2, 3}));
    // A cut-off in the future removes everything, and the count of 2 confirms that exactly the two
    // listed rows were still there.
    EXPECT_EQ(store.prune(now + std::chrono::hours(1)), 2);
}

// However many days are kept, what is newer than that stays.
TEST(HistoryQueries, PruningKeepsEveryRowWithinAnyNumberOfKeptDays) {
    struct Case {
        int keep_days;
        std::vector<int> kept;
    };
    // The rows are 30 days, 3 days and no time old, marked 1, 2 and 3. The two large values guard
    // the arithmetic: 200000 days is about 547 years, more than a 64-bit count of nanoseconds can
    // hold, so a cut-off worked out that way would wrap and could delete fresh rows.
    const Case cases[] = {{1, {3}}, {7, {2, 3}}, {200000, {1, 2, 3}}, {INT_MAX, {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep_days);
        TempDb db;
        HistoryStore store(db.path);
        EventBus bus;
        HistoryOutput out(store, bus, c.keep_days);
        const auto now = Clock::now();
        const unsigned char month[1] = {1}, days[1] = {2};
        store.add(1, month, 1, now - std::chrono::hours(24 * 30));
        store.add(1, days, 1, now - std::chrono::hours(24 * 3));
        Event e(1, HistoryBody{{3}});
        e.ts = now;
        out.on_event(e);
        out.finish();
        EXPECT_EQ(rows(store, {}), c.kept);
    }
}

// A meter silent for longer than the kept days loses every row; what it
// stores afterwards is still new to the uplinks that delivered the old rows.
TEST(HistoryQueries, PruningAMetersEveryRowKeepsItsSequenceGoing) {
    TempDb db;
    HistoryStore store(db.path);
    const auto then = Clock::from_time_t(1800000000);
    const unsigned char rec[1] = {1};
    store.add(1, rec, 1, then);
    store.add(1, rec, 1, then + std::chrono::minutes(1));
    store.track_uplink("up", {1});
    // An uplink that is first tracked now counts the rows already stored as delivered, so its
    // position starts at sequence number 2.
    ASSERT_EQ(store.delivered("up", 1), 2);
    ASSERT_EQ(store.prune(then + std::chrono::hours(1)), 2);
    store.add(1, rec, 1, then + std::chrono::hours(2));
    // The new row must get number 3 although the table was empty. Had numbering started again at
    // 1, the uplink, whose position is 2, would ask for rows after 2 and never be given this one.
    EXPECT_EQ(store.newest_seq(1), 3);
    EXPECT_EQ(store.after(1, store.delivered("up", 1), 10).size(), 1u);
    // Only the row stored two hours after the start is both older than this cut-off and beyond the
    // uplink's position.
    EXPECT_EQ(store.undelivered_before(then + std::chrono::hours(3)), 1);
}

// Texts without an offset are read in the local zone, fixed here to one hour ahead of UTC. So
// 13:00 local equals 12:00Z, and the bare date means local midnight, 13 hours before that.
TEST(TimeText, ReadsWhatPeopleTypeAndRefusesTheRest) {
    Zone zone("CET-1");
    const std::string day = "2027-01-15";
    const int64_t z = 1800014400;  // 12:00 UTC that day
    struct Case {
        std::string text;
        std::optional<int64_t> expected;
    };
    // The seconds may be left out, the date and time may be parted by a space or a T, and an
    // offset may lack its colon but not its minutes. Impossible dates are refused instead of
    // rolling over into the next month; 2000 has a 29 February and 2100 has none.
    const Case cases[] = {
        {day + "T12:00:00Z", z},
        {day + "T13:00:00+01:00", z},
        {day + "T13:00:00+0100", z},
        {day + "T07:00-05:00", z},
        {day + " 13:00", z},     // local: CET
        {day + "T13:00:00", z},  // local
        {day, z - 13 * 3600},    // local midnight
        {"2027-13-01", std::nullopt},
        {"2027-02-30", std::nullopt},  // not a day, not 2 March
        {"2027-02-29T12:00Z", std::nullopt},
        {"2027-04-31 10:00", std::nullopt},
        {"2028-02-29T12:00:00Z", 1835438400},
        {"2000-02-29T00:00Z", 951782400},
        {"2100-02-29T00:00Z", std::nullopt},
        {"2040-01-01T01:00+01:00", 2208988800},  // past 2038 where time_t has 32 bits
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
    // The messages name the place of the key as well as the key, down to a single signal of a
    // meter. The last case holds valid settings at every level, so a check that became too strict
    // would show there.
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
        {"plug-in setting", R"({"meters":[{"device_id":1,"port":"a","appSetting":{"bmode":2}}]})",
         "meters[0].appSetting: unknown key \"bmode\": did you mean \"b_mode\"?"},
        {"signal setting",
         R"({"meters":[{"device_id":1,"port":"a",
             "signals":{"120200220010":{"config":1,"thresold":5}}}]})",
         "meters[0].signals.120200220010: unknown key \"thresold\": did you mean \"threshold\"?"},
        {"RS-485 setting",
         R"({"meters":[{"device_id":1,"port":"a","rs485":{"rts":"up","delay_ms":10}}]})",
         "meters[0].rs485: unknown key \"delay_ms\": did you mean \"delay_us\"?"},
        {"history batches over a minute apart",
         R"({"history_commit_ms":60001,"meters":[{"device_id":1,"port":"a"}]})",
         "\"history_commit_ms\" must be an integer in 0..60000"},
        {"values kept on a schedule the history has not",
         R"({"history_values":"hourly","meters":[{"device_id":1,"port":"a"}]})",
         "\"history_values\" must be \"every_record\" or \"every_3_min\""},
        {"a proving read that is not a yes or no",
         R"({"prove_quiet":1,"meters":[{"device_id":1,"port":"a"}]})",
         "\"prove_quiet\" must be true or false"},
        {"every known key",
         R"({"plugin":"p","history":"h","interval_ms":1000,"history_keep_days":30,
             "history_commit_ms":500,"history_values":"every_3_min","prove_quiet":true,
             "gateway_id":"g",
             "mqtt":{},"http":{},
             "meters":[{"device_id":1,"port":"a","baud":9600,"parity":"N","data_bits":8,
               "stop_bits":1,"rs485":{"rts":"up","delay_us":0},"slave":1,"timeout_ms":1,
               "byte_timeout_ms":0,
               "pause_ms":0,"retries":1,"appSetting":{"b_mode":2},
               "signals":{"120200220010":{"config":1,"threshold":2.5}}}]})",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        try {
            parse_config(doc);
            // Reached only when parse_config did not throw, which is right only for a case without
            // an expected message.
            EXPECT_EQ(c.message, nullptr) << "accepted";
        } catch (const ConfigError& e) {
            // This must stop the test on a null message, since the search below would otherwise
            // build on a null pointer.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(nearest_key("slvae", meter_keys()), "slave");
    EXPECT_EQ(nearest_key("x", meter_keys()), "");
}

// A key is suggested only within the slips allowed for the word's length
// (two for a short word); a swap of neighbours is one slip, and one letter
// takes part in one swap only.
TEST(ConfigHelp, TheKeyMeantIsOnlyAFewSlipsAway) {
    // The upper-case word differs from its key in all four letters, more than a short word's two
    // slips, so it is found only because case does not count. For "tsr", moving the r from the end
    // to the front costs one removal and one insertion.
    const struct {
        const char* word;
        const std::vector<ConfigKey>& keys;
        const char* meant;
    } cases[] = {
        {"slvae", meter_keys(), "slave"},          // one swap
        {"BAUD", meter_keys(), "baud"},            // case
        {"histroy", top_level_keys(), "history"},  // one swap
        {"mteers", top_level_keys(), "meters"},    // one swap
        {"mtetr", top_level_keys(), ""},           // three slips from "meters"
        {"tsr", rs485_keys(), "rts"},              // two slips
        {"x", meter_keys(), ""},
    };
    // An empty result means that no key is near enough to suggest.
    for (const auto& c : cases) EXPECT_EQ(nearest_key(c.word, c.keys), c.meant) << c.word;
}

// Warnings are separate from errors: parse_config must accept each of these configurations before
// config_warnings looks at the result.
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
        // The counts must match before the loop, which indexes both lists; this also catches a
        // warning nobody expected.
        ASSERT_EQ(got.size(), c.warnings.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NE(got[i].find(c.warnings[i]), std::string::npos) << got[i];
    }
}
}  // namespace

namespace {
// Feeds one event of each kind to the view, then checks the final screen text and the bytes
// written to the terminal stream. The fixed size of 80 by 24 keeps the layout independent of where
// the test runs.
TEST(ConsoleView, EventsReachTheDashboardAndEachChangeRedrawsInPlace) {
    char* buf = nullptr;
    size_t len = 0;
    // The stream writes into memory that it allocates itself. The pointer and length are reliable
    // only after a flush or close, which is why they are read after fclose, and the buffer has to
    // be freed by the caller.
    FILE* out = open_memstream(&buf, &len);
    ConsoleView view(out, true, {{1, "/dev/ttyS1", "", ""}, {2, "/dev/ttyS2", "Pumps", "Cellar"}},
                     -1, [] { return std::make_pair(80, 24); });
    view.on_event(Event(1, StatusBody{"不支持变量", "reloaded"}));
    ValuesBody values;
    // The report's Chinese member names are turned into numbers here, so the view gets the same
    // kind of body as it would from a parsed meter report.
    ASSERT_TRUE(parse_report("{\"平均相电压\":230.5,\"频率\":50.01}", values.values));
    view.on_event(Event(1, values));
    view.on_event(Event(1, AlarmBody{"110200010010", "001#低压配电屏A相电压过高", "245.5", true}));
    CountersBody counters;
    counters.tally.cycles = 7;
    counters.tally.counters.requests = 42;
    counters.tally.counters.errors = 1;
    // The errors are also counted by kind, so the total of 1 and the CRC entry are set together to
    // describe the same failure.
    counters.tally.counters.by_kind[index_of(ErrorKind::Crc)] = 1;
    view.on_event(Event(2, counters));
    view.on_event(Event(2, ErrorBody{"slave 2 read 2x4 on /dev/ttyS2: bad CRC in the reply"}));
    std::fclose(out);
    const std::string written(buf, len);
    std::free(buf);

    const std::string screen = view.screen();
    // The lambda is called on the spot so that the list of lines can be const.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> l;
        std::istringstream in(screen);
        for (std::string line; std::getline(in, line);) l.push_back(line);
        return l;
    }();
    ASSERT_EQ(lines.size(), 5u) << screen;
    // Meter 1 has no name, so its row starts with its number. The alarm came with a Chinese text,
    // but the row is expected to show English wording.
    for (const char* part : {"1     reloaded  230.5", "50.01", "1: Phase A volt"})
        EXPECT_NE(lines[2].find(part), std::string::npos) << part << "\n" << screen;
    // Meter 2 appears under its name and has sent no values, yet its one error is already counted
    // in its row.
    for (const char* part : {"Pumps no data       -", "    1 -"})
        EXPECT_NE(lines[3].find(part), std::string::npos) << part << "\n" << screen;
    // The totals come from the counters event. The view itself puts the meter's number before the
    // error text, which only names the slave.
    EXPECT_EQ(lines[4].rfind("7 cycles, 42 requests, 1 errors  last: meter 2: slave 2 read 2x4", 0),
              0u)
        << screen;
    // Every change draws the screen again in place, line by line, the
    // first drawing after clearing it.
    std::string drawn = "\x1b[H";
    // Each line is erased before it is written, so a shorter text leaves no remains of a longer
    // one. The last line gets no line break, which could scroll the screen when it is full.
    for (size_t i = 0; i < lines.size(); ++i)
        drawn += "\x1b[2K" + lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
    // Erasing from the cursor downwards removes lines left over from a taller earlier screen.
    drawn += "\x1b[J";
    // The output must end with exactly this drawing; anything written after it would shift the
    // position found.
    EXPECT_EQ(written.rfind(drawn), written.size() - drawn.size()) << written;
    // At the very start the cursor is hidden and the screen cleared, once, before anything is
    // drawn.
    EXPECT_EQ(written.rfind("\x1b[?25l\x1b[H\x1b[2J", 0), 0u) << written;
    size_t draws = 0;
    // Counts the cursor-home sequences, stepping one character past each match so that it is not
    // found again. The one in the opening sequence is included, so five events give five.
    for (size_t at = 0; (at = written.find("\x1b[H", at)) != std::string::npos; ++at) ++draws;
    EXPECT_EQ(draws, 5u);
}
}  // namespace

namespace {
// Uses load_config, not parse_config, because only the former knows the file's path and so the
// folder that relative paths start from.
TEST(ConfigHelp, RelativePathsAreTakenFromTheConfigurationsFolder) {
    const std::string dir = testing::TempDir() + "kovrin-cfg-" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir + "/site").c_str()), 0);
    struct Case {
        const char* plugin;
        const char* history;
        std::string plugin_expected;
        std::string history_expected;
    };
    // A relative path is joined to the folder of the configuration, an absolute one stays as
    // written, and a missing one stays empty instead of turning into the folder itself.
    const Case cases[] = {
        {"lib/kovrin.so", "h.db", dir + "/site/lib/kovrin.so", dir + "/site/h.db"},
        {"/opt/kovrin.so", "/var/lib/h.db", "/opt/kovrin.so", "/var/lib/h.db"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        Json::Value doc;
        // An empty entry in the table leaves the key out of the file altogether, so the last case
        // tests absent settings.
        if (*c.plugin) doc["plugin"] = c.plugin;
        if (*c.history) doc["history"] = c.history;
        doc["meters"][0]["device_id"] = 1;
        doc["meters"][0]["port"] = "/dev/null";
        const std::string path = dir + "/site/gw.json";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(Json::FastWriter().write(doc).c_str(), f);
        // Closing writes out the buffered text; load_config opens the file by its path and would
        // otherwise find it incomplete.
        std::fclose(f);
        const GwConfig config = load_config(path);
        EXPECT_EQ(config.plugin, c.plugin_expected);
        EXPECT_EQ(config.history, c.history_expected);
        std::remove(path.c_str());
    }
    ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

TEST(ValuesLine, ShowsTheMainValuesWithTheirUnitsFromTheTable) {
    const std::string report =
        R"({"A相电压":230.6,"B相电压":232.0,"C相电压":232.8,"A相电流":43.3,"B相电流":48.4,)"
        R"("C相电流":29.4,"总有功功率":26.88,"总功率因数":0.954,"频率":50.01,)"
        R"("正向有功总电能":37050.0,"更新时间":"2026-12-18 12:59:28"})";
    ReportNumbers values;
    ASSERT_TRUE(parse_report(report, values));
    // Each quantity has its own number of decimals, kept even when they are zero, as in 232.0 and
    // 37050.0. The update time is not a number and does not appear in the line.
    EXPECT_EQ(values_line(values),
              "U 230.6/232.0/232.8 V  I 43.3/48.4/29.4 A  P 26.88 kW  PF 0.954  50.01 Hz  "
              "E 37050.0 kWh");
    // A part whose members the report lacks is left out.
    ASSERT_TRUE(parse_report(R"({"频率":49.98})", values));
    // The same variable is filled a second time, so this also shows that parse_report replaces the
    // earlier values: a voltage left from the first report would appear here.
    EXPECT_EQ(values_line(values), "49.98 Hz");
}
}  // namespace
