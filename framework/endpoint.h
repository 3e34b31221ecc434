// What a meter's "port" names: a serial device, a Modbus TCP server
// (tcp://host:port) or RTU frames over a TCP stream (rtu+tcp://host:port).
#pragma once

#include <string>

namespace kovrin::framework {

struct Endpoint {
    enum Kind { Serial, Tcp, RtuTcp };
    Kind kind = Serial;
    std::string text;  // as configured, for messages
    std::string path;  // Serial
    std::string host;  // Tcp, RtuTcp (IPv6 without its brackets)
    int tcp_port = 0;
};

// Empty when `text` names an endpoint (filled into `out`), else the reason.
std::string parse_endpoint(const std::string& text, Endpoint& out);
// A port of a network scheme (tcp://, rtu+tcp://), well formed or not.
bool is_network_port(const std::string& port);

// The line an endpoint is: masters whose endpoints name one line share it.
// Two names of one serial device are one line (the device's real path); a
// network endpoint is its own name.
std::string line_name(const Endpoint& where);
// The same for a configured port; a port that names no endpoint is its own.
std::string line_name(const std::string& port);

// What the device of a serial endpoint is on this machine. A terminal is
// usable, and so is one that cannot be opened now (in use, not permitted):
// the line says why when it opens it.
enum class Device { Missing, NotCharacter, NotTerminal, Usable };
Device probe_device(const std::string& path);
// Whether there is a file at `path`, without opening it: a serial line
// waits for a device that is not there (yet).
bool device_present(const std::string& path);

}  // namespace kovrin::framework
