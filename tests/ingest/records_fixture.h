// Record messages as a runner's uplink sends them, for the ingest suites.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ingest/payload.h"

// The 113 bytes of record `seq` of `device`: a pattern of both.
std::vector<unsigned char> record_bytes(int device, int64_t seq);
// Its stored time: one a second from 2027-01-01.
int64_t record_stored_ms(int64_t seq);
// The JSON `record` message of it, on kovrin/<gateway>/<device>/record.
kovrin::ingest::Message record_message(const std::string& gateway, int device, int64_t seq);
// One batch message of records [first, first + count).
kovrin::ingest::Message batch_message(const std::string& gateway, int device, int64_t first,
                                      size_t count);
