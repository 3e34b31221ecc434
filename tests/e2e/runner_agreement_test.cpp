// What the configuration reader accepts of a meter's line settings is what
// the meter takes at start: for each value of each key, parse_config and
// the gateway's meters agree.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "gw/core/config/config.h"
#include "gw/core/gateway.h"

using namespace kovrin::gw;

namespace {
Json::Value json(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// Each key with values inside, at the edges of and outside its range.
const std::vector<std::pair<const char*, std::vector<const char*>>> kValues = {
    {"baud", {"9600", "14400", "0", "-9600", "4000000", "4000001", "9600.5", "\"9600\""}},
    {"parity", {"\"N\"", "\"E\"", "\"O\"", "\"X\"", "\"n\"", "1"}},
    {"data_bits", {"5", "6", "7", "8", "9", "7.5", "\"8\"", "-1"}},
    {"stop_bits", {"0", "1", "2", "3", "1.5", "\"1\""}},
    {"retries", {"-1", "0", "10", "11", "4294967296", "2.5"}},
    {"slave", {"0", "1", "247", "248"}},
    {"timeout_ms", {"0", "1", "60000", "60001"}},
    {"byte_timeout_ms", {"-1", "0", "10000", "10001"}},
    {"pause_ms", {"-1", "0", "10000", "10001"}},
    {"rs485",
     {"\"yes\"", "[]", "{}", R"({"rts":"up"})", R"({"rts":"down","delay_us":0})", R"({"rts":"x"})",
      R"({"delay_us":1000000})", R"({"delay_us":1000001})", R"({"delay_us":1.5})",
      R"({"delay_us":-1})"}},
};

TEST(ConfigAgreement, TheReaderAcceptsALineSettingExactlyWhenTheMeterTakesIt) {
    for (const auto& [key, values] : kValues) {
        for (const char* value : values) {
            SCOPED_TRACE(std::string(key) + " " + value);
            Json::Value doc;
            doc["plugin"] = KOVRIN_PLUGIN_PATH;
            Json::Value meter = json(R"({"device_id":1,"port":"/dev/ttyS9"})");
            meter[key] = json(std::string("[") + value + "]")[0];
            doc["meters"].append(meter);
            std::string read_why, start_why;
            GwConfig config;
            try {
                config = parse_config(doc);
            } catch (const ConfigError& e) {
                read_why = e.what();
            }
            // The meter as a run makes it, from the settings as written.
            config.plugin = KOVRIN_PLUGIN_PATH;
            if (config.meters.empty()) {
                MeterConfig m;
                m.device_id = 1;
                m.port = "/dev/ttyS9";
                m.settings = meter;
                config.meters.push_back(m);
            }
            try {
                Gateway gw(config);
            } catch (const std::exception& e) {
                start_why = e.what();
            }
            EXPECT_EQ(read_why.empty(), start_why.empty())
                << "read: " << read_why << "\nstart: " << start_why;
        }
    }
}
}  // namespace
