/*
 * Forwards each call to the wrapped transport; reads, writes and open() let go of the gate
 * meanwhile, so the caller must hold it, and holds it again on return or exception.
 */
#include "gw/core/line/device_gate.h"

namespace kovrin::gw {

ModbusReply GatedTransport::read_registers(int first, int count) {
    return outside([&] { return inner_->read_registers(first, count); });
}

ModbusReply GatedTransport::write_register(int reg, uint16_t value) {
    return outside([&] { return inner_->write_register(reg, value); });
}

ModbusReply GatedTransport::write_registers(int first, const std::vector<uint16_t>& values) {
    return outside([&] { return inner_->write_registers(first, values); });
}

bool GatedTransport::open(std::string& why) {
    return outside([&] { return inner_->open(why); });
}

void GatedTransport::close() { inner_->close(); }

}  // namespace kovrin::gw
