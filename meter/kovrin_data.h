// The meter's measurement record: 113 packed bytes, register words exactly
// as the Modbus layer delivers them (native order, little-endian on the
// gateway). Two-register values keep register order: high word first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/types.h"

#pragma pack(push, 1)
// Each register block is copied here in one piece, so its fields must keep register order without
// gaps. The parts add up as 4 + 8 + 26 + 32 + 2 + 2 + 32 + 7 = 113 bytes.
struct Kovrin_Data_t {
    // Not read from the meter: Kovrin::InitSetting fills it from DataId().
    uint32_t device_id;
    // One block of four registers fills pt and ct together. The words 0x000F and 0x4240 make
    // 1000000, a ratio of 100.
    uint16_t pt[2];                                   // regs 2-3, ratio x 10000
    uint16_t ct[2];                                   // regs 4-5, ratio x 10000
    uint16_t ua, ub, uc, uph_avg;                     // 4096.. volts x 100
    uint16_t uab, ubc, uca, ull_avg;                  // 4100..
    uint16_t ia, ib, ic, i_avg, i_n;                  // 4104..
    // Signed from here to pf_total: the copy converts nothing, so the type alone makes a register
    // word of 0xFFFF read as -1.
    int16_t pa, pb, pc, p_total;                      // 4109..
    int16_t qa, qb, qc, q_total;                      // 4113..
    int16_t sa, sb, sc, s_total;                      // 4117..
    int16_t pfa, pfb, pfc, pf_total;                  // 4121.. x 1000
    // A word of 5000 is 50.00 Hz.
    uint16_t freq;                                    // 4125, Hz x 100
    // Register 4131 does not follow 4125 directly, so it is a block of its own and the registers
    // between are not stored.
    uint16_t angle_a;                                 // 4131, degrees x 10
    // Kept as word pairs because the high word comes first: the words 1 and 0 mean 65536, while a
    // 32-bit read of the same memory on a little-endian machine would give 1. Use reg32 to join
    // them.
    uint16_t ep_a[2], ep_b[2], ep_c[2], ep_total[2];  // 8192..
    uint16_t eq_a[2], eq_b[2], eq_c[2], eq_total[2];  // 8200..
    // Lies behind the last register block, so no polling reply overwrites it.
    ttime update_time;
};
#pragma pack(pop)

// A two-register value: first word high, read as a signed 32-bit number.
inline int32_t reg32(uint16_t hi, uint16_t lo) {
    // The high word is widened to unsigned before the shift, which keeps a word of 0x8000 or more
    // from being shifted into the sign of an int. The words 0xFFFF and 0xFFFE give -2.
    return static_cast<int32_t>((static_cast<uint32_t>(hi) << 16) | lo);
}

// The integer current-transformer ratio (ratio x 10000, truncated).
inline int32_t ct_ratio(const Kovrin_Data_t& r) { return reg32(r.ct[0], r.ct[1]) / 10000; }

// A change of type or packing that alters the size stops the build here.
static_assert(sizeof(Kovrin_Data_t) == 113, "record is 113 bytes");
// kPollBlocks takes just the offset of each block's first field. These checks also catch a field
// moved inside a block, which would otherwise silently receive another register's word.
static_assert(offsetof(Kovrin_Data_t, device_id) == 0, "");
static_assert(offsetof(Kovrin_Data_t, pt) == 4, "");
static_assert(offsetof(Kovrin_Data_t, ct) == 8, "");
static_assert(offsetof(Kovrin_Data_t, ua) == 12, "");
static_assert(offsetof(Kovrin_Data_t, ub) == 14, "");
static_assert(offsetof(Kovrin_Data_t, uc) == 16, "");
static_assert(offsetof(Kovrin_Data_t, uph_avg) == 18, "");
static_assert(offsetof(Kovrin_Data_t, uab) == 20, "");
static_assert(offsetof(Kovrin_Data_t, ubc) == 22, "");
static_assert(offsetof(Kovrin_Data_t, uca) == 24, "");
static_assert(offsetof(Kovrin_Data_t, ull_avg) == 26, "");
static_assert(offsetof(Kovrin_Data_t, ia) == 28, "");
static_assert(offsetof(Kovrin_Data_t, ib) == 30, "");
static_assert(offsetof(Kovrin_Data_t, ic) == 32, "");
static_assert(offsetof(Kovrin_Data_t, i_avg) == 34, "");
static_assert(offsetof(Kovrin_Data_t, i_n) == 36, "");
// The block from 4096 ends here: 12 + 13 * 2 = 38.
static_assert(offsetof(Kovrin_Data_t, pa) == 38, "");
static_assert(offsetof(Kovrin_Data_t, pb) == 40, "");
static_assert(offsetof(Kovrin_Data_t, pc) == 42, "");
static_assert(offsetof(Kovrin_Data_t, p_total) == 44, "");
static_assert(offsetof(Kovrin_Data_t, qa) == 46, "");
static_assert(offsetof(Kovrin_Data_t, qb) == 48, "");
static_assert(offsetof(Kovrin_Data_t, qc) == 50, "");
static_assert(offsetof(Kovrin_Data_t, q_total) == 52, "");
static_assert(offsetof(Kovrin_Data_t, sa) == 54, "");
static_assert(offsetof(Kovrin_Data_t, sb) == 56, "");
static_assert(offsetof(Kovrin_Data_t, sc) == 58, "");
static_assert(offsetof(Kovrin_Data_t, s_total) == 60, "");
static_assert(offsetof(Kovrin_Data_t, pfa) == 62, "");
static_assert(offsetof(Kovrin_Data_t, pfb) == 64, "");
static_assert(offsetof(Kovrin_Data_t, pfc) == 66, "");
static_assert(offsetof(Kovrin_Data_t, pf_total) == 68, "");
static_assert(offsetof(Kovrin_Data_t, freq) == 70, "");
static_assert(offsetof(Kovrin_Data_t, angle_a) == 72, "");
// Sixteen energy registers run from here to 74 + 32 = 106, where update_time begins.
static_assert(offsetof(Kovrin_Data_t, ep_a) == 74, "");
static_assert(offsetof(Kovrin_Data_t, ep_b) == 78, "");
static_assert(offsetof(Kovrin_Data_t, ep_c) == 82, "");
static_assert(offsetof(Kovrin_Data_t, ep_total) == 86, "");
static_assert(offsetof(Kovrin_Data_t, eq_a) == 90, "");
static_assert(offsetof(Kovrin_Data_t, eq_b) == 94, "");
static_assert(offsetof(Kovrin_Data_t, eq_c) == 98, "");
static_assert(offsetof(Kovrin_Data_t, eq_total) == 102, "");
static_assert(offsetof(Kovrin_Data_t, update_time) == 106, "");
