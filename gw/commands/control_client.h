// How a one-shot command reaches a meter: through its port, or, while a
// runner holds the port, through that runner's control socket.
#pragma once

#include <string>

#include "gw/commands/options.h"
#include "gw/core/config/config.h"
#include "gw/core/control/control_protocol.h"

namespace kovrin::gw {

// The meter a command means: --device ID, or the configuration's only one.
const MeterConfig& chosen_meter(const GwConfig& config, const Options& opt);

struct MeterRoute {
    enum Kind { Direct, Socket };
    Kind kind = Direct;
    std::string socket;  // Socket: its path
};

// Through the socket when a runner holds the meter's serial port (its lock
// tells), the port itself otherwise. Throws std::runtime_error when the
// port is held and no control socket answers.
MeterRoute route_to(const std::string& config_file, const GwConfig& config,
                    const MeterConfig& meter);

// One request to the runner at `socket` and its answer, waited for a little
// longer than the runner waits for the meter's line. Throws
// std::runtime_error when the socket fails or no answer comes.
ControlAnswer ask_runner(const std::string& socket, ControlRequest request,
                         const std::string& config_file, const GwConfig& config);

}  // namespace kovrin::gw
