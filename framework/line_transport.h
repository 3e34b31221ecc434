// The Modbus master on a line (serial RTU, Modbus TCP, RTU over TCP).
#pragma once

#include <memory>
#include <string>

#include "framework/line.h"
#include "framework/transport.h"

namespace kovrin::framework {

struct LineSettings {
    std::string port;  // a serial device, tcp://host:port or rtu+tcp://host:port
    SerialSettings serial;
    int slave = 1;
    int response_timeout_ms = 1000;
    int byte_timeout_ms = 0;  // 0: derived from the baud rate
    int pause_ms = 0;         // extra silence between requests
};

// nullptr with the reason when `settings.port` names no line.
std::unique_ptr<ModbusTransport> make_line_transport(const LineSettings& settings,
                                                     std::string& why);

}  // namespace kovrin::framework
