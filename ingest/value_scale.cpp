/*
 * Loads the plug-in once and scales each record through it; a failed load becomes a
 * std::runtime_error that names the path.
 */
#include "ingest/value_scale.h"

#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/record_scaler.h"

namespace kovrin::ingest {

ValueScale::ValueScale(const std::string& path)
    : path_(path.empty() ? gw::default_plugin_path() : path) {
    try {
        plugin_ = std::make_unique<gw::Plugin>(path_);
    } catch (const gw::PluginError& e) {
        throw std::runtime_error("the plug-in " + path_ + " does not load: " + e.what());
    }
    scaler_ = std::make_unique<gw::RecordScaler>(*plugin_);
}

// Defined here because the unique_ptr members need the complete gw types, which the header only
// declares.
ValueScale::~ValueScale() = default;

std::vector<double> ValueScale::operator()(const std::vector<unsigned char>& record) const {
    gw::ReportNumbers n;
    if (!scaler_->scale(record, n)) return {};
    return n.numbers;
}

}  // namespace kovrin::ingest
