// A completed cycle is released at once when its line has had no doubt
// about its slave within the horizon; otherwise it is held until the line
// proves quiet: released after a clean exchange or one response time-out,
// discarded after a disturbance.
// Only released cycles move the alarm states.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/scripted_transport.h"
#include "gw/core/config/config.h"
#include "gw/core/events/event.h"
#include "gw/core/events/sink.h"
#include "gw/core/gateway.h"
#include "gw/core/line/device_gate.h"
#include "gw/core/line/meter.h"
#include "gw/core/line/poll_loop.h"
#include "gw/core/plugin/plugin_loader.h"
#include "tests/support/alarm_meter.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
using Clock = std::chrono::steady_clock;

// A scripted bus whose line watch the test moves.
class WatchedBus : public ScriptedTransport {
public:
    LineWatch watch() const override { return line; }
    LineWatch line;
};

struct Collected : Output {
    void write(const std::vector<Event>& batch) override {
        events.insert(events.end(), batch.begin(), batch.end());
    }
    size_t count(EventKind kind) const {
        size_t n = 0;
        for (const Event& e : events) n += e.kind() == kind;
        return n;
    }
    std::vector<Event> events;
};

// One meter of the real plug-in, over 240 V on phase A (an alarm).
struct HoldRig {
    HoldRig() : bus(), sink(bus) {
        bus.add(out, OutputOptions("collected"));
        auto transport = std::make_unique<WatchedBus>();
        wire = transport.get();
        wire->load_sample_meter();
        wire->registers[4096] = 24500;
        // Time passes only when the test says so.
        meter = std::make_unique<Meter>(plugin().create_device(), over_voltage_meter(3, 60000),
                                        sink, gate, std::move(transport));
    }
    static Plugin& plugin() {
        static Plugin p(KOVRIN_PLUGIN_PATH);
        return p;
    }
    Collected out;  // outlives the bus's threads
    EventBus bus;
    GatewaySink sink;
    DeviceGate gate;
    WatchedBus* wire;
    std::unique_ptr<Meter> meter;
};

TEST(HeldCycles, ReleasedOnlyOnceTheLineProvesQuiet) {
    enum Fate { Held, Released, Discarded };
    using std::chrono::seconds;
    const seconds kNoDoubt(-1);
    const struct {
        const char* name;
        Clock::duration reply_age;  // of the last reply when the cycle ended
        uint64_t clean_after;       // clean exchanges after it
        uint64_t disturbed_after;   // disturbances after it
        Fate fate;
        // Of the line's last doubt about the slave when the cycle began. The
        // horizon is three time-outs and late windows: 360 s here.
        seconds doubt_age = seconds(1);
    } cases[] = {
        {"quiet, within the time-out", seconds(0), 0, 0, Held},
        {"one time-out has passed", seconds(61), 0, 0, Released},
        {"a clean exchange since", seconds(0), 1, 0, Released},
        {"a disturbance since", seconds(0), 0, 1, Discarded},
        {"a disturbance, then clean", seconds(0), 3, 1, Discarded},
        {"a disturbance after the time-out", seconds(61), 0, 1, Discarded},
        {"no doubt ever: at once", seconds(0), 0, 0, Released, kNoDoubt},
        {"a doubt past the horizon: at once", seconds(0), 0, 0, Released, seconds(361)},
        {"a doubt just within the horizon", seconds(0), 0, 0, Held, seconds(359)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRig rig;
        rig.wire->line = {5, 9, Clock::now() - c.reply_age};
        if (c.doubt_age != kNoDoubt) {
            rig.wire->line.doubts = 2;
            rig.wire->line.last_doubt = Clock::now() - c.doubt_age;
        }
        // Disturbances after the cycle ended are only seen at settle().
        if (c.disturbed_after == 0 && c.clean_after == 0) {
            ASSERT_TRUE(rig.meter->poll());
        } else {
            const auto age = c.reply_age;
            rig.wire->line.last_reply = Clock::now();  // held at first
            ASSERT_TRUE(rig.meter->poll());
            ASSERT_EQ(rig.meter->held(), 1u);
            rig.wire->line.disturbances += c.disturbed_after;
            rig.wire->line.clean += c.clean_after;
            if (age > Clock::duration(0)) rig.wire->line.last_reply = Clock::now() - age;
        }
        const auto due = rig.meter->settle();
        ASSERT_TRUE(rig.bus.flush());
        const size_t records = rig.out.count(EventKind::Record);
        const size_t alarms = rig.out.count(EventKind::Alarm);
        const size_t errors = rig.out.count(EventKind::Error);
        const bool active = rig.sink.alarms().is_active(3, kOverVoltage);
        switch (c.fate) {
            case Held:
                EXPECT_TRUE(due);
                EXPECT_EQ(rig.meter->held(), 1u);
                EXPECT_EQ(records + alarms + rig.out.count(EventKind::Threshold) +
                              rig.out.count(EventKind::History) + rig.out.count(EventKind::Report),
                          0u);
                EXPECT_FALSE(active);
                EXPECT_EQ(rig.meter->cycles(), 0u);
                break;
            case Released:
                EXPECT_FALSE(due);
                EXPECT_EQ(records, 1u);
                EXPECT_EQ(rig.out.count(EventKind::History), 1u);
                EXPECT_EQ(alarms, 1u);
                EXPECT_TRUE(active);
                EXPECT_EQ(errors, 0u);
                EXPECT_EQ(rig.meter->cycles(), 1u);
                break;
            case Discarded:
                EXPECT_FALSE(due);
                EXPECT_EQ(records + alarms, 0u);
                EXPECT_FALSE(active);
                ASSERT_EQ(errors, 1u);
                EXPECT_EQ(rig.meter->discarded(), 1u);
                EXPECT_EQ(rig.meter->cycles(), 0u);
                break;
        }
    }
}

// The release time is one response time-out after the cycle's last reply.
TEST(HeldCycles, DueOneTimeOutAfterTheLastReply) {
    HoldRig rig;
    const auto reply = Clock::now();
    rig.wire->line = {5, 9, reply, 1, reply};
    ASSERT_TRUE(rig.meter->poll());
    const auto due = rig.meter->settle();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, reply + std::chrono::seconds(60));
}

// A meter on a line without a watch (a scripted bus) holds nothing.
TEST(HeldCycles, ALineWithoutAWatchReleasesAtOnce) {
    HoldRig rig;
    ASSERT_TRUE(rig.meter->poll());
    EXPECT_EQ(rig.meter->held(), 0u);
    EXPECT_EQ(rig.meter->cycles(), 1u);
}

// A line's round ends (a Round event, which commits the history) once every
// cycle it polled is out: at once on a line that holds nothing; with the
// last meter's cycles held for their time-out (a doubt about its slave just
// now), only after they are released, however many rounds went by meanwhile.
TEST(LineRounds, ARoundEndsOnceEveryCycleItPolledIsOut) {
    const struct {
        const char* name;
        bool last_held;
        std::string order;  // records by meter, 'R' for a round's end
    } cases[] = {
        {"nothing held", false, "123R123R123R"},
        {"the last meter held", true, "121212333R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value doc;
        doc["plugin"] = KOVRIN_PLUGIN_PATH;
        doc["interval_ms"] = 20;
        for (const int id : {1, 2, 3}) {
            Json::Value meter;
            meter["device_id"] = id;
            meter["port"] = "rtu+tcp://127.0.0.1:1";  // one line
            meter["slave"] = id;
            meter["timeout_ms"] = 2000;
            meter["appSetting"]["b_mode"] = 2;
            doc["meters"].append(meter);
        }
        Collected out;
        Gateway gw(parse_config(doc), [&](const MeterConfig& m) {
            auto t = std::make_unique<WatchedBus>();
            t->load_sample_meter();
            if (c.last_held && m.device_id == 3) {
                // A doubt just now: its cycles wait out their time-out.
                t->line.last_reply = t->line.last_doubt = Clock::now();
                t->line.doubts = 1;
            }
            return std::unique_ptr<ModbusTransport>(std::move(t));
        });
        gw.bus().add(out, OutputOptions("collected").taking({EventKind::Record, EventKind::Round}));
        const std::atomic<bool> stop{false};
        ASSERT_TRUE(poll_meters(gw, 3, stop));
        gw.bus().finish();
        std::string order;
        for (const Event& e : out.events) {
            order += e.is<RoundBody>() ? 'R' : static_cast<char>('0' + e.device_id);
            if (e.is<RoundBody>()) {
                EXPECT_EQ(e.device_id, 1);
            }
        }
        EXPECT_EQ(order, c.order);
    }
}
}  // namespace
