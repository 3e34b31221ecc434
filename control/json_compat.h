// Some jsoncpp releases mark the classic Reader and FastWriter deprecated;
// the device's request and report formats are defined by exactly those two.
#pragma once

#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
#include <json/json.h>
