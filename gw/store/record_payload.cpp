/*
 * Writes one stored record as JSON text, its Unix milliseconds turned into an ISO time and its raw
 * bytes into hex.
 */
#include "gw/store/record_payload.h"

#include <chrono>

#include "gw/core/events/json_line.h"

namespace kovrin::gw {

std::string record_payload(const StoredRecord& r) {
    JsonLine obj;
    obj.num("seq", r.seq).num("device_id", r.device_id);
    obj.str(
        "stored_at",
        iso_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(r.stored_ms))));
    obj.hex("hex", r.bytes.data(), r.bytes.size());
    return obj.text();
}

}  // namespace kovrin::gw
