// The runner's configuration: what cannot be run is refused, and why.
#include "gw/core/config/config.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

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
}  // namespace
