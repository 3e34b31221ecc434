/*
 * Converts a Boost time into the numeric fields of a ttime, and holds the destructor definitions
 * of three host classes.
 */
#include "host/controller.h"
#include "host/provider.h"
#include "host/types.h"

ttime get_ttime(boost::posix_time::ptime t) {
    ttime out{};
    // Not-a-date-time and the infinities have no calendar date to take apart; they give all zeros.
    if (t.is_special()) return out;
    const auto d = t.date();
    const auto tod = t.time_of_day();
    out.year = static_cast<uint16_t>(d.year());
    out.month = static_cast<uint8_t>(d.month().as_number());
    out.day = static_cast<uint8_t>(d.day());
    out.hour = static_cast<uint8_t>(tod.hours());
    out.minute = static_cast<uint8_t>(tod.minutes());
    out.second = static_cast<uint8_t>(tod.seconds());
    return out;
}

SMDController::~SMDController() = default;
Provider::~Provider() = default;
SMDSPDeviceProvider::~SMDSPDeviceProvider() = default;
