// Commands on standard input that change the meters while they run.
#pragma once

#include <string>

#include "sim/bus.h"

namespace kovrin::sim {

// Runs one command line on every slave of the bus, or on those of a
// "LIST:" in front; the answer is "ok" or "error: ...".
std::string run_command(const std::string& line, Bus& bus);

}  // namespace kovrin::sim
