// The meter simulator run as a child process on a pseudo-terminal (or on
// the TCP link its arguments ask for).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gw/core/process/child_process.h"

namespace kovrin::gw {

class SimProcess {
public:
    // Starts `path --pty` with `args`; throws when it gives no link.
    SimProcess(const std::string& path, const std::vector<std::string>& args = {});

    // The link as a meter's "port" names it.
    const std::string& port() const { return port_; }
    // Sends one stdin command and waits for its "ok"; false otherwise.
    bool command(const std::string& line);
    // Ends it (end of input, then SIGTERM); returns its last line of output.
    std::string stop();
    ChildProcess& process() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    std::string port_;
};

// kovrin-sim beside the running program.
std::string default_sim_path();

}  // namespace kovrin::gw
