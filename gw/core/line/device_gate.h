// One lock for every call into a device and for the runner's output, so
// that devices on separate lines never interleave their lines on standard
// output. A line's thread lets go of it only while its wire is busy.
#pragma once

#include <memory>
#include <mutex>

#include "framework/transport.h"

namespace kovrin::gw {

using namespace framework;

class DeviceGate {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Wraps a device's transport: the gate is released for the exchange and
// taken again before the reply goes to the device.
class GatedTransport : public ModbusTransport {
public:
    GatedTransport(std::unique_ptr<ModbusTransport> inner, DeviceGate& gate)
        : inner_(std::move(inner)), gate_(gate) {}

    ModbusReply read_registers(int first, int count) override;
    ModbusReply write_register(int reg, uint16_t value) override;
    ModbusReply write_registers(int first, const std::vector<uint16_t>& values) override;
    bool open(std::string& why) override;
    void close() override;
    LineWatch watch() const override { return inner_->watch(); }

private:
    template <class F>
    auto outside(F&& f) {
        gate_.unlock();
        struct Relock {
            DeviceGate& g;
            ~Relock() { g.lock(); }
        } relock{gate_};
        return f();
    }

    std::unique_ptr<ModbusTransport> inner_;
    DeviceGate& gate_;
};

}  // namespace kovrin::gw
