// Faults the meter shows on demand, each with a rate per request.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "sim/frame.h"

namespace kovrin::sim {

enum class Fault {
    None,
    Silent,
    Crc,
    Exception,
    Short,
    Delay,
    Late,
    WrongSlave,
    Duplicate,
    Stacked
};

struct FaultKind {
    Fault kind;
    const char* name;
    const char* help;  // what the master sees, for the usage text
};

extern const std::array<FaultKind, 9> kFaultKinds;

// false when `name` is no fault kind.
bool parse_fault(const std::string& name, Fault& out);
// "silent, crc, ...": every kind's name.
std::string fault_names();

class FaultPlan {
public:
    explicit FaultPlan(uint32_t seed) : rng_(seed) {}
    void set_rate(Fault kind, double rate);
    // One draw per request: at most one fault, each kind with its rate.
    Fault draw();
    // Lateness of a late reply, drawn evenly from [min_ms, max_ms].
    void set_late(int min_ms, int max_ms);
    int draw_late_ms();

private:
    std::array<double, kFaultKinds.size()> rates_{};
    int late_min_ms_ = 200, late_max_ms_ = 2000;
    std::mt19937 rng_;
};

// How replies are framed on the link: RTU (slave, PDU, CRC) or Modbus TCP
// (MBAP header, unit, PDU).
enum class Framing { Rtu, Mbap };

// The bytes a reply puts on the link under `fault`. `adu` is the reply as
// framed for the link, `previous` the last reply framed before it (empty
// when there was none). Crc, Short, WrongSlave, Duplicate and Stacked change
// what is sent; the other kinds are carried out by the slave or the sender.
Frame on_wire(const Frame& adu, Fault fault, const Frame& previous, Framing framing);

}  // namespace kovrin::sim
