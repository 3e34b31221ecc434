// The members of the value report, in the order they are assigned.
#pragma once

#include <cstddef>

#include "meter/kovrin_data.h"

// Describes, as constant data, how to turn one Kovrin_Data_t record into a keyed report. Each
// table row joins a report key to a byte offset in the record and to a kind, and the kind says how
// the bytes found there are to be read and scaled. A reader walks the rows from the top, so the
// table fixes both the content and the order of the report.
enum class ReportValue {
    Ratio,    // two registers / 10000, integer
    CtRatio,  // as Ratio; the CT that scales currents, powers and energies
    Volts,    // u16 / 100
    // By this formula a CT of 50 gives a divisor of 20, so a raw 1240 reads as 62.
    Scaled,   // u16 / (1000 / CT)
    Power,    // i16 / (1000 / CT)
    Factor,   // i16 / 1000
    Hertz,    // u16 / 100
    Degrees,  // u16 / 10
    NoField,  // not measured by this meter: 0
    Energy,   // (i32 / 10000) * CT
    Stamp,    // update time text
};

struct ReportMember {
    const char* key;
    ReportValue kind;
    // A byte position without a type: width and sign come from the kind alone, so the two must
    // change together. A NoField row holds 0, which is also the offset of a record's first field,
    // so the kind has to be looked at first.
    size_t offset;
};

#define KOVRIN_AT(field) offsetof(Kovrin_Data_t, field)
// The CT row stands ahead of the Scaled, Power and Energy rows, whose formulas need that ratio.
inline constexpr ReportMember kReportMembers[] = {
    {"PT", ReportValue::Ratio, KOVRIN_AT(pt)},
    {"CT", ReportValue::CtRatio, KOVRIN_AT(ct)},
    {"A相电压", ReportValue::Volts, KOVRIN_AT(ua)},
    {"B相电压", ReportValue::Volts, KOVRIN_AT(ub)},
    {"C相电压", ReportValue::Volts, KOVRIN_AT(uc)},
    {"平均相电压", ReportValue::Volts, KOVRIN_AT(uph_avg)},
    {"AB线电压", ReportValue::Volts, KOVRIN_AT(uab)},
    {"BC线电压", ReportValue::Volts, KOVRIN_AT(ubc)},
    {"CA线电压", ReportValue::Volts, KOVRIN_AT(uca)},
    {"平均线电压", ReportValue::Volts, KOVRIN_AT(ull_avg)},
    {"A相电流", ReportValue::Scaled, KOVRIN_AT(ia)},
    {"B相电流", ReportValue::Scaled, KOVRIN_AT(ib)},
    {"C相电流", ReportValue::Scaled, KOVRIN_AT(ic)},
    {"平均电流", ReportValue::Scaled, KOVRIN_AT(i_avg)},
    {"零线电流", ReportValue::Scaled, KOVRIN_AT(i_n)},
    {"A相有功功率", ReportValue::Power, KOVRIN_AT(pa)},
    {"B相有功功率", ReportValue::Power, KOVRIN_AT(pb)},
    {"C相有功功率", ReportValue::Power, KOVRIN_AT(pc)},
    {"总有功功率", ReportValue::Power, KOVRIN_AT(p_total)},
    {"A相无功功率", ReportValue::Power, KOVRIN_AT(qa)},
    {"B相无功功率", ReportValue::Power, KOVRIN_AT(qb)},
    {"C相无功功率", ReportValue::Power, KOVRIN_AT(qc)},
    {"总无功功率", ReportValue::Power, KOVRIN_AT(q_total)},
    {"A相视在功率", ReportValue::Power, KOVRIN_AT(sa)},
    {"B相视在功率", ReportValue::Power, KOVRIN_AT(sb)},
    {"C相视在功率", ReportValue::Power, KOVRIN_AT(sc)},
    {"总视在功率", ReportValue::Power, KOVRIN_AT(s_total)},
    {"A相功率因数", ReportValue::Factor, KOVRIN_AT(pfa)},
    {"B相功率因数", ReportValue::Factor, KOVRIN_AT(pfb)},
    {"C相功率因数", ReportValue::Factor, KOVRIN_AT(pfc)},
    {"总功率因数", ReportValue::Factor, KOVRIN_AT(pf_total)},
    {"频率", ReportValue::Hertz, KOVRIN_AT(freq)},
    {"A相相角", ReportValue::Degrees, KOVRIN_AT(angle_a)},
    {"B相相角", ReportValue::NoField, 0},
    {"C相相角", ReportValue::NoField, 0},
    {"A相正向有功电能", ReportValue::Energy, KOVRIN_AT(ep_a)},
    {"B相正向有功电能", ReportValue::Energy, KOVRIN_AT(ep_b)},
    {"C相正向有功电能", ReportValue::Energy, KOVRIN_AT(ep_c)},
    {"正向有功总电能", ReportValue::Energy, KOVRIN_AT(ep_total)},
    {"A相正向无功电能", ReportValue::Energy, KOVRIN_AT(eq_a)},
    {"B相正向无功电能", ReportValue::Energy, KOVRIN_AT(eq_b)},
    {"C相正向无功电能", ReportValue::Energy, KOVRIN_AT(eq_c)},
    {"正向无功总电能", ReportValue::Energy, KOVRIN_AT(eq_total)},
    {"更新时间", ReportValue::Stamp, KOVRIN_AT(update_time)},
};
#undef KOVRIN_AT
// Stops the build when a row is added or lost; it does not notice two rows swapped or a wrong
// field.
static_assert(sizeof(kReportMembers) / sizeof(kReportMembers[0]) == 44, "44 report members");
