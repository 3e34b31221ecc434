/*
 * Answers Modbus calls from memory: each request is logged, then served by the front of script if
 * there is one, otherwise from registers. A scripted reply replaces the whole exchange, so a write
 * answered that way leaves the map unchanged. Without a script, writes land in the map and later
 * reads see them.
 */
#include "framework/scripted_transport.h"

namespace kovrin::framework {

// Leaves out untouched when the queue is empty; otherwise the reply is moved out and used once.
bool ScriptedTransport::scripted(ModbusReply& out) {
    if (script.empty()) return false;
    out = std::move(script.front());
    script.pop_front();
    return true;
}

ModbusReply ScriptedTransport::read_registers(int first, int count) {
    requests.push_back({ModbusRequest::Read, first, count, {}});
    ModbusReply r;
    if (scripted(r)) return r;
    std::vector<uint16_t> words;
    for (int i = 0; i < count; ++i) {
        auto it = registers.find(first + i);
        words.push_back(it == registers.end() ? 0 : it->second);
    }
    return ModbusReply::ok(std::move(words));
}

ModbusReply ScriptedTransport::write_register(int reg, uint16_t value) {
    requests.push_back({ModbusRequest::WriteOne, reg, 1, {value}});
    ModbusReply r;
    if (scripted(r)) return r;
    registers[reg] = value;
    return ModbusReply::ok({value});
}

ModbusReply ScriptedTransport::write_registers(int first, const std::vector<uint16_t>& values) {
    requests.push_back({ModbusRequest::WriteMany, first, static_cast<int>(values.size()), values});
    ModbusReply r;
    if (scripted(r)) return r;
    for (size_t i = 0; i < values.size(); ++i) registers[first + static_cast<int>(i)] = values[i];
    return ModbusReply::ok({16, static_cast<uint16_t>(values.size())});
}

void ScriptedTransport::set32(int reg, int32_t value) {
    // The unsigned copy keeps sign bits out of the shift. 100000 is 0x186A0, so reg gets 1 and reg
    // + 1 gets 34464.
    const auto u = static_cast<uint32_t>(value);
    registers[reg] = static_cast<uint16_t>(u >> 16);
    registers[reg + 1] = static_cast<uint16_t>(u & 0xFFFF);
}

void ScriptedTransport::load_sample_meter() {
    set32(2, 100000);  // PT 10
    set32(4, 200000);  // CT 20
    const uint16_t volts[] = {22050, 22001, 21990, 22014, 38200, 38150, 38100, 38150};
    for (int i = 0; i < 8; ++i) registers[4096 + i] = volts[i];
    for (int i = 0; i < 5; ++i) registers[4104 + i] = static_cast<uint16_t>(1230 + i);
    // Odd offsets hold negative values in two's complement: i = 1 stores -101 as 65435.
    for (int i = 0; i < 16; ++i)
        registers[4109 + i] = static_cast<uint16_t>(i % 2 ? -(100 + i) : 900 + i);
    registers[4125] = 5002;
    registers[4131] = 1205;
    for (int i = 0; i < 8; ++i) set32(8192 + 2 * i, 70000 + 111 * i);
}

}  // namespace kovrin::framework
