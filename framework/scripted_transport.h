// A transport that answers from a register map, or from a queue of scripted
// replies taken first, and keeps every request it saw.
#pragma once

#include <deque>
#include <map>

#include "framework/transport.h"

namespace kovrin::framework {

class ScriptedTransport : public ModbusTransport {
public:
    ModbusReply read_registers(int first, int count) override;
    ModbusReply write_register(int reg, uint16_t value) override;
    ModbusReply write_registers(int first, const std::vector<uint16_t>& values) override;

    // Sets a two-register value, high word first.
    void set32(int reg, int32_t value);
    // Fills every register of the meter's six read blocks with plausible values.
    void load_sample_meter();

    std::map<int, uint16_t> registers;  // absent registers read 0
    std::deque<ModbusReply> script;     // consumed before the map is asked
    std::vector<ModbusRequest> requests;

private:
    bool scripted(ModbusReply& out);
};

}  // namespace kovrin::framework
