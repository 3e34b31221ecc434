// The report's values as stored with a record: each value its decimal
// digits as a varint (the number times 10^d, zigzagged, times 8, plus d),
// 2 to 4 bytes for a meter's readings; what has no short decimal form is
// kept as a double, NaN as one byte.
#pragma once

#include <vector>

namespace kovrin::gw {

std::vector<unsigned char> encode_values(const std::vector<double>& values);
// Empty when `bytes` is not such an encoding.
std::vector<double> decode_values(const std::vector<unsigned char>& bytes);

}  // namespace kovrin::gw
