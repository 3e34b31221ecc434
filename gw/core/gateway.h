// The runner's world for one configuration: the plug-in, the event stream,
// the sink and one Meter per configured meter. It knows no output: commands
// add the outputs they want to its bus.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "gw/core/config.h"
#include "gw/core/device_gate.h"
#include "gw/core/event.h"
#include "gw/core/meter.h"
#include "gw/core/plugin_loader.h"
#include "gw/core/sink.h"

// Where the newest stored record of a meter comes from at start-up.
class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual std::optional<std::vector<unsigned char>> newest_record(int device_id) = 0;
};

class Gateway {
public:
    // Throws ConfigError or PluginError with a clear message.
    explicit Gateway(const GwConfig& config);
    ~Gateway();

    EventBus& bus() { return bus_; }
    // Hands every meter its newest stored record.
    void reload_history(RecordSource& source);
    std::vector<std::unique_ptr<Meter>>& meters() { return meters_; }
    Meter* meter(int device_id);
    GatewaySink& sink() { return *sink_; }
    const GwConfig& config() const { return config_; }
    const Plugin& plugin() const { return *plugin_; }

private:
    GwConfig config_;
    EventBus bus_;
    std::unique_ptr<Plugin> plugin_;
    std::unique_ptr<GatewaySink> sink_;
    DeviceGate gate_;
    std::vector<std::unique_ptr<Meter>> meters_;
};
