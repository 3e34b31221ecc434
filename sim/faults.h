// Faults the meter shows on demand, each with a rate per request.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "sim/frame.h"

namespace sim {

enum class Fault { None, Silent, Crc, Exception, Short, Delay, WrongSlave };

struct FaultName {
    Fault kind;
    const char* name;
};

extern const std::array<FaultName, 6> kFaultNames;

// false when `name` is no fault kind.
bool parse_fault(const std::string& name, Fault& out);

class FaultPlan {
public:
    explicit FaultPlan(uint32_t seed) : rng_(seed) {}
    void set_rate(Fault kind, double rate);
    // One draw per request: at most one fault, each kind with its rate.
    Fault draw();

private:
    std::array<double, kFaultNames.size()> rates_{};
    std::mt19937 rng_;
};

// The reply as the fault spoils it: Crc, Short and WrongSlave change the
// frame, the other kinds leave it as it is.
Frame spoil(Frame reply, Fault fault);

}  // namespace sim
