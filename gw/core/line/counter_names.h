// The exchange counters by name, the same names in every command and event:
// the totals, then the failed exchanges split by kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/link.h"

namespace kovrin::gw {

using namespace framework;

struct NamedCount {
    const char* name;
    uint64_t value;
};

// requests, replies, errors (every failed exchange), silent (unanswered),
// retries (exchanges repeated after a failure).
std::vector<NamedCount> counter_totals(const ModbusCounters& c);
// The failed exchanges by kind (timeout, crc, exception, ...), as the line
// counts them.
std::vector<NamedCount> error_kinds(const ModbusCounters& c);
// "12 requests, 12 replies, 1 errors (timeout 1), 0 silent, 0 retries":
// the kinds that occurred, beside the errors.
std::string counters_text(const ModbusCounters& c);

}  // namespace kovrin::gw
