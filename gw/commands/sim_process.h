// The meter simulator run as a child process: on a pseudo-terminal of its
// own unless its arguments name another link (--port, --tcp, --rtu-tcp).
// Commands go to its standard input, a pipe; closing that ends it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gw/commands/child_process.h"

namespace kovrin::gw {

class SimProcess {
public:
    // Starts `path --pty` with `args`; throws when its first line names no
    // link. `input`: a file for standard input instead of the pipe of
    // commands; such a simulator is stopped with SIGTERM.
    explicit SimProcess(const std::string& path, const std::vector<std::string>& args = {},
                        const std::string& input = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The link as a meter's "port" names it: "/dev/pts/N", "tcp://HOST:PORT".
    const std::string& port() const { return port_; }
    // The link as its first line said it, "KIND: WHERE": "pty", "port",
    // "tcp" or "rtu+tcp", and the path or HOST:PORT.
    const std::string& kind() const { return kind_; }
    const std::string& where() const { return where_; }
    // The next line of its output ("link: PATH" after the first one); empty
    // on time-out or at its end.
    std::string read_line(int timeout_ms);
    // Sends one command and returns the simulator's answer line ("ok",
    // "error: ...", a value); empty when none came.
    std::string command(const std::string& line);
    // Ends it (end of input, or SIGTERM) and returns its last line of
    // output ("served: ...").
    std::string stop();
    // Its exit status (128 + signal) once it has ended; -1 before.
    int status() { return child_->wait(0).value_or(-1); }
    bool running() { return !child_->wait(0); }
    ChildProcess& process() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    bool piped_ = true;
    std::string kind_, where_, port_;
};

}  // namespace kovrin::gw
