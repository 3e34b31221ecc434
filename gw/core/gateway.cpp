#include "gw/core/gateway.h"

Gateway::Gateway(const GwConfig& config) : config_(config) {
    check_ports(config_);
    plugin_ =
        std::make_unique<Plugin>(config_.plugin.empty() ? default_plugin_path() : config_.plugin);
    sink_ = std::make_unique<GatewaySink>(bus_);
    for (const auto& m : config_.meters)
        meters_.push_back(std::make_unique<Meter>(plugin_->create_device(), m, *sink_, gate_));
}

// Devices go before the library that holds their code.
Gateway::~Gateway() { meters_.clear(); }

void Gateway::reload_history(RecordSource& source) {
    for (auto& m : meters_)
        if (auto stored = source.newest_record(m->id())) m->reload(*stored);
}

Meter* Gateway::meter(int device_id) {
    for (auto& m : meters_)
        if (m->id() == device_id) return m.get();
    return nullptr;
}
