// The published record byte for byte: each register a little-endian word,
// two-register values high word first, as the gateway hands them on.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/plugin_fixture.h"

namespace {
using Bytes = std::vector<unsigned char>;

// The length of `bytes` also sets how much of the record is compared at `offset`.
struct Expect {
    const char* field;
    size_t offset;
    Bytes bytes;
};

// Registers with distinct byte patterns, and the bytes they give.
struct PublishedRecord : ::testing::Test {
    // Four different bytes, so that a wrong order shows: this number is expected as device_id 0D
    // 0C 0B 0A.
    MeterRig rig{Json::Value(Json::objectValue), 0x0A0B0C0D};

    void SetUp() override {
        ScriptedTransport& bus = *rig.bus;
        bus.set32(2, 100000);                             // pt: 0x0001 0x86A0
        bus.set32(4, 200000);                             // ct: 0x0003 0x0D40
        bus.registers[4096] = 0x1234;                     // ua
        bus.registers[4108] = 0xBEEF;                     // i_n
        // As 16 bits -2 is 0xFFFE, published as FE FF.
        bus.registers[4109] = static_cast<uint16_t>(-2);  // pa
        bus.registers[4124] = 0x0102;                     // pf_total
        bus.registers[4125] = 5002;                       // freq 0x138A
        bus.registers[4131] = 1205;                       // angle_a 0x04B5
        bus.set32(8192, 0x12345678);                      // ep_a
        // 0xFFFFFFFE has high word 0xFFFF and low word 0xFFFE, so FE must come third; with the
        // words swapped it would come first.
        bus.set32(8206, -2);                              // eq_total
        // The registers have to be filled before this cycle, whose record the tests then look at.
        rig.cycle();
    }
};

// ep_a shows both rules at once: 0x12345678 splits into 0x1234 and 0x5678, giving 34 12 and then
// 78 56. SetUp leaves the registers of ub and eq_c alone, and they are expected as zeros.
const Expect kExpected[] = {
    {"device_id", 0, {0x0D, 0x0C, 0x0B, 0x0A}},
    {"pt", 4, {0x01, 0x00, 0xA0, 0x86}},
    {"ct", 8, {0x03, 0x00, 0x40, 0x0D}},
    {"ua", 12, {0x34, 0x12}},
    {"ub", 14, {0x00, 0x00}},
    {"i_n", 36, {0xEF, 0xBE}},
    {"pa", 38, {0xFE, 0xFF}},
    {"pf_total", 68, {0x02, 0x01}},
    {"freq", 70, {0x8A, 0x13}},
    {"angle_a", 72, {0xB5, 0x04}},
    {"ep_a", 74, {0x34, 0x12, 0x78, 0x56}},
    {"eq_c", 98, {0x00, 0x00, 0x00, 0x00}},
    {"eq_total", 102, {0xFF, 0xFF, 0xFE, 0xFF}},
};
}  // namespace

TEST_F(PublishedRecord, RegistersAsLittleEndianWordsHighWordFirst) {
    const auto sent = rig.rec.named("SendSP");
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& published = sent[0].bytes;
    // Ends the test on a short record, before the slices below could reach past its end; the
    // furthest one stops at byte 106.
    ASSERT_EQ(published.size(), 113u);
    for (const Expect& e : kExpected) {
        const Bytes got(published.begin() + e.offset,
                        published.begin() + e.offset + e.bytes.size());
        EXPECT_EQ(got, e.bytes) << e.field << " at " << e.offset;
    }
    // The history must get the same 113 bytes as SendSP.
    EXPECT_EQ(rig.rec.named("SaveDeviceHistory").at(0).bytes, published);
}

TEST_F(PublishedRecord, TwoRegisterValuesReadBackHighWordFirst) {
    const Kovrin_Data_t& r = rig.dev->record;
    EXPECT_EQ(reg32(r.pt[0], r.pt[1]), 100000);
    // ct was set to 200000, so the ratio is that value divided by 10000.
    EXPECT_EQ(ct_ratio(r), 20);
    EXPECT_EQ(reg32(r.ep_a[0], r.ep_a[1]), 0x12345678);
    EXPECT_EQ(reg32(r.eq_total[0], r.eq_total[1]), -2);
}

TEST(TimeStamp, YearLittleEndianThenOneByteEach) {
    using namespace boost::posix_time;
    const ptime t(boost::gregorian::date(2024, 12, 31), hours(23) + minutes(59) + seconds(58));
    const ttime stamp = get_ttime(t);
    const auto* p = reinterpret_cast<const unsigned char*>(&stamp);
    // 2024 is 0x07E8, hence E8 07; the other five values fit one byte each.
    EXPECT_EQ(Bytes(p, p + sizeof stamp), (Bytes{0xE8, 0x07, 12, 31, 23, 59, 58}));
}
