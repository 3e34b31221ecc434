#include "sim/frame.h"

#include "framework/adu.h"

namespace kovrin::sim {
namespace {
void put16(Frame& f, uint16_t v) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v & 0xff));
}
// Both bytes must exist: callers compare the frame's size first.
uint16_t get16(const Frame& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }
}  // namespace

void seal(Frame& frame) { framework::adu::seal_rtu(frame); }

bool crc_ok(const Frame& frame) { return framework::adu::rtu_crc_ok(frame.data(), frame.size()); }

// The status starts as Malformed, so a plain "return d" inside the switch reports a frame whose
// CRC holds but whose length or quantity does not.
Decoded decode_request(const Frame& f) {
    Decoded d;
    if (f.size() < 4) {
        d.status = Decoded::Truncated;
        return d;
    }
    d.request.slave = f[0];
    d.request.function = f[1];
    if (!crc_ok(f)) {
        d.status = Decoded::BadCrc;
        return d;
    }
    Request& r = d.request;
    const size_t body = f.size() - 2;  // without the CRC
    switch (r.function) {
        case kReadHolding:
            if (body != 6) return d;
            r.address = get16(f, 2);
            r.count = get16(f, 4);
            if (r.count < 1 || r.count > 125) return d;
            break;
        case kWriteOne:
            if (body != 6) return d;
            r.address = get16(f, 2);
            r.count = 1;
            r.values = {get16(f, 4)};
            break;
        case kWriteMany: {
            if (body < 7) return d;
            r.address = get16(f, 2);
            r.count = get16(f, 4);
            // Quantity, byte count and frame length must agree before the loop reads any value:
            // for 2 registers f[6] is 4 and body is 11.
            if (r.count < 1 || r.count > 123 || f[6] != 2 * r.count || body != 7u + f[6]) return d;
            for (size_t i = 0; i < r.count; ++i) r.values.push_back(get16(f, 7 + 2 * i));
            break;
        }
        default:
            d.status = Decoded::Unsupported;
            return d;
    }
    d.status = Decoded::Ok;
    return d;
}

Frame encode_read_request(uint8_t slave, uint16_t first, uint16_t count) {
    Frame f{slave, kReadHolding};
    put16(f, first);
    put16(f, count);
    seal(f);
    return f;
}

Frame encode_write_one_request(uint8_t slave, uint16_t reg, uint16_t value) {
    Frame f{slave, kWriteOne};
    put16(f, reg);
    put16(f, value);
    seal(f);
    return f;
}

Frame encode_write_many_request(uint8_t slave, uint16_t first,
                                const std::vector<uint16_t>& values) {
    Frame f{slave, kWriteMany};
    put16(f, first);
    put16(f, static_cast<uint16_t>(values.size()));
    // The byte count is a single byte, so it can express at most 127 values; decode_request
    // accepts 1 to 123.
    f.push_back(static_cast<uint8_t>(2 * values.size()));
    for (uint16_t v : values) put16(f, v);
    seal(f);
    return f;
}

Frame encode_read_reply(uint8_t slave, const std::vector<uint16_t>& registers) {
    Frame f{slave, kReadHolding, static_cast<uint8_t>(2 * registers.size())};
    for (uint16_t v : registers) put16(f, v);
    seal(f);
    return f;
}

Frame encode_write_reply(uint8_t slave, uint8_t function, uint16_t address, uint16_t word) {
    Frame f{slave, function};
    put16(f, address);
    put16(f, word);
    seal(f);
    return f;
}

Frame encode_exception(uint8_t slave, uint8_t function, uint8_t code) {
    // The high bit marks an exception: a refused function 3 goes back as 0x83.
    Frame f{slave, static_cast<uint8_t>(function | 0x80), code};
    seal(f);
    return f;
}

std::string to_hex(const Frame& frame) { return framework::adu::hex(frame.data(), frame.size()); }

}  // namespace kovrin::sim
