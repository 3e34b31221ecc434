// Commands on standard input that change the meter while it runs.
#pragma once

#include <string>

#include "sim/faults.h"
#include "sim/meter.h"
#include "sim/slave.h"

namespace sim {

// Runs one command line; the answer is "ok" or "error: ...".
std::string run_command(const std::string& line, Meter& meter, Slave& slave, FaultPlan& faults);

}  // namespace sim
