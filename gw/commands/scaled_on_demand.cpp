/*
 * Builds a function that turns a stored record into its numbers, loading the plug-in at the first
 * call and sharing it among copies of the function.
 */
#include "gw/commands/scaled_on_demand.h"

#include <memory>

#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/record_scaler.h"

namespace kovrin::gw {

namespace {
struct LazyScaler {
    std::string path;
    // Declared before the scaler, which is built on it and must be destroyed first.
    std::unique_ptr<Plugin> plugin;
    std::unique_ptr<RecordScaler> scaler;
};
}  // namespace

RecordValues values_scaled_when_asked(const std::string& plugin_path) {
    auto lazy = std::make_shared<LazyScaler>();
    lazy->path = plugin_path.empty() ? default_plugin_path() : plugin_path;
    return [lazy](const std::vector<unsigned char>& record) {
        // The scaler is set last, so a load that threw is tried again at the next record.
        if (!lazy->scaler) {
            lazy->plugin = std::make_unique<Plugin>(lazy->path);
            lazy->scaler = std::make_unique<RecordScaler>(*lazy->plugin);
        }
        ReportNumbers n;
        if (!lazy->scaler->scale(record, n)) return std::vector<double>{};
        return n.numbers;
    };
}

}  // namespace kovrin::gw
