/*
 * Sets up a plug-in meter on a scripted bus and drives it without real hardware. The constructor
 * wires transport and sink before Init and InitSetting; cycle then starts a refresh and serves the
 * link until it has no more work.
 */
#include "bench_meter.h"

#include <memory>
#include <stdexcept>

#include "alarms/signal_table.h"
#include "framework/link.h"
#include "framework/sink.h"
#include "plugin_loader.h"

using namespace kovrin::framework;

namespace {
// Shared by all meters, which hold its address; static storage keeps it valid for as long as they
// need it.
NullSink g_sink;
}

Json::Value meter_config(int mode) {
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = std::to_string(mode);
    return config;
}

void configure_all_signals(Kovrin& dev) {
    for (const AlarmSignal& sig : kAlarmSignals) {
        dev.signal_config[sig.id] = 1;
        float threshold = sig.sense == Sense::Above ? 250.0f : 200.0f;
        // Amps signals get 20 whatever their sense, replacing the 250 or 200 chosen above.
        if (sig.value == SignalValue::Amps) threshold = 20.0f;
        if (sig.value != SignalValue::PowerFailure) dev.signal_thresholds[sig.id] = threshold;
    }
}

BenchMeter::BenchMeter(int mode, unsigned device_id) : dev(plugin().create()) {
    auto transport = std::make_unique<ScriptedTransport>();
    // Taken before the move below hands ownership to the link.
    bus = transport.get();
    bus->load_sample_meter();
    dev->link().transport = std::move(transport);
    dev->attach_sink(&g_sink);
    const Json::Value config = meter_config(mode);
    dev->Init(std::weak_ptr<SMDController>(), device_id, config);
    if (dev->InitSetting(config) != 0) throw std::runtime_error("InitSetting failed");
    if (mode == 2) configure_all_signals(*dev);
}

// The device came from the plug-in's create, so it goes back through the plug-in instead of a
// plain delete.
BenchMeter::~BenchMeter() { Plugin::destroy(dev); }

bool BenchMeter::cycle() {
    dev->RefreshStatus();
    while (dev->link().service(*dev)) {
    }
    bus->requests.clear();  // the scripted bus keeps every request otherwise
    return dev->link().last_payload_result == 0;
}

int BenchMeter::report_text() {
    int used = 0;
    if (dev->DeviceIoControl(801, nullptr, 0, text, sizeof text, used) != 0)
        throw std::runtime_error("801 failed");
    return used;
}
