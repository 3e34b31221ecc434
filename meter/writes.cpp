#include <cstring>

#include "meter/kovrin.h"

namespace {
uint16_t word_at(const void* in, int index) {
    uint16_t w;
    std::memcpy(&w, static_cast<const unsigned char*>(in) + 2 * index, sizeof w);
    return w;
}
}  // namespace

// A body too short to hold the address and one value is refused: nothing is
// sent and the port and the polling step stay as they are, but the outcome
// reads back as none, as after any write request.
int Kovrin::write_one(const void* in, int in_len) {
    write_result = -1;
    if (in == nullptr || in_len < 4) return -1;
    step = 206;
    SMDSPDevice::OpenPort();
    write_expected = word_at(in, 1);
    modbus_write_register(word_at(in, 0), write_expected);
    return 0;
}

int Kovrin::write_many(const void* in, int in_len) {
    write_result = -1;
    if (in == nullptr || in_len < 4) return -1;
    step = 210;
    SMDSPDevice::OpenPort();
    write_expected = in_len / 2 - 1;
    modbus_write_registers(
        word_at(in, 0), write_expected,
        reinterpret_cast<const unsigned short*>(static_cast<const unsigned char*>(in) + 2));
    return 0;
}

int Kovrin::confirm_write() {
    const int w0 = tab_reg[0];
    const int w1 = tab_reg[1];
    const bool confirmed = step == 206 ? w0 == write_expected : (w0 == 16 && w1 == write_expected);
    write_result = confirmed ? 1 : 3;
    Reset();
    return 0;
}
