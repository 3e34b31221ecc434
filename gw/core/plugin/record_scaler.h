// Stored records in engineering units, as the plug-in itself reports them:
// each record is handed to a scratch device of its own (LoadFromCache) and
// its value report (code 801) read back. No scaling formula lives here.
#pragma once

#include <string>
#include <vector>

#include "gw/core/events/event.h"

namespace kovrin::gw {

class Plugin;

class RecordScaler {
public:
    explicit RecordScaler(const Plugin& plugin) : plugin_(plugin) {}

    // The report's numbers for `record` (its "更新时间" is the time of the
    // replay, not of the record); false when the device refuses the record.
    // `report_text`, when given, receives the exact report text.
    bool scale(const std::vector<unsigned char>& record, ReportNumbers& out,
               std::string* report_text = nullptr) const;

private:
    const Plugin& plugin_;
};

}  // namespace kovrin::gw
