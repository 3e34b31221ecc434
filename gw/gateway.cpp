/*
 * Wires one run together in dependency order: the ports are checked, then come the library, the
 * history and the sink, and last the meters, which are handed the shared log, sink and gate.
 */
#include "gw/gateway.h"

Gateway::Gateway(const GwConfig& config, EventLog& log, bool keep_history) : config_(config) {
    check_ports(config_);
    plugin_ =
        std::make_unique<Plugin>(config_.plugin.empty() ? default_plugin_path() : config_.plugin);
    // Without a path, or when no history is wanted, history_ stays null and reload_history() does
    // nothing.
    if (keep_history && !config_.history.empty())
        history_ = std::make_unique<HistoryStore>(config_.history);
    sink_ = std::make_unique<GatewaySink>(log, history_.get());
    for (const auto& m : config_.meters)
        meters_.push_back(std::make_unique<Meter>(plugin_->create_device(), m, log, *sink_, gate_));
}

// Devices go before the library that holds their code.
Gateway::~Gateway() { meters_.clear(); }

void Gateway::reload_history() {
    if (!history_) return;
    for (auto& m : meters_) m->reload(*history_);
}

Meter* Gateway::meter(int device_id) {
    for (auto& m : meters_)
        if (m->id() == device_id) return m.get();
    return nullptr;
}
