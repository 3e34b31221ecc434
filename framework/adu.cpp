/*
 * Wraps Modbus requests for a serial line (RTU) or TCP (MBAP header) and judges the replies. While
 * a reply arrives, the length functions work out its full size from its first bytes: 0 asks for
 * more bytes, -1 means the frame cannot be measured, and another result is the total to read. An
 * RTU frame then has its CRC checked, and check_function compares the bare PDU with the function
 * requested. Nothing is kept between calls; the CRC table is constant.
 */
#include "framework/adu.h"

#include <algorithm>
#include <cstdio>

namespace kovrin::framework {

namespace adu {
namespace {
const char* exception_name(int code) {
    static const char* const names[] = {"illegal function",   "illegal data address",
                                        "illegal data value", "slave device failure",
                                        "acknowledge",        "slave device busy"};
    // Code 0, which check_function passes when the reply carries no code, also ends as unknown.
    return code >= 1 && code <= 6 ? names[code - 1] : "unknown exception";
}

// CRC-16/MODBUS (reflected polynomial 0xa001), a byte at a time.
struct CrcTable {
    uint16_t at[256];
    constexpr CrcTable() : at() {
        for (int i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i);
            // Eight shifts per entry, one for each bit: entry 1 goes 0xa001, 0xf001 and so on to
            // 0xc0c1.
            for (int b = 0; b < 8; ++b)
                crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xa001 : crc >> 1);
            at[i] = crc;
        }
    }
};
constexpr CrcTable kCrc;
}  // namespace

uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t crc = 0xffff;
    // The low byte of the CRC and the data byte pick the entry. A single 0x00 picks entry 255 and
    // gives 0x40bf; no data leaves 0xffff.
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.at[(crc ^ data[i]) & 0xff]);
    return crc;
}

void seal_rtu(std::vector<uint8_t>& frame) {
    const uint16_t crc = crc16(frame.data(), frame.size());
    // Low byte first, unlike the big-endian MBAP fields: 0x40bf goes out as bf 40.
    frame.push_back(static_cast<uint8_t>(crc & 0xff));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

bool rtu_crc_ok(const uint8_t* frame, size_t size) {
    // Address, function and two CRC bytes are the least; the check also keeps size - 2 from
    // wrapping.
    if (size < 4) return false;
    const uint16_t crc = crc16(frame, size - 2);
    return frame[size - 2] == (crc & 0xff) && frame[size - 1] == (crc >> 8);
}

std::vector<uint8_t> rtu_frame(uint8_t slave, const std::vector<uint8_t>& pdu) {
    // Sized first, then filled: GCC 12 at -O3 takes insert() into a small
    // vector for an overflow it is not.
    std::vector<uint8_t> f(pdu.size() + 1);
    // Room for the two CRC bytes, so sealing does not reallocate.
    f.reserve(pdu.size() + 3);
    f[0] = slave;
    std::copy(pdu.begin(), pdu.end(), f.begin() + 1);
    seal_rtu(f);
    return f;
}

std::vector<uint8_t> mbap_frame(uint16_t transaction, uint8_t unit,
                                const std::vector<uint8_t>& pdu) {
    // Counts the unit byte as well: a PDU of 5 bytes gives 6. Bytes 2 and 3, the protocol id, stay
    // zero from the vector's fill.
    const size_t length = pdu.size() + 1;
    std::vector<uint8_t> f(kMbapHeader + pdu.size());
    f[0] = static_cast<uint8_t>(transaction >> 8);
    f[1] = static_cast<uint8_t>(transaction & 0xff);
    f[4] = static_cast<uint8_t>(length >> 8);
    f[5] = static_cast<uint8_t>(length & 0xff);
    f[6] = unit;
    std::copy(pdu.begin(), pdu.end(), f.begin() + kMbapHeader);
    return f;
}

long rtu_reply_length(const uint8_t* frame, size_t size) {
    if (size < 2) return 0;
    const uint8_t fc = frame[1];
    // Address, function, exception code and CRC. Tested before the switch, where 0x83 would end as
    // -1.
    if (fc & 0x80) return 5;
    switch (fc) {
        case 3:
        case 4:
            // The third byte counts the data bytes: two registers are 4, so 9 in total.
            return size < 3 ? 0 : 5 + static_cast<long>(frame[2]);
        case 6:
        case 16:
            return 8;
        default:
            return -1;
    }
}

long mbap_reply_length(const uint8_t* frame, size_t size) {
    if (size < 6) return 0;
    const long length = frame[4] << 8 | frame[5];
    // The length covers the unit and a PDU of 1 to 253 bytes, so an accepted frame has 8 to 260.
    if (frame[2] != 0 || frame[3] != 0 || length < 2 || length > 254) return -1;
    return 6 + length;
}

Problem check_function(const std::vector<uint8_t>& pdu, uint8_t fc) {
    char why[96];
    if (pdu.empty()) return {ErrorKind::Malformed, "empty reply"};
    // An exception to another function is not matched here: 0x84 after a request of 3 is reported
    // below as function 132.
    if (pdu[0] == (fc | 0x80)) {
        const int code = pdu.size() > 1 ? pdu[1] : 0;
        std::snprintf(why, sizeof why, "exception reply %d (%s)", code, exception_name(code));
        return {ErrorKind::Exception, why};
    }
    if (pdu[0] != fc) {
        std::snprintf(why, sizeof why, "reply of function %d to a request of function %d", pdu[0],
                      fc);
        return {ErrorKind::Malformed, why};
    }
    return {};
}

std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

}  // namespace adu

}  // namespace kovrin::framework
