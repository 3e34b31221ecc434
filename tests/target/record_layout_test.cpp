// The record as the gateway's compiler lays it out: 113 bytes, no padding,
// fields usable at any address.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "meter/kovrin_data.h"
#include "target/gateway.h"

namespace {
struct Field {
    const char* name;
    size_t offset;
    size_t size;
    size_t expected_offset;
};

#define FIELD(f, at) \
    { #f, offsetof(Kovrin_Data_t, f), sizeof(Kovrin_Data_t::f), at }
const Field kFields[] = {
    FIELD(device_id, 0),     FIELD(pt, 4),        FIELD(ct, 8),
    FIELD(ua, 12),           FIELD(ub, 14),       FIELD(uc, 16),
    FIELD(uph_avg, 18),      FIELD(uab, 20),      FIELD(ubc, 22),
    FIELD(uca, 24),          FIELD(ull_avg, 26),  FIELD(ia, 28),
    FIELD(ib, 30),           FIELD(ic, 32),       FIELD(i_avg, 34),
    FIELD(i_n, 36),          FIELD(pa, 38),       FIELD(pb, 40),
    FIELD(pc, 42),           FIELD(p_total, 44),  FIELD(qa, 46),
    FIELD(qb, 48),           FIELD(qc, 50),       FIELD(q_total, 52),
    FIELD(sa, 54),           FIELD(sb, 56),       FIELD(sc, 58),
    FIELD(s_total, 60),      FIELD(pfa, 62),      FIELD(pfb, 64),
    FIELD(pfc, 66),          FIELD(pf_total, 68), FIELD(freq, 70),
    FIELD(angle_a, 72),      FIELD(ep_a, 74),     FIELD(ep_b, 78),
    FIELD(ep_c, 82),         FIELD(ep_total, 86), FIELD(eq_a, 90),
    FIELD(eq_b, 94),         FIELD(eq_c, 98),     FIELD(eq_total, 102),
    FIELD(update_time, 106),
};
#undef FIELD
}  // namespace

TEST(RecordLayout, PackedFieldsEndToEnd) {
    EXPECT_EQ(sizeof(Kovrin_Data_t), 113u);
    EXPECT_EQ(alignof(Kovrin_Data_t), 1u);
    size_t next = 0;
    for (const Field& f : kFields) {
        EXPECT_EQ(f.offset, f.expected_offset) << f.name;
        EXPECT_EQ(f.offset, next) << f.name << " does not follow the field before it";
        next = f.offset + f.size;
    }
    EXPECT_EQ(next, sizeof(Kovrin_Data_t));
}

TEST(RecordLayout, TimeStampIsSevenPackedBytes) {
    EXPECT_EQ(sizeof(ttime), 7u);
    EXPECT_EQ(alignof(ttime), 1u);
    EXPECT_EQ(offsetof(ttime, year), 0u);
    EXPECT_EQ(offsetof(ttime, month), 2u);
    EXPECT_EQ(offsetof(ttime, second), 6u);
}

// MIPS traps on unaligned word loads; the packed record must be read with
// byte-safe accesses wherever it lies, here at an odd address.
TEST(RecordLayout, FieldsReadInPlaceAtAnOddAddress) {
    alignas(8) unsigned char buffer[1 + sizeof(Kovrin_Data_t)] = {};
    unsigned char* bytes = buffer + 1;
    std::memcpy(bytes + 0, "\x0D\x0C\x0B\x0A", 4);   // device_id
    std::memcpy(bytes + 14, "\x34\x12", 2);          // ub
    std::memcpy(bytes + 74, "\x34\x12\x78\x56", 4);  // ep_a
    std::memcpy(bytes + 106, "\xE8\x07", 2);         // year
    auto* rec = reinterpret_cast<Kovrin_Data_t*>(bytes);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(rec) % 2, 1u);

    // Read by value: a reference bound to a misaligned member would trap itself.
    const uint32_t id = rec->device_id;
    const uint16_t ub = rec->ub;
    const uint16_t year = rec->update_time.year;
    EXPECT_EQ(id, 0x0A0B0C0Du);
    EXPECT_EQ(ub, 0x1234u);
    EXPECT_EQ(reg32(rec->ep_a[0], rec->ep_a[1]), 0x12345678);
    EXPECT_EQ(year, 2024u);
    rec->device_id = 0x11223344u;
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(bytes[3], 0x11);
}
