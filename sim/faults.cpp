#include "sim/faults.h"

namespace kovrin::sim {

// Entry i belongs to rates_[i], and the order decides which part of the range from 0 to 1 a kind
// takes in draw.
const std::array<FaultKind, 9> kFaultKinds{{
    {Fault::Silent, "silent", "no reply"},
    {Fault::Crc, "crc", "a bad CRC (Modbus TCP: a bad protocol identifier)"},
    {Fault::Exception, "exception", "exception code 4 (slave device failure)"},
    {Fault::Short, "short", "the first half of the reply only"},
    {Fault::Delay, "delay", "the reply --delay-ms late"},
    {Fault::Late, "late", "the reply --late-ms late, while later requests are answered"},
    {Fault::WrongSlave, "wrongslave", "the reply from another slave address"},
    {Fault::Duplicate, "duplicate", "the reply, sent again right behind it"},
    {Fault::Stacked, "stacked", "the previous reply, then the right one"},
}};

// An unknown name returns false and leaves out untouched.
bool parse_fault(const std::string& name, Fault& out) {
    for (const FaultKind& f : kFaultKinds)
        if (name == f.name) {
            out = f.kind;
            return true;
        }
    return false;
}

std::string fault_names() {
    std::string s;
    for (const FaultKind& f : kFaultKinds) s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

void FaultPlan::set_rate(Fault kind, double rate) {
    for (size_t i = 0; i < kFaultKinds.size(); ++i)
        if (kFaultKinds[i].kind == kind) rates_[i] = rate;
}

Fault FaultPlan::draw() {
    // One number decides among all kinds, so a reply gets one fault at most. With crc at 0.1 and
    // short at 0.2, 0.05 gives crc, 0.25 gives short and 0.5 gives None. Rates that add up to more
    // than 1 cut into the later kinds.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    double sum = 0;
    for (size_t i = 0; i < kFaultKinds.size(); ++i) {
        sum += rates_[i];
        if (rates_[i] > 0 && u < sum) return kFaultKinds[i].kind;
    }
    return Fault::None;
}

void FaultPlan::set_late(int min_ms, int max_ms) {
    late_min_ms_ = min_ms;
    late_max_ms_ = max_ms;
}

int FaultPlan::draw_late_ms() {
    // Both ends are included, and the minimum must not exceed the maximum.
    return std::uniform_int_distribution<int>(late_min_ms_, late_max_ms_)(rng_);
}

namespace {
// Index of the unit byte: transaction, protocol and length take two bytes each before it.
constexpr size_t kMbapUnit = 6;  // MBAP: transaction, protocol, length, unit
}

Frame on_wire(const Frame& adu, Fault fault, const Frame& previous, Framing framing) {
    Frame out = adu;
    const bool rtu = framing == Framing::Rtu;
    switch (fault) {
        case Fault::Crc:
            // The XOR with a nonzero value is certain to change the last CRC byte, whatever it
            // was.
            if (rtu)
                out.back() ^= 0x5a;
            else
                out[2] = out[3] = 0x5a;  // both bytes: masters test them one by one
            break;
        case Fault::Short:
            // Rounds down: nine bytes become four.
            out.resize(out.size() / 2);
            break;
        case Fault::WrongSlave:
            if (rtu) {
                // The two CRC bytes come off first and seal closes the frame again after the
                // change, so the address is what a master has to notice.
                out.resize(out.size() - 2);
                // Moves to the next address within 1 to 247: 5 becomes 6, and 247 wraps to 1.
                out[0] = static_cast<uint8_t>(out[0] % 247 + 1);
                seal(out);
            } else {
                out[kMbapUnit] = static_cast<uint8_t>(out[kMbapUnit] % 247 + 1);
            }
            break;
        case Fault::Duplicate:
            // Copies from adu, since a vector may not insert a range of its own elements.
            out.insert(out.end(), adu.begin(), adu.end());
            break;
        case Fault::Stacked:
            // With no previous reply this adds nothing and the right one goes out alone.
            out.insert(out.begin(), previous.begin(), previous.end());
            break;
        default:
            break;
    }
    return out;
}

}  // namespace kovrin::sim
