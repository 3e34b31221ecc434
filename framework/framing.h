// How frames are told apart on a line: RTU (slave, PDU, CRC; a silence
// ends each frame) or MBAP (the Modbus TCP header names the transaction
// and the unit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/adu.h"

namespace kovrin::framework {

// What a line knows of its frames, as data.
struct FrameFacts {
    size_t header_length;     // before the PDU: the slave, or the MBAP header
    size_t checksum_length;   // after the PDU: the CRC, or none
    bool silence_ends_frame;  // 3.5 characters of silence end each frame
};
constexpr FrameFacts kRtuFrames{1, 2, true};
constexpr FrameFacts kMbapFrames{adu::kMbapHeader, 0, false};

class Framing {
public:
    virtual ~Framing() = default;
    // The frame that carries `pdu` to `slave`.
    virtual std::vector<uint8_t> seal(uint8_t slave, const std::vector<uint8_t>& pdu) = 0;
    // The whole length of the reply that starts with `size` bytes: 0 while
    // it cannot be told yet, -1 when no reply starts so.
    virtual long reply_length(const uint8_t* frame, size_t size) const = 0;
    // The PDU of a whole reply of `size` bytes, or why it is none for `slave`.
    virtual adu::Problem open(const uint8_t* frame, size_t size, uint8_t slave,
                              std::vector<uint8_t>& pdu) const = 0;
    // The slave (unit) a whole frame of `size` bytes comes from when it is
    // well formed (its CRC right, its Modbus TCP header whole), or -1.
    virtual int sender(const uint8_t* frame, size_t size) const = 0;
};

std::unique_ptr<Framing> make_rtu_framing(const FrameFacts& facts);
std::unique_ptr<Framing> make_mbap_framing(const FrameFacts& facts);

}  // namespace kovrin::framework
