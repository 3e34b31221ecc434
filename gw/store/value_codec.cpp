#include "gw/store/value_codec.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "gw/store/varint.h"

namespace kovrin::gw {

namespace {
// Must stay below kDouble, as d shares the tag values with 6 and 7, and kPowers needs an entry for
// each d up to it.
constexpr int kMaxDecimals = 5;
constexpr uint64_t kDouble = 6;  // 8 bytes of a double follow
constexpr uint64_t kNan = 7;
const double kPowers[] = {1, 10, 100, 1000, 10000, 100000};

// The fewest decimals that give `v` back exactly, or -1.
int decimals_of(double v, int64_t& digits) {
    for (int d = 0; d <= kMaxDecimals; ++d) {
        const double scaled = std::round(v * kPowers[d]);
        // The limit keeps the digits exact in a double and leaves room for the zigzag and the
        // factor 8 in 64 bits. Infinity also leaves here and is stored raw.
        if (std::fabs(scaled) > 1e15) return -1;
        // The same division as in decode_values, so a match here is a match there. 230.5 fails
        // with d = 0 (231) and succeeds with d = 1 (2305 / 10).
        if (scaled / kPowers[d] == v) {
            digits = static_cast<int64_t>(scaled);
            return d;
        }
    }
    return -1;
}
}  // namespace

std::vector<unsigned char> encode_values(const std::vector<double>& values) {
    std::vector<unsigned char> out;
    for (double v : values) {
        if (std::isnan(v)) {
            put_varint(out, kNan);
            continue;
        }
        int64_t digits = 0;
        const int d = decimals_of(v, digits);
        if (d < 0) {
            put_varint(out, kDouble);
            unsigned char raw[sizeof v];
            std::memcpy(raw, &v, sizeof v);
            out.insert(out.end(), raw, raw + sizeof v);
            continue;
        }
        const uint64_t zigzag =
            (static_cast<uint64_t>(digits) << 1) ^ static_cast<uint64_t>(digits >> 63);
        // 230.5 has digits 2305, zigzag 4610, and is stored as 4610 * 8 + 1 = 36881, three varint
        // bytes.
        put_varint(out, zigzag * 8 + static_cast<uint64_t>(d));
    }
    return out;
}

std::vector<double> decode_values(const std::vector<unsigned char>& bytes) {
    std::vector<double> out;
    size_t at = 0;
    while (at < bytes.size()) {
        uint64_t v = 0;
        if (!get_varint(bytes, at, v)) return {};
        const uint64_t kind = v % 8;
        if (kind == kNan) {
            out.push_back(std::nan(""));
        } else if (kind == kDouble) {
            double d = 0;
            if (bytes.size() - at < sizeof d) return {};
            std::memcpy(&d, bytes.data() + at, sizeof d);
            at += sizeof d;
            out.push_back(d);
        } else {
            const uint64_t zigzag = v / 8;
            // Undoes the zigzag: an even number is halved, an odd one gives a negative, so 3
            // becomes 1 ^ -1 = -2.
            const int64_t digits =
                static_cast<int64_t>(zigzag >> 1) ^ -static_cast<int64_t>(zigzag & 1);
            out.push_back(static_cast<double>(digits) / kPowers[kind]);
        }
    }
    return out;
}

}  // namespace kovrin::gw
