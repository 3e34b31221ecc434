#include "framework/scripted_transport.h"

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
    const auto u = static_cast<uint32_t>(value);
    registers[reg] = static_cast<uint16_t>(u >> 16);
    registers[reg + 1] = static_cast<uint16_t>(u & 0xFFFF);
}
