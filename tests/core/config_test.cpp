// The runner's configuration: what cannot be run is refused, and why.
#include "gw/core/config/config.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {

// A refused document must name its cause: each case looks for a fragment of the message, so the
// rest of the wording can change without breaking the test.
TEST(Config, RejectsWhatCannotBeRun) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;  // part of the error; nullptr: accepted
    };
    // A span is a number directly followed by its unit, so "24 h" with a blank is refused, and so
    // is a span of zero. history_keep_days and raw_keep set the same limit, which is why giving
    // both is an error even though each is valid alone.
    const Case cases[] = {
        {"minimal", R"({"meters":[{"device_id":1,"port":"/dev/ttyS0"}]})", nullptr},
        {"not an object", "[]", "JSON object"},
        {"no meters", R"({"meters":[]})", "\"meters\""},
        {"no port", R"({"meters":[{"device_id":1}]})", "port"},
        {"twice the same id",
         R"({"meters":[{"device_id":1,"port":"a"},{"device_id":1,"port":"b"}]})", "used twice"},
        {"bad parity", R"({"meters":[{"device_id":1,"port":"a","parity":"X"}]})", "parity"},
        {"text baud", R"({"meters":[{"device_id":1,"port":"a","baud":"fast"}]})", "baud"},
        {"signal without config",
         R"({"meters":[{"device_id":1,"port":"a","signals":{"110200010010":{"threshold":1}}}]})",
         "config"},
        {"negative interval", R"({"interval_ms":-1,"meters":[{"device_id":1,"port":"a"}]})",
         "interval_ms"},
        {"tiers",
         R"({"history_tiers":{"raw_keep":"90s","minute_keep":"15m","quarter_keep":"10y"},
             "history_max_mb":8,"meters":[{"device_id":1,"port":"a"}]})",
         nullptr},
        {"a keep without its unit's letter",
         R"({"history_tiers":{"raw_keep":"24 h"},"meters":[{"device_id":1,"port":"a"}]})",
         "raw_keep must be a span"},
        {"a keep of nothing",
         R"({"history_tiers":{"minute_keep":"0d"},"meters":[{"device_id":1,"port":"a"}]})",
         "minute_keep must be a span"},
        {"an unknown tier",
         R"({"history_tiers":{"hour_keep":"1y"},"meters":[{"device_id":1,"port":"a"}]})",
         "hour_keep"},
        {"the raw keep twice",
         R"({"history_keep_days":3,"history_tiers":{"raw_keep":"1d"},
             "meters":[{"device_id":1,"port":"a"}]})",
         "give one"},
        {"no room", R"({"history_max_mb":0,"meters":[{"device_id":1,"port":"a"}]})",
         "history_max_mb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        // The text itself must be valid JSON, so that a refusal below can only come from
        // parse_config.
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        if (!c.message) {
            EXPECT_NO_THROW(parse_config(doc));
            continue;
        }
        try {
            parse_config(doc);
            // Reached only when parse_config returned normally. An exception of another type is
            // not caught here and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
// The tiers' keeps as written, and their defaults.
TEST(Config, TierKeepsAreSpansOfTime) {
    // Expected values are in seconds, with a year counted as 365 days: "2y" is 2 * 365 * 86400 =
    // 63072000. A keep that is left out has its default (raw 1 day, minute 30 days, quarter 10
    // years), also when other tiers are given. history_keep_days sets the raw keep alone, so 7
    // gives 604800.
    const struct {
        const char* json;
        int64_t raw_s, minute_s, quarter_s;
    } cases[] = {
        {R"({})", 86400, 30 * 86400, 10LL * 365 * 86400},
        {R"({"history_tiers":{"raw_keep":"90s","quarter_keep":"2y"}})", 90, 30 * 86400,
         2LL * 365 * 86400},
        {R"({"history_keep_days":7})", 7 * 86400, 30 * 86400, 10LL * 365 * 86400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        // parse_config refuses a document without meters, so a minimal one is added here and the
        // cases hold only the settings under test. Indexing the absent member makes jsoncpp create
        // the array and its object.
        doc["meters"][0]["device_id"] = 1;
        doc["meters"][0]["port"] = "a";
        const GwConfig config = parse_config(doc);
        EXPECT_EQ(config.history_tiers.raw_keep_s, c.raw_s);
        EXPECT_EQ(config.history_tiers.minute_keep_s, c.minute_s);
        EXPECT_EQ(config.history_tiers.quarter_keep_s, c.quarter_s);
    }
}

// Every fault of a document is told at once: a meter that cannot be read
// still takes part in its line's checks.
TEST(Config, TellsEveryFaultAtOnce) {
    struct Case {
        const char* name;
        const char* json;
        std::vector<std::string> faults;  // a part of each fault, in order
    };
    // No "slave" means slave 1, so meters that name only the same port collide. A fault gives the
    // meter's index from 0 and then its device id. In the second case one meter has both faults,
    // the speed told before the collision. In the last, meters[1] repeats slave 1 of meters[0];
    // meters[2] takes slave 2, which is free, and meters[3] then repeats that.
    const Case cases[] = {
        {"a bad speed beside a repeated slave",
         R"({"meters":[{"device_id":1,"port":"a"},{"device_id":2,"port":"b","baud":12345},
                       {"device_id":3,"port":"a"}]})",
         {"\"baud\" 12345", "meters[2] (meter 3): port a and slave 1 are those of meters[0]"}},
        {"a bad speed on the meter that repeats a slave",
         R"({"meters":[{"device_id":1,"port":"a"},{"device_id":2,"port":"a","baud":12345}]})",
         {"\"baud\" 12345", "meters[1] (meter 2): port a and slave 1 are those of meters[0]"}},
        {"two repeated slaves on one line",
         R"({"meters":[{"device_id":1,"port":"a"},{"device_id":2,"port":"a"},
                       {"device_id":3,"port":"a","slave":2},{"device_id":4,"port":"a","slave":2}]})",
         {"meters[1] (meter 2): port a and slave 1", "meters[3] (meter 4): port a and slave 2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        try {
            parse_config(doc);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            const auto& told = e.faults();
            // Must stop the test on a mismatch: the loop below runs over the faults told and
            // indexes c.faults with the same i. It also catches a surplus fault.
            ASSERT_EQ(told.size(), c.faults.size()) << e.what();
            // Compared position by position, so the order of the faults is part of what is tested.
            for (size_t i = 0; i < told.size(); ++i)
                EXPECT_NE(told[i].find(c.faults[i]), std::string::npos) << told[i];
        }
    }
}
}  // namespace
