// The exchange counters by name, the same names in every command and event:
// the totals, then the failed exchanges split by kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/link.h"

struct NamedCount {
    const char* name;
    uint64_t value;
};

// requests, replies, errors (every failed exchange), silent (unanswered).
std::vector<NamedCount> counter_totals(const ModbusCounters& c);
// The failed exchanges by kind (timeout, crc, exception, ...), as the line
// counts them; empty where the line does not tell kinds apart.
std::vector<NamedCount> error_kinds(const ModbusCounters& c);
// "12 requests, 12 replies, 1 errors (timeout 1, crc 0, ...), 0 silent".
std::string counters_text(const ModbusCounters& c);
