#include "gw/core/plugin/record_scaler.h"

#include <memory>

#include "gw/core/plugin/plugin_loader.h"
#include "gw/core/plugin/plugin_tables.h"
#include "gw/core/plugin/report_values.h"
#include "host/spdevice.h"

namespace kovrin::gw {

bool RecordScaler::scale(const std::vector<unsigned char>& record, ReportNumbers& out,
                         std::string* report_text) const {
    // A fresh device per record: a device rebuilds its report at most once a
    // second of its clock, so one device would repeat an older record's values.
    std::unique_ptr<SMDSPDevice> dev(plugin_.create_device());
    if (!dev) return false;
    const std::string bytes(record.begin(), record.end());
    if (static_cast<VDeviceInterface*>(dev.get())->LoadFromCache(bytes) != 1) return false;
    std::optional<std::string> text = plugin_tables::report_text(*dev);
    if (!text) return false;
    if (!parse_report(*text, out)) return false;
    if (report_text) *report_text = std::move(*text);
    return true;
}

}  // namespace kovrin::gw
