// The meter's record decoded field by field.
#include "gw/core/plugin/record_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The fields appended to a line are those decode_record gives, each after a
// comma, at any value of a field: printf's widths for a stamp whose parts
// are out of range, the ends of every kind of number.
TEST(RecordFields, TheFieldsOfALineAreTheDecodedOnes) {
    const struct {
        const char* name;
        size_t at;
        std::vector<unsigned char> bytes;
        const char* field;
        const char* expected;
    } cases[] = {
        {"a stamp of year 7", 106, {7, 0, 1, 2, 3, 4, 5}, "update_time", "0007-01-02 03:04:05"},
        {"a stamp's parts past two digits",
         106,
         {0xff, 0xff, 255, 100, 0, 99, 200},
         "update_time",
         "65535-255-100 00:99:200"},
        {"the largest device id", 0, {0xff, 0xff, 0xff, 0xff}, "device_id", "4294967295"},
        {"the most negative power", 38, {0x00, 0x80}, "pa", "-32768"},
        {"the largest pair", 74, {0xff, 0x7f, 0xff, 0xff}, "ep_a", "2147483647"},
    };
    const auto names = record_field_names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> rec(113, 0);
        std::copy(c.bytes.begin(), c.bytes.end(), rec.begin() + static_cast<long>(c.at));
        const auto fields = decode_record(rec);
        ASSERT_EQ(fields.size(), names.size());
        std::string joined = "row";
        for (size_t i = 0; i < names.size(); ++i) {
            joined += "," + fields[i];
            if (names[i] == c.field) {
                EXPECT_EQ(fields[i], c.expected);
            }
        }
        std::string line = "row";
        EXPECT_TRUE(append_record_fields(line, rec));
        EXPECT_EQ(line, joined);
    }
    std::string line = "row";
    EXPECT_FALSE(append_record_fields(line, std::vector<unsigned char>(112)));
    EXPECT_EQ(line, "row");
}
}  // namespace
