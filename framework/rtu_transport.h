// Modbus RTU master on a serial device (libmodbus).
#pragma once

#include <memory>
#include <string>

#include "framework/transport.h"

struct RtuSettings {
    std::string port;
    int baud = 9600;
    char parity = 'N';
    int data_bits = 8;
    int stop_bits = 1;
    int slave = 1;
    int response_timeout_ms = 1000;
    int byte_timeout_ms = 0;  // 0: derived from the baud rate
    int pause_ms = 0;         // extra silence between requests
};

std::unique_ptr<ModbusTransport> make_rtu_transport(const RtuSettings& settings);
