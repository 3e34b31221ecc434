// The text forms of an event: the JSON line that --json prints and the
// readable line for a person.
#pragma once

#include <string>

#include "gw/core/events/event.h"

namespace kovrin::gw {

// One JSON object, "event" first, without the line end.
std::string event_json(const Event& e);
// The readable line; empty for events a person need not see.
std::string event_readable(const Event& e);

}  // namespace kovrin::gw
