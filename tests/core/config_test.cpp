// The runner's configuration: what cannot be run is refused, and why.
#include "gw/core/config/config.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {

TEST(Config, RejectsWhatCannotBeRun) {
    struct Case {
        const char* name;
        const char* json;
        const char* message;  // part of the error; nullptr: accepted
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        ASSERT_TRUE(Json::Reader().parse(c.json, doc));
        if (!c.message) {
            EXPECT_NO_THROW(parse_config(doc));
            continue;
        }
        try {
            parse_config(doc);
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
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
            ASSERT_EQ(told.size(), c.faults.size()) << e.what();
            for (size_t i = 0; i < told.size(); ++i)
                EXPECT_NE(told[i].find(c.faults[i]), std::string::npos) << told[i];
        }
    }
}
}  // namespace
