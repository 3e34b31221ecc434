// The meter's record decoded field by field.
#include "gw/core/plugin/record_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {

TEST(RecordFields, DecodesPairsHighWordFirstAndSignedPowers) {
    std::vector<unsigned char> rec(113, 0);
    auto put = [&](size_t at, uint16_t w) {
        rec[at] = static_cast<unsigned char>(w & 0xff);
        rec[at + 1] = static_cast<unsigned char>(w >> 8);
    };
    rec[0] = 9;
    put(8, 0x0003);   // ct high word
    put(10, 0x0D40);  // ct low word: 0x30D40 = 200000
    put(38, 0xFF9C);  // pa = -100
    put(74, 0x8000);  // ep_a high word, top bit set
    put(106, 2024);
    rec[108] = 1;
    rec[109] = 2;
    rec[110] = 3;
    rec[111] = 4;
    rec[112] = 5;
    const auto names = record_field_names();
    const auto fields = decode_record(rec);
    ASSERT_EQ(fields.size(), names.size());
    auto field = [&](const std::string& n) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == n) return fields[i];
        return std::string("missing");
    };
    EXPECT_EQ(field("device_id"), "9");
    EXPECT_EQ(field("ct"), "200000");
    EXPECT_EQ(field("pa"), "-100");
    EXPECT_EQ(field("ep_a"), "-2147483648");
    EXPECT_EQ(field("update_time"), "2024-01-02 03:04:05");
    EXPECT_TRUE(decode_record(std::vector<unsigned char>(112)).empty());
}
}  // namespace
