// Writes reach a meter through the gateway alone: the key a meter's write
// takes is the gateway's to make, and a meter's control code never writes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <type_traits>
#include <vector>

#include "framework/scripted_transport.h"
#include "gw/core/gateway.h"
#include "gw/core/plugin/plugin_tables.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
template <class T, class = void>
struct BraceMade : std::false_type {};
template <class T>
struct BraceMade<T, std::void_t<decltype(T{})>> : std::true_type {};

static_assert(!std::is_default_constructible_v<WriteKey>, "a WriteKey made outside the gateway");
static_assert(!BraceMade<WriteKey>::value, "a WriteKey made outside the gateway by braces");

// One meter on a scripted bus, behind a gateway of its own.
struct WriteRig {
    WriteRig() {
        Json::Value meter;
        meter["device_id"] = 4;
        meter["port"] = "rtu+tcp://127.0.0.1:1";  // stood in for by the scripted bus
        meter["appSetting"]["b_mode"] = 2;
        Json::Value doc;
        doc["plugin"] = KOVRIN_PLUGIN_PATH;
        doc["meters"].append(meter);
        gw = std::make_unique<Gateway>(parse_config(doc), [this](const MeterConfig&) {
            auto t = std::make_unique<ScriptedTransport>();
            bus = t.get();
            return t;
        });
    }
    // The reply of a write carried out through the gateway.
    ControlReply write(const plugin_tables::RegisterWrite& w) {
        ControlReply reply;
        gw->write(4, w, [&reply](const WriteResult& r) { reply = r.reply; });
        return reply;
    }

    ScriptedTransport* bus = nullptr;
    std::unique_ptr<Gateway> gw;
};

TEST(GatewayWrites, OutcomesComeBackFromTheEcho) {
    WriteRig rig;
    const plugin_tables::RegisterWrite w{0x1000, {0x1234}};
    EXPECT_EQ(rig.write(w).outcome, 1);
    rig.bus->script.push_back(ModbusReply::ok({0x1235}));
    EXPECT_EQ(rig.write(w).outcome, 3);
    rig.bus->script.push_back(ModbusReply::failed("timed out"));
    EXPECT_EQ(rig.write(w).outcome, -1);
}

TEST(GatewayWrites, AMetersControlCodeNeverWrites) {
    WriteRig rig;
    Meter& meter = *rig.gw->meter(4);
    const plugin_tables::RegisterWrite w{0x1000, {0x1234, 0x5678}};
    for (const int code : {plugin_tables::kWriteOne, plugin_tables::kWriteMany}) {
        SCOPED_TRACE(code);
        const ControlReply r = meter.control(code, plugin_tables::write_body(w));
        EXPECT_EQ(r.result, -1);
        EXPECT_FALSE(r.sent);
    }
    EXPECT_TRUE(rig.bus->requests.empty());
    rig.write(w);
    ASSERT_EQ(rig.bus->requests.size(), 1u);
    EXPECT_EQ(rig.bus->requests[0].kind, ModbusRequest::WriteMany);
    EXPECT_EQ(rig.bus->requests[0].values, w.values);
}
}  // namespace
