// The runner's control socket: a Unix stream socket (mode 0660) that takes
// control requests and register reads for the configured meters, one JSON
// line each way (control_protocol.h), and has each carried out on its
// meter's line thread between polls. Its own thread accepts and reads;
// nothing listens on the network.
#pragma once

#include <memory>
#include <string>

namespace kovrin::gw {

class Gateway;

class ControlServer {
public:
    // Listens at `path` for `gw`, whose configuration is `config_file`. A
    // socket file nobody answers at is replaced; throws std::runtime_error
    // with the reason when a runner answers there, or it cannot listen.
    ControlServer(Gateway& gw, const std::string& path, const std::string& config_file);
    // Stops the thread (a request waiting is answered) and removes the
    // socket file, when it is still this one's.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The control socket of the configuration `config_file` at its place
// (control_socket_place): nullptr when it is turned off, and with a warning
// on standard error when it cannot listen (a runner answers there already,
// a folder that is not this user's alone, ...): the runner goes on without.
std::unique_ptr<ControlServer> start_control_server(Gateway& gw, const std::string& config_file);

}  // namespace kovrin::gw
