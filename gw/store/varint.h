// Unsigned LEB128 varints, as the packed value and tier rows write them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrin::gw {

inline void put_varint(std::vector<unsigned char>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

// False when `in` ends inside the varint or it runs past 64 bits.
inline bool get_varint(const std::vector<unsigned char>& in, size_t& at, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const unsigned char b = in[at++];
        v |= static_cast<uint64_t>(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

}  // namespace kovrin::gw
