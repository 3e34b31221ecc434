// A meter's counters are published from the ticker's thread while its line
// thread counts the polls a back-off leaves out: ThreadSanitizer runs this.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <thread>

#include "framework/scripted_transport.h"
#include "gw/core/gateway.h"

using namespace kovrin::gw;
using namespace kovrin::framework;

namespace {
TEST(MeterThreads, SkippedPollsAreCountedWhileCountersArePublished) {
    Json::Value meter;
    meter["device_id"] = 4;
    meter["port"] = "rtu+tcp://127.0.0.1:1";  // stood in for by the scripted bus
    Json::Value doc;
    doc["plugin"] = KOVRIN_PLUGIN_PATH;
    doc["meters"].append(meter);
    Gateway gw(parse_config(doc),
               [](const MeterConfig&) { return std::make_unique<ScriptedTransport>(); });
    Meter& m = *gw.meter(4);
    constexpr int kRounds = 2000;
    std::thread line([&m] {
        for (int i = 0; i < kRounds; ++i) m.skip_poll();
    });
    for (int i = 0; i < kRounds; ++i) m.publish_counters();
    line.join();
}
}  // namespace
