// What a reload says it changed: meters told apart by their device id, a
// meter changed by anything of its object.
#include "gw/core/config/config_change.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "gw/core/config/config.h"

using namespace kovrin::gw;

namespace {
// Takes the meters as comma-separated JSON objects and runs them through parse_config, so the
// cases compare parsed configurations and not texts. The parse check does not stop the test; it
// prints the text that failed.
GwConfig config(const std::string& meters) {
    Json::Value doc;
    const std::string text = "{\"meters\": [" + meters + "]}";
    EXPECT_TRUE(Json::Reader().parse(text, doc)) << text;
    return parse_config(doc);
}

// All meters share one port, so the slave follows the id: parse_config refuses two meters with the
// same port and slave. `extra` is one or more further members without a leading comma.
std::string meter(int id, const std::string& extra = {}) {
    return "{\"device_id\": " + std::to_string(id) + ", \"port\": \"tcp://127.0.0.1:1502\"" +
           ", \"slave\": " + std::to_string(id) + (extra.empty() ? "" : ", " + extra) + "}";
}

// Left open on purpose: the case appends the number and "}}", which closes the signal and then
// "signals"; meter() closes the meter itself.
constexpr const char* kSignal =
    "\"appSetting\": {\"b_mode\": 2}, \"signals\": {\"110200010010\": {\"config\": 1, "
    "\"threshold\": ";

TEST(MeterChanges, AddedRemovedAndChangedByDeviceId) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<int> added, removed, changed;
        const char* text;
    };
    // The first case swaps the meters' order, which must not count as a change. Where only a
    // member differs, the id stays the same, so the meter is expected under `changed` and not as
    // one removed and one added. In the last case 1 is gone, 2 has a new member, and 4 and 5 are
    // new: 2 added, 1 removed, 1 changed. In the text only the first count carries the noun,
    // singular for 1.
    const Case cases[] = {
        {"the same",
         meter(1) + "," + meter(2),
         meter(2) + "," + meter(1),
         {},
         {},
         {},
         "0 meters added, 0 removed, 0 changed"},
        {"one added, one removed",
         meter(1) + "," + meter(2),
         meter(1) + "," + meter(3),
         {3},
         {2},
         {},
         "1 meter added, 1 removed, 0 changed"},
        {"a name",
         meter(1),
         meter(1, "\"name\": \"Incomer\""),
         {},
         {},
         {1},
         "0 meters added, 0 removed, 1 changed"},
        {"a threshold",
         meter(1, kSignal + std::string("242.0}}")),
         meter(1, kSignal + std::string("245.0}}")),
         {},
         {},
         {1},
         "0 meters added, 0 removed, 1 changed"},
        {"a port",
         meter(1),
         meter(1).replace(meter(1).find("1502"), 4, "1503"),
         {},
         {},
         {1},
         "0 meters added, 0 removed, 1 changed"},
        {"a line setting",
         meter(1),
         meter(1, "\"timeout_ms\": 500"),
         {},
         {},
         {1},
         "0 meters added, 0 removed, 1 changed"},
        {"everything",
         meter(1) + "," + meter(2),
         meter(2, "\"retries\": 2") + "," + meter(4) + "," + meter(5),
         {4, 5},
         {1},
         {2},
         "2 meters added, 1 removed, 1 changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MeterChanges got = meter_changes(config(c.before), config(c.after));
        EXPECT_EQ(got.added, c.added);
        EXPECT_EQ(got.removed, c.removed);
        EXPECT_EQ(got.changed, c.changed);
        EXPECT_EQ(changes_text(got), c.text);
    }
}
}  // namespace
