// The text forms of an event: the JSON line that --json prints and the
// readable line for a person.
#pragma once

#include <map>
#include <string>

#include "gw/core/events/event.h"

namespace kovrin::gw {

// One JSON object, "event" first, without the line end.
std::string event_json(const Event& e);
// Meters' configured names by device id; a meter without one is known by
// its id.
using MeterNames = std::map<int, std::string>;
// "Incomer (1)" for a meter named so, "meter 1" for one without a name.
std::string meter_label(int device_id, const MeterNames& names);
// The readable line; empty for events a person need not see.
std::string event_readable(const Event& e, const MeterNames& names = {});

}  // namespace kovrin::gw
