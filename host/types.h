// Basic types the gateway framework shares with every driver.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
// Local time stamp as the gateway stores it: 16-bit year, then one byte each.
struct ttime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "ttime is 7 packed bytes");

// Converts a local time to the gateway's 7-byte stamp.
ttime get_ttime(boost::posix_time::ptime t);

// One rule evaluation gathered for the gateway's batch threshold check.
struct rule_value {
    std::string signal_id;
    float value = 0.0f;
    int level = 0;
};

enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };
