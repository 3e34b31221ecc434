// A feeder of about 40 A per phase on 230 V behind a 20:1 current
// transformer: voltages, currents and power factors drift slowly with some
// noise, powers follow from them and energies grow with the power.
#include <cmath>
#include <random>

#include "sim/profile.h"
#include "sim/register_map.h"

namespace kovrin::sim {
namespace {
// Currents, powers and energies are divided by this before they are stored; voltages and power
// factors are not.
constexpr double kCt = 20;
constexpr double kPi = 3.14159265358979323846;

// Rounds value times the register's scale to the nearest whole number. The name must be one
// find_register knows, since its result is used straight away.
void store(Registers& regs, const char* name, double value) {
    const MeterRegister* r = find_register(name);
    const long long raw = std::llround(value * r->scale);
    if (r->width == 1) {
        regs[r->address] = static_cast<uint16_t>(raw);
    } else {
        const uint32_t v = static_cast<uint32_t>(raw);
        // High word first: a raw 100000 is 0x000186A0 and is stored as 0x0001, then 0x86A0.
        regs[r->address] = static_cast<uint16_t>(v >> 16);
        regs[r->address + 1] = static_cast<uint16_t>(v & 0xffff);
    }
}

// Only the energies, the time of the last fill and the random generator carry over between fills;
// the rest is computed from t. The same seed with the same sequence of times therefore gives the
// same registers.
class LiveProfile : public Profile {
public:
    explicit LiveProfile(uint32_t seed) : rng_(seed) {
        for (int k = 0; k < 3; ++k) {
            ep_[k] = 12000 + 350 * k;
            eq_[k] = 3100 + 90 * k;
        }
    }

    void fill(Registers& regs, double t) override {
        // The order of the noise draws is part of the result: one draw more or less changes the
        // later values for a given seed.
        std::normal_distribution<double> noise(0, 1);
        // The first fill finds last_ negative and adds no energy. Later ones use the hours since
        // the previous fill: 1.8 s is 0.0005 h.
        const double dt_h = last_ < 0 ? 0 : (t - last_) / 3600;
        last_ = t;
        static const char* const kU[] = {"ua", "ub", "uc"};
        static const char* const kI[] = {"ia", "ib", "ic"};
        static const char* const kP[] = {"pa", "pb", "pc"};
        static const char* const kQ[] = {"qa", "qb", "qc"};
        static const char* const kS[] = {"sa", "sb", "sc"};
        static const char* const kPf[] = {"pfa", "pfb", "pfc"};
        static const char* const kEp[] = {"ep_a", "ep_b", "ep_c"};
        static const char* const kEq[] = {"eq_a", "eq_b", "eq_c"};
        double u[3], i[3], p[3], q[3], s[3], pf[3];
        for (int k = 0; k < 3; ++k) {
            // Adding k to the angle sets the phases apart, so they do not rise and fall together.
            u[k] = 230 + 3 * std::sin(2 * kPi * t / 300 + k) + 0.3 * noise(rng_);
            i[k] = 40 + 12 * std::sin(2 * kPi * t / 120 + 2 * k) + 0.5 * noise(rng_);
            pf[k] = 0.93 + 0.04 * std::sin(2 * kPi * t / 200 + k);
            s[k] = u[k] * i[k] / 1000;  // kVA
            p[k] = s[k] * pf[k];
            // From s² = p² + q². The factor stays between 0.89 and 0.97, so the root is real; at
            // 0.93 q is about 0.37 of s.
            q[k] = s[k] * std::sqrt(1 - pf[k] * pf[k]);
            ep_[k] += p[k] * dt_h;
            eq_[k] += q[k] * dt_h;
            store(regs, kU[k], u[k]);
            store(regs, kI[k], i[k] / kCt);
            store(regs, kP[k], p[k] * 1000 / kCt);
            store(regs, kQ[k], q[k] * 1000 / kCt);
            // Kilo-units become units on the secondary side: 230 V at 40 A is 9.2 kVA, stored from
            // 9200 / 20 = 460.
            store(regs, kS[k], s[k] * 1000 / kCt);
            store(regs, kPf[k], pf[k]);
            store(regs, kEp[k], ep_[k] / kCt);
            store(regs, kEq[k], eq_[k] / kCt);
        }
        store(regs, "pt", 1);
        store(regs, "ct", kCt);
        store(regs, "uph_avg", (u[0] + u[1] + u[2]) / 3);
        const double ul[3] = {line_voltage(u[0], u[1]), line_voltage(u[1], u[2]),
                              line_voltage(u[2], u[0])};
        store(regs, "uab", ul[0]);
        store(regs, "ubc", ul[1]);
        store(regs, "uca", ul[2]);
        store(regs, "ull_avg", (ul[0] + ul[1] + ul[2]) / 3);
        store(regs, "i_avg", (i[0] + i[1] + i[2]) / 3 / kCt);
        // A draw below -3.75 would make the sum negative; fabs keeps it out of the unsigned
        // registers.
        store(regs, "i_n", std::fabs(1.5 + 0.4 * noise(rng_)) / kCt);
        const double pt = p[0] + p[1] + p[2], qt = q[0] + q[1] + q[2], st = s[0] + s[1] + s[2];
        store(regs, "p_total", pt * 1000 / kCt);
        store(regs, "q_total", qt * 1000 / kCt);
        store(regs, "s_total", st * 1000 / kCt);
        // Taken from the summed powers, not as a mean of the three factors, so a heavily loaded
        // phase weighs more. Without apparent power it is 1, which avoids a division by zero.
        store(regs, "pf_total", st > 0 ? pt / st : 1);
        store(regs, "freq", 50 + 0.03 * std::sin(2 * kPi * t / 90) + 0.005 * noise(rng_));
        // In degrees, from phase a alone: a factor of 0.93 gives about 21.6.
        store(regs, "angle_a", std::acos(pf[0]) * 180 / kPi);
        store(regs, "ep_total", (ep_[0] + ep_[1] + ep_[2]) / kCt);
        store(regs, "eq_total", (eq_[0] + eq_[1] + eq_[2]) / kCt);
    }

private:
    std::mt19937 rng_;
    double ep_[3], eq_[3];  // kWh, kvarh on the primary side
    double last_ = -1;
};
}  // namespace

std::unique_ptr<Profile> make_live_profile(uint32_t seed) {
    return std::make_unique<LiveProfile>(seed);
}

}  // namespace kovrin::sim
