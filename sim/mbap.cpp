#include "sim/mbap.h"

namespace kovrin::sim {
namespace {
constexpr size_t kHeader = 6;  // transaction, protocol, length; the unit is counted in the length

uint16_t get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
}  // namespace

bool take_mbap(Frame& stream, std::vector<MbapRequest>& out) {
    size_t at = 0;
    bool ok = true;
    while (stream.size() - at >= kHeader) {
        const size_t length = get16(stream, at + 4);
        if (length < 2 || length > 254) {
            ok = false;
            break;
        }
        // An unfinished unit stays in the stream until more bytes arrive.
        if (stream.size() - at < kHeader + length) break;
        if (get16(stream, at + 2) == 0) {
            MbapRequest r;
            r.transaction = get16(stream, at);
            r.rtu.assign(stream.begin() + static_cast<long>(at + kHeader),
                         stream.begin() + static_cast<long>(at + kHeader + length));
            seal(r.rtu);
            out.push_back(std::move(r));
        }
        at += kHeader + length;
    }
    // Done once, after the loop. Requests ahead of a bad length are still in out when false is
    // returned.
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(at));
    return ok;
}

Frame mbap_reply(uint16_t transaction, const Frame& rtu) {
    // The reply must hold at least its two CRC bytes, or this wraps round.
    const size_t length = rtu.size() - 2;  // unit and PDU, without the CRC
    Frame f;
    f.reserve(kHeader + length);
    for (const unsigned word : {unsigned{transaction}, 0u, unsigned(length)}) {
        f.push_back(static_cast<uint8_t>(word >> 8));
        f.push_back(static_cast<uint8_t>(word & 0xff));
    }
    f.insert(f.end(), rtu.begin(), rtu.begin() + static_cast<long>(length));
    return f;
}

}  // namespace kovrin::sim
