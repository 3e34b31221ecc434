// A meter's stored rows as one batch payload on <prefix>/<device>/records
// (the format: batch/batch_codec.h, docs/mqtt.md), and when it is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "gw/store/stored_record.h"

namespace kovrin::gw {

// The payload of the leading rows that share the first one's length (a
// batch holds records of one length); `taken` says how many. False with the
// reason when no payload can hold them.
bool batch_payload(int device_id, const std::vector<StoredRecord>& rows, std::string& out,
                   size_t& taken, std::string& why);

// How long the records wait whose first was stored at `first_stored_ms`:
// `batch_ms` from then, by the wall clock `now_ms`; a clock set back waits
// `batch_ms` at most, never longer.
std::chrono::milliseconds batch_wait(int64_t first_stored_ms, int64_t now_ms, int batch_ms);

}  // namespace kovrin::gw
