// The alarms raised and not cleared, kept in the history file so that a
// restart or a reload takes them on with the time they were raised.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gw/core/record_source.h"
#include "gw/store/store_file.h"

namespace kovrin::gw {

class RaisedAlarms {
public:
    explicit RaisedAlarms(const StoreFile& file) : file_(file) {}

    // A raise replaces what the signal had; a clear removes it. Each is
    // committed at once (a writable store only).
    void raised(const KeptAlarm& alarm);
    void cleared(int device_id, const std::string& signal_id);
    // Every alarm raised and not cleared, by meter and signal (none in a
    // file of a layout before the table).
    std::vector<KeptAlarm> raised() const;

private:
    const StoreFile& file_;
};

}  // namespace kovrin::gw
