// A stored record as one JSON object, the form the uplink publishes on
// <prefix>/<device>/record and `kovrin-gw decode` prints:
//   {"seq", "device_id", "stored_at", "hex"}
#pragma once

#include <string>

#include "gw/store/history_store.h"

namespace kovrin::gw {

std::string record_payload(const StoredRecord& record);

}  // namespace kovrin::gw
