/*
 * Holds the table of the meter's values and recomputes those that follow from others.
 * derive_registers walks kDerived in order, reads each source through word_value, and writes a
 * result with put, which clamps it to what the register can hold. A recomputed register counts as
 * changed for the rows after it, so one value set from outside carries through line voltages to
 * their mean, or through totals to the power factor. Both tables are tied together by register
 * names, which must match exactly.
 */
#include "sim/register_map.h"

#include <cmath>
#include <cstring>

namespace kovrin::sim {

namespace {
constexpr WordOrder S = WordOrder::Single;
constexpr WordOrder H = WordOrder::HighFirst;
}  // namespace

// clang-format off
const std::array<MeterRegister, 41> kMeterRegisters{{
    {2,    2, H, 10000, "pt"},        // ratio
    {4,    2, H, 10000, "ct"},        // ratio
    {4096, 1, S, 100,   "ua"},        // V
    {4097, 1, S, 100,   "ub"},
    {4098, 1, S, 100,   "uc"},
    {4099, 1, S, 100,   "uph_avg"},
    {4100, 1, S, 100,   "uab"},
    {4101, 1, S, 100,   "ubc"},
    {4102, 1, S, 100,   "uca"},
    {4103, 1, S, 100,   "ull_avg"},
    {4104, 1, S, 1000,  "ia"},        // A
    {4105, 1, S, 1000,  "ib"},
    {4106, 1, S, 1000,  "ic"},
    {4107, 1, S, 1000,  "i_avg"},
    {4108, 1, S, 1000,  "i_n"},
    {4109, 1, S, 1,     "pa"},        // W
    {4110, 1, S, 1,     "pb"},
    {4111, 1, S, 1,     "pc"},
    {4112, 1, S, 1,     "p_total"},
    {4113, 1, S, 1,     "qa"},        // var
    {4114, 1, S, 1,     "qb"},
    {4115, 1, S, 1,     "qc"},
    {4116, 1, S, 1,     "q_total"},
    {4117, 1, S, 1,     "sa"},        // VA
    {4118, 1, S, 1,     "sb"},
    {4119, 1, S, 1,     "sc"},
    {4120, 1, S, 1,     "s_total"},
    {4121, 1, S, 1000,  "pfa"},
    {4122, 1, S, 1000,  "pfb"},
    {4123, 1, S, 1000,  "pfc"},
    {4124, 1, S, 1000,  "pf_total"},
    {4125, 1, S, 100,   "freq"},      // Hz
    {4131, 1, S, 10,    "angle_a"},   // degree
    {8192, 2, H, 10000, "ep_a"},      // kWh
    {8194, 2, H, 10000, "ep_b"},
    {8196, 2, H, 10000, "ep_c"},
    {8198, 2, H, 10000, "ep_total"},
    {8200, 2, H, 10000, "eq_a"},      // kvarh
    {8202, 2, H, 10000, "eq_b"},
    {8204, 2, H, 10000, "eq_c"},
    {8206, 2, H, 10000, "eq_total"},
}};
// clang-format on

const MeterRegister* find_register(const char* name) {
    for (const MeterRegister& r : kMeterRegisters)
        if (std::strcmp(r.name, name) == 0) return &r;
    // derive_registers dereferences the result unchecked, so every name used in kDerived must have
    // a row in the table.
    return nullptr;
}

// 31 values of one word and 10 of two make the 51 addresses. The size is written out by hand and
// the index is not checked, so it must follow a change to the table here and in the header.
std::array<uint16_t, 51> mapped_addresses() {
    std::array<uint16_t, 51> out{};
    size_t n = 0;
    for (const MeterRegister& r : kMeterRegisters)
        for (int i = 0; i < r.width; ++i) out[n++] = static_cast<uint16_t>(r.address + i);
    return out;
}

// The law of cosines with cos 120° = -1/2, which turns -2ab·cos into +ab. Two phases at 22000
// (220.00 V) give 38105 (381.05 V).
double line_voltage(double a, double b) { return std::sqrt(a * a + a * b + b * b); }

namespace {
enum class Derive { Mean, Line, Sum, Ratio };

struct DerivedRegister {
    const char* name;
    Derive how;
    // Names in the order the formula needs them: three for Mean and Sum, two for Line, and for
    // Ratio the numerator first. derive_registers indexes them without a check.
    std::vector<const char*> from;
    bool is_signed;  // powers and power factors are signed words
};

// In order: a register derived from derived ones comes after them.
const DerivedRegister kDerived[] = {
    {"uph_avg", Derive::Mean, {"ua", "ub", "uc"}, false},
    {"uab", Derive::Line, {"ua", "ub"}, false},
    {"ubc", Derive::Line, {"ub", "uc"}, false},
    {"uca", Derive::Line, {"uc", "ua"}, false},
    {"ull_avg", Derive::Mean, {"uab", "ubc", "uca"}, false},
    {"i_avg", Derive::Mean, {"ia", "ib", "ic"}, false},
    {"p_total", Derive::Sum, {"pa", "pb", "pc"}, true},
    {"q_total", Derive::Sum, {"qa", "qb", "qc"}, true},
    {"s_total", Derive::Sum, {"sa", "sb", "sc"}, true},
    {"pf_total", Derive::Ratio, {"p_total", "s_total"}, true},
    {"ep_total", Derive::Sum, {"ep_a", "ep_b", "ep_c"}, false},
    {"eq_total", Derive::Sum, {"eq_a", "eq_b", "eq_c"}, false},
};

double word_value(const std::vector<uint16_t>& regs, const MeterRegister& r, bool is_signed) {
    // The cast comes before the shift because a uint16_t promotes to int, where a high word from
    // 0x8000 up would not fit. Words 1 and 2 give 65538. Two-word values are read as unsigned
    // whatever is_signed says.
    if (r.width == 2)
        return static_cast<double>((uint32_t(regs[r.address]) << 16) | regs[r.address + 1]);
    return is_signed ? static_cast<double>(static_cast<int16_t>(regs[r.address]))
                     : static_cast<double>(regs[r.address]);
}

void put(std::vector<uint16_t>& regs, const MeterRegister& r, double value, bool is_signed) {
    // Clamping rather than wrapping: three phases of 20000 W add up to 60000, which a signed word
    // stores as 32767.
    const double lo = r.width == 2 ? 0 : is_signed ? INT16_MIN : 0;
    const double hi = r.width == 2 ? double(UINT32_MAX) : is_signed ? INT16_MAX : UINT16_MAX;
    const long long raw = std::llround(std::fmin(std::fmax(value, lo), hi));
    if (r.width == 2) {
        regs[r.address] = static_cast<uint16_t>(uint64_t(raw) >> 16);
        regs[r.address + 1] = static_cast<uint16_t>(raw & 0xffff);
    } else {
        // The cast keeps the two's complement bits, so -10 is stored as 65526 and word_value reads
        // it back as -10.
        regs[r.address] = static_cast<uint16_t>(raw);
    }
}

// One word is enough: setting only 8193, the low half of ep_a, makes ep_total follow.
bool touches(const MeterRegister& r, const std::set<uint16_t>& set) {
    for (int i = 0; i < r.width; ++i)
        if (set.count(static_cast<uint16_t>(r.address + i))) return true;
    return false;
}
}  // namespace

void derive_registers(std::vector<uint16_t>& regs, const std::set<uint16_t>& set) {
    std::set<const MeterRegister*> changed;
    for (const DerivedRegister& d : kDerived) {
        const MeterRegister& target = *find_register(d.name);
        // A register set from outside keeps its value, yet rows derived from it still see it as
        // moved through touches below.
        if (touches(target, set)) continue;
        std::vector<double> v;
        bool moved = false;
        for (const char* name : d.from) {
            const MeterRegister& r = *find_register(name);
            moved = moved || touches(r, set) || changed.count(&r);
            v.push_back(word_value(regs, r, d.is_signed));
        }
        // With no source moved the register keeps what the profile gave it, even if that is not
        // the exact sum or mean.
        if (!moved) continue;
        double out = 0;
        switch (d.how) {
            case Derive::Mean:
                out = (v[0] + v[1] + v[2]) / 3;
                break;
            case Derive::Line:
                out = line_voltage(v[0], v[1]);
                break;
            case Derive::Sum:
                out = v[0] + v[1] + v[2];
                break;
            case Derive::Ratio:  // scaled as the power factors are
                // 9000 W over 10000 VA gives 900, a factor of 0.900. Without apparent power the
                // factor is taken as 1, which also avoids dividing by zero.
                out = v[1] != 0 ? v[0] / v[1] * target.scale : target.scale;
                break;
        }
        put(regs, target, out, d.is_signed);
        // Lets later rows follow: with ua set, uab and uca are recomputed, and ull_avg then moves
        // because of them.
        changed.insert(&target);
    }
}

}  // namespace kovrin::sim
