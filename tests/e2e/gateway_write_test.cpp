// Writes reach a meter through the gateway alone: the key a meter's write
// takes is the gateway's to make, and a meter's control code never writes.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "framework/scripted_transport.h"
#include "gw/core/gateway.h"
#include "gw/core/line/poll_loop.h"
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

// A line whose meter never answers: its cycle never completes.
struct DeadTransport : ScriptedTransport {
    ModbusReply read_registers(int, int) override { return ModbusReply::failed("timed out"); }
};

// Whether a record of meter 4 came.
struct RecordSeen : Output {
    void write(const std::vector<Event>& batch) override {
        for (const Event& e : batch)
            if (e.device_id == 4 && e.is<RecordBody>()) record = true;
    }
    std::atomic<bool> record{false};
};

// Meter 4 reaches its one cycle and its line ends while meter 5's line
// still polls: a write posted to meter 4 then is still carried out and
// answered once the polling ends, never dropped unanswered.
TEST(GatewayWrites, AWriteToALineThatEndedIsAnswered) {
    Json::Value doc;
    doc["plugin"] = KOVRIN_PLUGIN_PATH;
    doc["interval_ms"] = 50;
    for (const int id : {4, 5}) {
        Json::Value meter;
        meter["device_id"] = id;
        meter["port"] = "rtu+tcp://127.0.0.1:" + std::to_string(id);
        meter["appSetting"]["b_mode"] = 2;
        doc["meters"].append(meter);
    }
    Gateway gw(parse_config(doc), [](const MeterConfig& m) -> std::unique_ptr<ModbusTransport> {
        if (m.device_id == 5) return std::make_unique<DeadTransport>();
        auto t = std::make_unique<ScriptedTransport>();
        t->load_sample_meter();
        return t;
    });
    RecordSeen seen;
    gw.bus().add(seen, OutputOptions("seen"));
    const FinishOnExit ending(gw.bus());
    std::atomic<bool> stop{false};
    std::thread polling([&] { poll_meters(gw, 1, stop); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.record && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its line ends
    EXPECT_TRUE(gw.polling());
    std::atomic<int> answered{0};
    gw.write(4, {0x1000, {0x1234}}, [&](const WriteResult&) { ++answered; });
    stop = true;
    polling.join();
    EXPECT_EQ(answered, 1);
}
}  // namespace
