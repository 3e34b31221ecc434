#include "framework/rtu_transport.h"

namespace {
class UnbuiltTransport : public ModbusTransport {
public:
    ModbusReply read_registers(int, int) override { return ModbusReply::failed("no RTU line"); }
    ModbusReply write_register(int, uint16_t) override {
        return ModbusReply::failed("no RTU line");
    }
    ModbusReply write_registers(int, const std::vector<uint16_t>&) override {
        return ModbusReply::failed("no RTU line");
    }
};
}  // namespace

std::unique_ptr<ModbusTransport> make_rtu_transport(const RtuSettings&) {
    return std::make_unique<UnbuiltTransport>();
}
