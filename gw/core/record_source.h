// What a start hands back from the history: each meter's newest stored
// record, and the alarms that were raised and not cleared.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovrin::gw {

// A stored record and the time it was stored: what a reload shows is that
// record as of then.
struct KeptRecord {
    std::vector<unsigned char> bytes;
    std::chrono::system_clock::time_point stored_at;
};

// An alarm raised and not cleared when the history last heard of it.
struct KeptAlarm {
    int device_id = 0;
    std::string signal_id;
    std::string text;
    std::string value;
    std::chrono::system_clock::time_point raised_at;
};

class RecordSource {
public:
    virtual ~RecordSource() = default;
    virtual std::optional<KeptRecord> newest_record(int device_id) = 0;
    virtual std::vector<KeptAlarm> raised_alarms() { return {}; }
};

}  // namespace kovrin::gw
