// How a one-shot command reaches a meter: through its port, or, while a
// runner holds the port, through that runner's control socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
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

// The configuration's control socket when a runner answers there.
std::optional<std::string> answering_socket(const std::string& config_file, const GwConfig& config);

// A request that no meter's line carries out (status) and its answer line,
// waited for up to `wait`. Throws std::runtime_error as ask_runner does.
std::string ask_runner_line(const std::string& socket, ControlRequest request,
                            const std::string& config_file, std::chrono::milliseconds wait);

// The runner's events, as JSON lines, from a subscription at its socket.
class Subscription {
public:
    // Throws std::runtime_error when the socket does not answer.
    Subscription(const std::string& socket, const std::string& config_file);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // The next line within `wait`: nothing when none came in time; throws
    // std::runtime_error once the runner closed the connection (with its
    // refusal, when it sent one).
    std::optional<std::string> next(std::chrono::milliseconds wait);
    // The runner's process id, as the socket tells it (0: not told).
    pid_t runner() const { return pid_; }

private:
    int fd_ = -1;
    pid_t pid_ = 0;
    std::string where_;
    std::string in_;
};

}  // namespace kovrin::gw
