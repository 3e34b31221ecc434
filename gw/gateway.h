// The runner's world for one configuration: the plug-in, the history, the
// sink and one Meter per configured meter.
#pragma once

#include <memory>
#include <vector>

#include "gw/config.h"
#include "gw/device_gate.h"
#include "gw/gateway_sink.h"
#include "gw/history_store.h"
#include "gw/meter.h"
#include "gw/plugin_loader.h"

class EventLog;

class Gateway {
public:
    // Throws ConfigError, PluginError or HistoryError with a clear message.
    Gateway(const GwConfig& config, EventLog& log, bool keep_history = true);
    ~Gateway();

    // Hands every meter its newest stored record.
    void reload_history();
    std::vector<std::unique_ptr<Meter>>& meters() { return meters_; }
    Meter* meter(int device_id);
    GatewaySink& sink() { return *sink_; }
    const GwConfig& config() const { return config_; }

private:
    GwConfig config_;
    std::unique_ptr<Plugin> plugin_;
    std::unique_ptr<HistoryStore> history_;
    std::unique_ptr<GatewaySink> sink_;
    DeviceGate gate_;
    std::vector<std::unique_ptr<Meter>> meters_;
};
