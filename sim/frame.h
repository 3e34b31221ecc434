// Modbus RTU frames: CRC, requests as a slave reads them, replies as it
// builds them. A frame here is the whole ADU: slave, PDU, CRC (low byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovrin::sim {

using Frame = std::vector<uint8_t>;

constexpr uint8_t kReadHolding = 3;
constexpr uint8_t kWriteOne = 6;
constexpr uint8_t kWriteMany = 16;

constexpr uint8_t kIllegalFunction = 1;
constexpr uint8_t kIllegalValue = 3;
constexpr uint8_t kDeviceFailure = 4;

// The framework's RTU framing (framework/adu.h), on whole frames.
// Appends the CRC of everything already in the frame.
void seal(Frame& frame);
bool crc_ok(const Frame& frame);

struct Request {
    uint8_t slave = 0;
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;            // registers read or written (1 for function 6)
    std::vector<uint16_t> values;  // the values written
};

struct Decoded {
    enum Status { Ok, Truncated, BadCrc, Unsupported, Malformed };
    Status status = Malformed;
    Request request;  // slave and function are set unless Truncated
};

// Decodes one complete request frame (CRC included).
Decoded decode_request(const Frame& frame);

Frame encode_read_request(uint8_t slave, uint16_t first, uint16_t count);
Frame encode_write_one_request(uint8_t slave, uint16_t reg, uint16_t value);
Frame encode_write_many_request(uint8_t slave, uint16_t first, const std::vector<uint16_t>& values);

Frame encode_read_reply(uint8_t slave, const std::vector<uint16_t>& registers);
// Function 6 echoes address and value, function 16 address and quantity.
Frame encode_write_reply(uint8_t slave, uint8_t function, uint16_t address, uint16_t word);
Frame encode_exception(uint8_t slave, uint8_t function, uint8_t code);

std::string to_hex(const Frame& frame);

}  // namespace kovrin::sim
