// One grammar of times for the history API and the history command: the
// same text gives the same instant, or is refused, by both.
#include "gw/core/time/time_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gw/commands/child_process.h"
#include "gw/outputs/history_output.h"
#include "gw/outputs/http/history_query.h"

using namespace kovrin::gw;

namespace {
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

struct TimeCase {
    const char* name;
    const char* text;
    std::optional<int64_t> expected;  // nothing: refused
};

// An offset is taken off the local time: 01:00 at +01:00 and 19:00 the day before at -05:00 are
// both midnight UTC. A fraction is dropped to the whole second. The refused rows sit close to
// accepted ones, such as -01h beside -1h, so that loosening the grammar shows up here.
const TimeCase kTimes[] = {
    {"UTC", "2026-01-01T00:00:00Z", kNow},
    {"offset with colon", "2026-01-01T01:00:00+01:00", kNow},
    {"offset without colon, no seconds", "2026-01-01T01:00+0100", kNow},
    {"negative offset, space", "2025-12-31 19:00:00-05:00", kNow},
    {"fraction as the history shows it", "2026-01-01T00:00:00.042Z", kNow},
    {"date alone, local (UTC here)", "2026-01-01", kNow},
    {"epoch seconds", "1767225600", kNow},
    {"seconds before now", "-3600", kNow - 3600},
    {"seconds with unit", "-90s", kNow - 90},
    {"minutes", "-15m", kNow - 900},
    {"an hour", "-1h", kNow - 3600},
    {"a week", "-7d", kNow - 7 * 86400},
    {"a year of 365 days", "-1y", kNow - 365 * 86400},
    {"years beyond ten thousand", "-99999999y", std::nullopt},
    {"offset hours out of range", "2026-01-01T00:00:00+99:99", std::nullopt},
    {"offset of 24 hours", "2026-01-01T00:00:00+24:00", std::nullopt},
    {"offset minutes out of range", "2026-01-01T00:00:00+01:60", std::nullopt},
    {"offset of hours only", "2026-01-01T00:00:00+01", std::nullopt},
    {"not a day", "2026-02-30T00:00:00Z", std::nullopt},
    {"fraction without seconds", "2026-01-01T00:00.5Z", std::nullopt},
    {"unknown unit", "-1w", std::nullopt},
    {"two units", "-1ms", std::nullopt},
    {"double sign", "--1", std::nullopt},
    {"sign alone", "-", std::nullopt},
    {"plus sign", "+3600", std::nullopt},
    {"hex", "-0x10", std::nullopt},
    {"leading zero", "-01h", std::nullopt},
    {"beyond ten thousand years", "-99999999999d", std::nullopt},
    {"epoch seconds beyond ten thousand years", "9223372036854776", std::nullopt},
    {"trailing space", "-3600 ", std::nullopt},
    {"leading space", " 2026-01-01", std::nullopt},
    {"word", "yesterday", std::nullopt},
    {"empty", "", std::nullopt},
};

class TimeGrammar : public testing::Test {
protected:
    // The zone is set before any time is read, since a date without an offset is taken as local
    // and the table expects UTC. The process id in the directory's name keeps test processes
    // running at once apart. The store lives only until SetUp returns, so it is gone before a
    // child opens the same database.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ =
            std::filesystem::temp_directory_path() / ("kovrin-times-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        db_ = (dir_ / "history.db").string();
        HistoryStore created(db_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Exit status of `kovrin-gw history --db DB --since TEXT` (-1: hung).
    int history_since(const std::string& text) {
        ChildProcess p({KOVRIN_GW_PATH, "history", "--db", db_, "--since", text});
        p.close_input();
        // The output is read to its end before the wait, since a child blocked on a full pipe
        // would not exit.
        while (p.read_line(20000)) {
        }
        // -1 is neither of the two statuses the test expects, so a child that hangs fails the row
        // whether its text is good or bad.
        return p.wait(20000).value_or(-1);
    }

    std::filesystem::path dir_;
    std::string db_;
};

TEST_F(TimeGrammar, TheApiAndTheCommandReadEveryTimeAlike) {
    for (const TimeCase& c : kTimes) {
        SCOPED_TRACE(c.name);
        HistoryRequest request;
        std::string why;
        const bool api = parse_history_request({{"since", c.text}}, kNow, request, why);
        EXPECT_EQ(api, c.expected.has_value()) << why;
        // The instant is compared only if both sides have one; a disagreement about accepting the
        // text has already been reported above.
        if (api && c.expected) {
            EXPECT_EQ(request.since_s, *c.expected);
        }
        EXPECT_EQ(parse_time_text(c.text, kNow), c.expected);
        // The command is not given kNow, so only its verdict is checked: 0 for a time it takes, 2
        // for one it refuses.
        EXPECT_EQ(history_since(c.text), c.expected ? 0 : 2);
    }
}

// Sets TZ for a scope, and back.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        // Copied into a string before setenv, which may invalidate the pointer getenv returned.
        if (const char* was = std::getenv("TZ")) was_ = was;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (was_)
            setenv("TZ", was_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty if TZ was not set at all; the destructor then unsets it, because an empty TZ is not
    // the same as none.
    std::optional<std::string> was_;
};

// A history's times counted from one look-up a minute read as iso_seconds
// reads each: across changes of offset (at whole hours, by half an hour,
// with odd minutes), a zone given as a rule, the years at the ends of four
// digits and times that go back.
TEST(TimeText, TimesOfAHistoryReadAsEachAlone) {
    // Each range is laid across the point its name gives. The end of Berlin's summer time is
    // walked second by second for 3650 s either side, so the local hour from 2 to 3 is passed
    // twice. The row before 1970 steps from -1 to 8, where a division that truncates would put
    // both in the same minute.
    const struct {
        const char* name;
        const char* zone;
        int64_t from;
        int64_t step;
        int count;
    } cases[] = {
        {"Berlin, summer time begins", "Europe/Berlin", 1774745400, 7, 2000},
        {"Berlin, summer time ends", "Europe/Berlin", 1792890000 - 3650, 1, 7300},
        {"Lord Howe: half an hour", "Australia/Lord_Howe", 1775314800 - 5000, 13, 2000},
        {"Kathmandu: 45 minutes", "Asia/Kathmandu", 504901800 - 5000, 11, 1000},
        {"St. John's, backwards", "America/St_Johns", 1793507400 + 30000, -17, 4000},
        {"a rule of its own", "CET-1CEST,M3.5.0,M10.5.0/3", 1774745400, 5, 2000},
        {"before 1970", "UTC", -100, 9, 30},
        {"the last four-digit year", "UTC", 253402300000 - 300, 7, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalZone zone(c.zone);
        // One object serves the whole row, because what it keeps from one call to the next is
        // under test; the next row gets a new one, as the zone has changed.
        IsoSeconds text;
        int differ = 0;
        for (int i = 0; i < c.count; ++i) {
            const auto t = static_cast<std::time_t>(c.from + c.step * i);
            // differ counts each mismatch, but only the first three are printed, so a wrong offset
            // does not flood the log with thousands of lines.
            if (text(t) != iso_seconds(t) && differ++ < 3) {
                ADD_FAILURE() << t << ": " << text(t) << " != " << iso_seconds(t);
            }
        }
        EXPECT_EQ(differ, 0);
    }
}
}  // namespace
