// The framework's side of a Modbus device: the queued request, the
// transport that performs it and the exchange counters.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/error_kind.h"
#include "framework/transport.h"

namespace kovrin::framework {

struct ModbusCounters {
    uint64_t requests = 0;
    uint64_t replies = 0;
    uint64_t errors = 0;  // failed exchanges, whatever the kind
    uint64_t silent = 0;
    uint64_t retries = 0;  // exchanges repeated after a failure
    std::array<uint64_t, kErrorKindNames.size()> by_kind{};
};

}  // namespace kovrin::framework

class SPModbus;

// Named by host/spmodbus.h: global, as the host's own types.
struct ModbusLink {
    using ModbusCounters = kovrin::framework::ModbusCounters;
    using ModbusReply = kovrin::framework::ModbusReply;
    using ModbusRequest = kovrin::framework::ModbusRequest;
    using ModbusTransport = kovrin::framework::ModbusTransport;

    std::unique_ptr<ModbusTransport> transport;
    std::optional<ModbusRequest> pending;
    ModbusCounters counters;
    std::string last_error;
    int last_payload_result = -1;  // what process_payload last returned
    int retries = 0;               // repeats of a failed exchange before it counts
    // Told of every failed exchange, with its reason.
    std::function<void(const std::string&)> on_failure;

    // Performs the queued request, if any, and hands the outcome to the
    // device. Returns false when nothing was queued.
    bool service(SPModbus& dev);
    // An exchange of the host's own on the device's line: counted like the
    // device's, its reply handed to no device.
    ModbusReply read(int first, int count);

private:
    // Counts an exchange's outcome; a failure is kept and told.
    void count(const ModbusReply& reply);
};
