#include "sim/faults.h"

namespace sim {

const std::array<FaultName, 6> kFaultNames{{
    {Fault::Silent, "silent"},
    {Fault::Crc, "crc"},
    {Fault::Exception, "exception"},
    {Fault::Short, "short"},
    {Fault::Delay, "delay"},
    {Fault::WrongSlave, "wrongslave"},
}};

bool parse_fault(const std::string& name, Fault& out) {
    for (const FaultName& f : kFaultNames)
        if (name == f.name) {
            out = f.kind;
            return true;
        }
    return false;
}

void FaultPlan::set_rate(Fault kind, double rate) {
    for (size_t i = 0; i < kFaultNames.size(); ++i)
        if (kFaultNames[i].kind == kind) rates_[i] = rate;
}

Fault FaultPlan::draw() {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    double sum = 0;
    for (size_t i = 0; i < kFaultNames.size(); ++i) {
        sum += rates_[i];
        if (rates_[i] > 0 && u < sum) return kFaultNames[i].kind;
    }
    return Fault::None;
}

Frame spoil(Frame reply, Fault fault) {
    switch (fault) {
        case Fault::Crc:
            reply.back() ^= 0x5a;
            break;
        case Fault::Short:
            reply.resize(reply.size() / 2);
            break;
        case Fault::WrongSlave:
            reply.resize(reply.size() - 2);
            reply[0] = static_cast<uint8_t>(reply[0] % 247 + 1);
            seal(reply);
            break;
        default:
            break;
    }
    return reply;
}

}  // namespace sim
