#include "sim/register_map.h"

#include <cstring>

namespace sim {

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
    return nullptr;
}

std::array<uint16_t, 51> mapped_addresses() {
    std::array<uint16_t, 51> out{};
    size_t n = 0;
    for (const MeterRegister& r : kMeterRegisters)
        for (int i = 0; i < r.width; ++i) out[n++] = static_cast<uint16_t>(r.address + i);
    return out;
}

}  // namespace sim
