// Modbus application data units as the master sends and reads them: RTU
// (slave, PDU, CRC low byte first) and MBAP (Modbus TCP header, PDU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error_kind.h"

namespace kovrin::framework {

namespace adu {

constexpr size_t kRtuMax = 256;
constexpr size_t kMbapHeader = 7;
constexpr size_t kMbapMax = 260;

uint16_t crc16(const uint8_t* data, size_t size);
// Appends the CRC of everything already in the frame.
void seal_rtu(std::vector<uint8_t>& frame);
// Whether the last two bytes are the CRC of those before (4 bytes at least).
bool rtu_crc_ok(const uint8_t* frame, size_t size);
std::vector<uint8_t> rtu_frame(uint8_t slave, const std::vector<uint8_t>& pdu);
std::vector<uint8_t> mbap_frame(uint16_t transaction, uint8_t unit,
                                const std::vector<uint8_t>& pdu);

// The whole length of the RTU reply that starts with `size` bytes of
// `frame`: 0 while it cannot be told yet, -1 for a function without a
// known reply length.
long rtu_reply_length(const uint8_t* frame, size_t size);
// The same for an MBAP reply; -1 when the header is impossible.
long mbap_reply_length(const uint8_t* frame, size_t size);

struct Problem {
    ErrorKind kind = ErrorKind::Other;
    std::string why;  // empty: no problem
    explicit operator bool() const { return !why.empty(); }
};

// What is wrong with `pdu` as the answer to a request of function `fc`:
// an exception, or another function.
Problem check_function(const std::vector<uint8_t>& pdu, uint8_t fc);

std::string hex(const uint8_t* data, size_t size);

}  // namespace adu

}  // namespace kovrin::framework
