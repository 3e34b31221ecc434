// One JSON object on one line: escapes and the shortest reals.
#include "gw/core/events/json_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kovrin::gw;

namespace {

// Holds the JSON writer to exact text for quoting, hex bytes and reals. Reals are checked first
// against a few fixed spellings, then over roughly 60,000 floats and their negatives against
// shortest_by_search(), a slow but simple reference.
TEST(JsonLine, EscapesWhatJsonNeedsAndKeepsUtf8) {
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(json_quote("数据已超时"), "\"数据已超时\"");
    EXPECT_EQ(JsonLine().str("event", "x").num("n", -3).boolean("b", true).text(),
              "{\"event\":\"x\",\"n\":-3,\"b\":true}");
}

TEST(JsonLine, BytesAreLowerCaseHexTwoDigitsEach) {
    // 0x0f checks the leading zero. A length of 0 still writes the member, with an empty string.
    const unsigned char bytes[] = {0x00, 0x0f, 0xab, 0x10};
    EXPECT_EQ(JsonLine().hex("hex", bytes, sizeof bytes).hex("none", bytes, 0).text(),
              "{\"hex\":\"000fab10\",\"none\":\"\"}");
}

TEST(JsonLine, RealsAreShortAndReadBackAsTheSameFloat) {
    // 230.6f widened to double is no longer exactly 230.6, so the digits must be chosen for the
    // float, not the double.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {20.0, "20"},   {230.6f, "230.6"}, {37050.0, "37050"},     {0.954f, "0.954"},
        {-1.5, "-1.5"}, {1e-6f, "1e-06"},  {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_real(c.value), c.text) << c.value;
}

// The shortest of "%.1g" to "%.9g" that reads back as the float, plain
// between 1e-4 and 1e9: json_real must give it for every float.
std::string shortest_by_search(float f) {
    char buf[40];
    const double v = f;
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        // Reading back is not enough: 20 with one digit prints as "2e+01", which is refused for
        // its exponent, and two digits give "20".
        if (std::strtof(buf, nullptr) == f &&
            (!std::strchr(buf, 'e') || std::fabs(v) >= 1e9 || std::fabs(v) < 1e-4))
            return buf;
    }
    return "";
}

TEST(JsonLine, RealsOfEveryMagnitudeAsTheSearchFromOneDigitGivesThem) {
    std::vector<float> floats;
    // The neighbours on each side of a power of ten are where the number of digits or the notation
    // changes.
    for (int e = -40; e <= 38; ++e) {
        const float p = std::pow(10.0f, static_cast<float>(e));
        for (float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, HUGE_VALF)})
            floats.push_back(f);
    }
    for (int e = -126; e <= 127; ++e) {
        const float p = std::ldexp(1.0f, e);
        for (float f : {p, std::nextafter(p, 0.0f), std::nextafter(p, HUGE_VALF)})
            floats.push_back(f);
    }
    // A fixed seed and wrapping unsigned arithmetic give the same bit patterns on every run.
    uint32_t bits = 12345;
    for (int i = 0; i < 40000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) floats.push_back(f);
    }
    // From 0 to 199.99 in hundredths; negating the first also tests minus zero.
    for (int i = 0; i < 20000; ++i) floats.push_back(static_cast<float>(i) / 100.0f);
    for (float f : floats) {
        ASSERT_EQ(json_real(f), shortest_by_search(f)) << std::hexfloat << f;
        ASSERT_EQ(json_real(-f), shortest_by_search(-f)) << std::hexfloat << -f;
    }
}
}  // namespace
