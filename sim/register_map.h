// The meter's register map: one row per value, in register order. A value of
// width 2 spans two registers, high word first. `scale` is register units per
// unit of the value at the meter's terminals (before the transformer ratios).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace kovrin::sim {

enum class WordOrder { Single, HighFirst };

struct MeterRegister {
    uint16_t address;
    uint8_t width;
    WordOrder order;
    double scale;
    const char* name;
};

extern const std::array<MeterRegister, 41> kMeterRegisters;

// The row named `name`, or nullptr.
const MeterRegister* find_register(const char* name);

// Every register address the map covers (51), in order.
std::array<uint16_t, 51> mapped_addresses();

// The line voltage between two phases 120 degrees apart, in the unit of
// the phase voltages.
double line_voltage(double a, double b);

// What a meter derives from its phase values (means, line voltages,
// totals and the total power factor), recomputed in `regs` (one word per
// address) wherever a value it derives from is in `set`, the registers set
// from outside. A derived register that is itself in `set` keeps its value.
void derive_registers(std::vector<uint16_t>& regs, const std::set<uint16_t>& set);

}  // namespace kovrin::sim
