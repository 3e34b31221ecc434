/*
 * Packs a meter's leading stored rows into one batch payload and works out how long a batch may
 * still wait.
 */
#include "gw/outputs/mqtt/mqtt_batch.h"

#include <algorithm>

#include "batch/batch_codec.h"

namespace kovrin::gw {

bool batch_payload(int device_id, const std::vector<StoredRecord>& rows, std::string& out,
                   size_t& taken, std::string& why) {
    taken = 0;
    if (device_id < 0) {
        why = "a negative device id";
        return false;
    }
    batch::Batch b;
    b.device_id = static_cast<uint32_t>(device_id);
    for (const StoredRecord& r : rows) {
        // The first row sets the length. Lengths 40, 40, 38 give a batch of two; the third is left
        // for the caller's next call.
        if (!b.records.empty() && r.bytes.size() != b.records.front().bytes.size()) break;
        b.records.push_back({r.seq, r.stored_ms, r.bytes});
    }
    std::vector<unsigned char> payload;
    if (!batch::encode(b, payload, why)) return false;
    out.assign(payload.begin(), payload.end());
    taken = b.records.size();
    return true;
}

std::chrono::milliseconds batch_wait(int64_t first_stored_ms, int64_t now_ms, int batch_ms) {
    // With batch_ms 1000, a row stored 300 ms ago waits 700 more. A negative age counts as 0, and
    // one over batch_ms leaves no wait.
    const int64_t age = std::clamp<int64_t>(now_ms - first_stored_ms, 0, batch_ms);
    return std::chrono::milliseconds(batch_ms - age);
}

}  // namespace kovrin::gw
