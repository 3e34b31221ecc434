// The events back from their JSON lines (event_json): what a program that
// reads a runner's events (`watch` attached to it) shows them through.
#pragma once

#include <optional>
#include <string>

#include "gw/core/events/event.h"

namespace kovrin::gw {

// The event of one JSON line; nothing for a line that is no event or of a
// kind without a reading here (trace, stored). The time keeps its
// milliseconds.
std::optional<Event> event_from_json(const std::string& line);

}  // namespace kovrin::gw
