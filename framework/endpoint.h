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

    bool framed_by_silence() const { return kind != Tcp; }
};

// Empty when `text` names an endpoint (filled into `out`), else the reason.
std::string parse_endpoint(const std::string& text, Endpoint& out);

}  // namespace kovrin::framework
