// The report's values as stored with a record: what goes in comes out,
// and a meter's readings take a few bytes each.
#include "gw/store/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kovrin::gw;

namespace {
// The sizes are exact, so a change of the encoding shows here even if the values still come back.
// A third and 1e300 take 9 bytes, one more than a plain double.
TEST(ValueCodec, ValuesComeBackExactlyInFewBytes) {
    const double nan = std::nan("");
    const struct {
        const char* name;
        std::vector<double> values;
        size_t bytes;
    } cases[] = {
        {"ratios", {1, 20, 0}, 4},      {"a voltage", {230.61}, 3},
        {"a current", {43.125}, 3},     {"a negative power", {-12.345}, 3},
        {"a power factor", {0.954}, 2}, {"an energy", {123456.78}, 4},
        {"no number", {nan}, 1},        {"no short decimal form", {1.0 / 3.0}, 9},
        {"very large", {1e300}, 9},     {"nothing", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = encode_values(c.values);
        EXPECT_EQ(bytes.size(), c.bytes);
        const auto back = decode_values(bytes);
        ASSERT_EQ(back.size(), c.values.size());
        for (size_t i = 0; i < back.size(); ++i) {
            // NaN is not equal to itself, so it needs a check of its own.
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(std::isnan(back[i]));
            } else {
                // Compared without a tolerance: the encoding must not round.
                EXPECT_EQ(back[i], c.values[i]);
            }
        }
    }
}

TEST(ValueCodec, ATruncatedEncodingReadsAsNoValues) {
    auto bytes = encode_values({123456.78, 1.0 / 3.0});
    // Even with just the last byte missing, the first value is not returned: the result is all or
    // nothing. It looks the same as that of an empty list, which encodes to 0 bytes.
    for (size_t cut : {size_t(1), size_t(5), bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(decode_values({bytes.begin(), bytes.begin() + long(cut)}).empty());
    }
}
}  // namespace
