// The meter as a Modbus slave: turns one request into the reply it sends,
// with the faults drawn for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sim/faults.h"
#include "sim/frame.h"
#include "sim/meter.h"

namespace kovrin::sim {

struct Reply {
    Frame frame;                // the RTU reply (an exception for Fault::Exception)
    Fault fault = Fault::None;  // still to be carried out on the link
    int late_ms = 0;            // how late a Fault::Late reply is sent
};

class Slave {
public:
    Slave(Meter& meter, FaultPlan& faults, uint8_t address)
        : meter_(meter), faults_(faults), address_(address) {}

    // The reply to one received frame; none for a request to another slave,
    // a damaged request or a request left unanswered.
    std::optional<Reply> answer(const Frame& request);
    // A broadcast write: carried out, never answered.
    void take_broadcast(const Request& request);

    uint8_t address() const { return address_; }
    Meter& meter() { return meter_; }
    FaultPlan& fault_plan() { return faults_; }

    bool silent = false;  // answers nothing, as a meter switched off
    bool refuse = false;  // write replies echo another value
    std::function<void()> on_cycle;
    uint64_t served = 0;
    uint64_t faults = 0;

private:
    Frame respond(const Request& r);

    Meter& meter_;
    FaultPlan& faults_;
    uint8_t address_;
};

}  // namespace kovrin::sim
