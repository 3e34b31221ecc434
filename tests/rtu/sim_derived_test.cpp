// A value set on the simulated meter from outside moves what a real meter
// derives from it (means, line voltages, totals); nothing else moves.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/meter.h"
#include "sim/register_map.h"

using namespace kovrin;

namespace {
using Words = std::map<uint16_t, uint16_t>;

// A balanced meter: 230.00 V, 2.000 A, 500 W, 150 var, 520 VA and 10.0000
// kWh per phase, with its means and totals, except for a mean line voltage
// of 1 that only a derivation would replace.
class BalancedProfile : public sim::Profile {
public:
    void fill(sim::Registers& regs, double) override {
        for (const auto& [reg, value] : kValues) regs[reg] = value;
    }
    static const Words kValues;
};
const Words BalancedProfile::kValues = {
    {4096, 23000}, {4097, 23000}, {4098, 23000}, {4099, 23000},  // ua ub uc uph_avg
    {4100, 39837}, {4101, 39837}, {4102, 39837}, {4103, 1},      // uab ubc uca ull_avg
    {4104, 2000},  {4105, 2000},  {4106, 2000},  {4107, 2000},   // ia ib ic i_avg
    {4109, 500},   {4110, 500},   {4111, 500},   {4112, 1500},   // pa pb pc p_total
    {4117, 520},   {4118, 520},   {4119, 520},   {4120, 1560},   // sa sb sc s_total
    {4124, 962},                                                 // pf_total
    {8192, 1},     {8193, 34464}, {8194, 1},     {8195, 34464},  // ep_a ep_b: 100000
    {8196, 1},     {8197, 34464}, {8198, 4},     {8199, 37856},  // ep_c ep_total: 300000
};

uint16_t word(int16_t v) { return static_cast<uint16_t>(v); }

TEST(SimDerived, SetValuesMoveWhatTheMeterDerivesFromThem) {
    struct Case {
        const char* name;
        Words set;
        Words expected;  // registers read back after the next cycle start
    };
    const Case cases[] = {
        {"nothing set: the profile's own registers", {}, {{4099, 23000}, {4103, 1}}},
        {"phase A voltage to 241.50 V",
         {{4096, 24150}},
         {{4096, 24150},
          {4099, 23383},  // (241.50 + 2 x 230.00) / 3
          {4100, 40837},  // sqrt(a^2 + ab + b^2)
          {4101, 39837},
          {4102, 40837},
          {4103, 40504}}},
        {"a derived register set keeps its value",
         {{4096, 24150}, {4099, 7}},
         {{4099, 7}, {4100, 40837}, {4103, 40504}}},
        {"phase A current", {{4104, 5000}}, {{4107, 3000}}},
        {"phase A power: the total and the total power factor",
         {{4109, 510}},
         {{4112, 1510}, {4124, 968}, {4120, 1560}}},
        {"phase A power exported (negative)", {{4109, word(-500)}}, {{4112, 500}, {4124, 321}}},
        {"phase A energy, high word: the total's two words",
         {{8192, 2}},
         {{8192, 2}, {8193, 34464}, {8198, 5}, {8199, 37856}}},  // 165536 + 2 x 100000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Meter meter(std::make_unique<BalancedProfile>());
        for (const auto& [reg, value] : c.set) meter.pin(reg, value);
        meter.start_cycle();
        for (const auto& [reg, value] : c.expected)
            EXPECT_EQ(meter.read(reg, 1).at(0), value) << "register " << reg;
        // What derives from nothing that was set stays the profile's.
        if (c.set.count(4104) == 0) {
            EXPECT_EQ(meter.read(4107, 1).at(0), 2000);
        }
        if (c.set.count(8192) == 0) {
            EXPECT_EQ(meter.read(8198, 2), (std::vector<uint16_t>{4, 37856}));
        }
    }
}

TEST(SimDerived, LineVoltageOfBalancedPhasesIsRootThreeTimesThePhase) {
    EXPECT_NEAR(sim::line_voltage(230.0, 230.0), 398.3717, 1e-4);
    EXPECT_NEAR(sim::line_voltage(241.5, 230.0), 408.3714, 1e-4);
}
}  // namespace
