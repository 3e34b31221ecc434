// A meter's device settings as the runner reads them next to the plug-in:
// the threshold mode it warns about, and settings the device cannot read.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <memory>
#include <string>

#include "framework/scripted_transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/sink.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/plugin/plugin_loader.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

// The device converts the text of "b_mode" with atof and truncates toward
// zero: the runner must come to the same mode, or it warns of signals that
// are evaluated (or keeps quiet about signals that are not).
TEST(ThresholdMode, ReadAsTheDeviceReadsIt) {
    struct Case {
        const char* name;
        const char* app_setting;  // the "appSetting" member, or "" for none
        int mode;
    };
    const Case cases[] = {
        {"the integer 2", R"({"b_mode":2})", 2},
        {"the text 2", R"({"b_mode":"2"})", 2},
        {"a real between 2 and 3", R"({"b_mode":2.7})", 2},
        {"a text of a real", R"({"b_mode":"2.7"})", 2},
        {"a text with a tail", R"({"b_mode":"2 on"})", 2},
        {"just below 2", R"({"b_mode":1.999})", 1},
        {"3", R"({"b_mode":3})", 3},
        {"negative, toward zero", R"({"b_mode":"-1.5"})", -1},
        {"a text that is no number", R"({"b_mode":"two"})", 0},
        {"an empty text", R"({"b_mode":""})", 0},
        {"beyond int", R"({"b_mode":1e12})", INT_MAX},
        {"null", R"({"b_mode":null})", 1},
        {"no b_mode", R"({})", 1},
        {"no appSetting", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value settings(Json::objectValue);
        if (*c.app_setting) settings["appSetting"] = parse(c.app_setting);
        EXPECT_EQ(threshold_mode(settings), c.mode);

        Json::Value meter = settings;
        meter["device_id"] = 3;
        meter["port"] = "a";
        meter["signals"]["120200220010"]["config"] = 1;
        Json::Value doc;
        doc["meters"].append(meter);
        const auto warnings = config_warnings(parse_config(doc));
        EXPECT_EQ(warnings.size(), c.mode == 2 ? 0u : 1u);
    }
}

// A device that throws on a configuration it cannot read is refused with the
// meter's name and the reason, and freed (the sanitizer run's leak check).
TEST(MeterSetUp, ConfigurationTheDeviceCannotReadIsRefusedNamingTheMeter) {
    static Plugin plugin(KOVRIN_PLUGIN_PATH);
    const char* const configs[] = {"[{\"port\":\"a\"}]", "7", "\"text\"", "true",
                                   R"({"appSetting":{"b_mode":[2]}})"};
    for (const char* text : configs) {
        SCOPED_TRACE(text);
        EventBus bus;
        GatewaySink sink(bus);
        DeviceGate gate;
        MeterConfig cfg;
        cfg.device_id = 6;
        cfg.port = "/dev/null";
        cfg.settings = parse(text);
        try {
            Meter meter(plugin.create_device(), cfg, sink, gate,
                        std::make_unique<ScriptedTransport>());
            ADD_FAILURE() << "accepted";
        } catch (const ConfigError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("meter 6: settings refused: the device cannot read them (", 0), 0u)
                << what;
        }
    }
}
}  // namespace
