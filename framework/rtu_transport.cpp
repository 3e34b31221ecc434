/*
 * Builds Modbus RTU requests, has the line shared by port exchange them, and turns the frames that
 * come back into replies. Each operation puts slave, function code and 16-bit fields into a
 * request without a CRC, then passes the line a check that decides whether a frame is the answer.
 * The line runs that check during the exchange, so the reply is decoded after it was accepted and
 * its length is known to fit. A refused or failed exchange comes back as a failed ModbusReply
 * carrying the reason.
 */
#include "framework/rtu_transport.h"

#include <cstdio>

#include "framework/rtu_line.h"

namespace {
constexpr uint8_t kRead = 3, kWriteOne = 6, kWriteMany = 16;

const char* exception_name(int code) {
    switch (code) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "slave device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "slave device busy";
        default:
            return "unknown exception";
    }
}

// Appends the high byte first, as Modbus orders its fields: 4096 becomes 0x10 0x00. Bits above the
// sixteenth are dropped.
void put16(std::vector<uint8_t>& f, int v) {
    f.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    f.push_back(static_cast<uint8_t>(v & 0xff));
}
// Reads two bytes, high one first, without a bounds check; callers must know that at + 1 lies
// inside the frame.
uint16_t word_at(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

// What is wrong with `reply` as the answer of function `fc` from `slave`
// (the CRC is already checked); `size` is the length the answer must have.
std::string check_header(const std::vector<uint8_t>& reply, int slave, uint8_t fc, size_t size) {
    char why[96];
    // Four bytes are slave, function and CRC. The test also keeps the reads of reply[0] to
    // reply[2] below inside the frame.
    if (reply.size() < 4) return "short reply";
    if (reply[0] != slave) {
        std::snprintf(why, sizeof why, "reply from slave %d", reply[0]);
        return why;
    }
    // An exception sets the top bit of the function code, so a refused read (3) answers with 0x83.
    // This has to come before the length test: an exception frame is shorter than most answers and
    // would otherwise be reported as malformed, losing its code.
    if (reply[1] == (fc | 0x80)) {
        std::snprintf(why, sizeof why, "exception reply %d (%s)", reply[2],
                      exception_name(reply[2]));
        return why;
    }
    if (reply[1] != fc) {
        std::snprintf(why, sizeof why, "reply of function %d to a request of function %d", reply[1],
                      fc);
        return why;
    }
    if (reply.size() != size) {
        std::snprintf(why, sizeof why, "malformed reply: %zu bytes, %zu expected", reply.size(),
                      size);
        return why;
    }
    return {};
}

class RtuTransport : public ModbusTransport {
public:
    explicit RtuTransport(const RtuSettings& s) : s_(s), line_(RtuLine::attach(s)) {}

    ModbusReply read_registers(int first, int count) override {
        std::vector<uint8_t> req{static_cast<uint8_t>(s_.slave), kRead};
        put16(req, first);
        put16(req, count);
        // Slave, function, byte count and the two CRC bytes make 5, plus two for each register: a
        // read of 2 registers must return 9 bytes.
        const size_t size = 5 + 2 * static_cast<size_t>(count);
        std::vector<uint8_t> reply;
        const std::string why = line_->exchange(s_, req, reply, [&](const auto& r) {
            std::string e = check_header(r, s_.slave, kRead, size);
            // The length was right, but the byte count inside the frame must agree too; r[2] is
            // read after check_header has ruled out a short frame.
            if (e.empty() && r[2] != 2 * count) e = "malformed reply: wrong byte count";
            return e;
        });
        if (!why.empty()) return ModbusReply::failed(why);
        std::vector<uint16_t> words;
        // Data starts after slave, function and byte count, so register i lies at offset 3 + 2 *
        // i.
        for (int i = 0; i < count; ++i) words.push_back(word_at(reply, 3 + 2 * i));
        return ModbusReply::ok(std::move(words));
    }

    ModbusReply write_register(int reg, uint16_t value) override {
        std::vector<uint8_t> req{static_cast<uint8_t>(s_.slave), kWriteOne};
        put16(req, reg);
        put16(req, value);
        std::vector<uint8_t> reply;
        const std::string why = line_->exchange(s_, req, reply, echo_check(kWriteOne, reg));
        if (!why.empty()) return ModbusReply::failed(why);
        // Bytes 4 and 5 of the echo hold the value the meter reports, which may differ from the
        // one sent.
        return ModbusReply::ok({word_at(reply, 4)});
    }

    ModbusReply write_registers(int first, const std::vector<uint16_t>& values) override {
        std::vector<uint8_t> req{static_cast<uint8_t>(s_.slave), kWriteMany};
        put16(req, first);
        put16(req, static_cast<int>(values.size()));
        // The byte count is a single byte, so it holds for at most 127 values.
        req.push_back(static_cast<uint8_t>(2 * values.size()));
        for (uint16_t v : values) put16(req, v);
        std::vector<uint8_t> reply;
        const std::string why = line_->exchange(s_, req, reply, echo_check(kWriteMany, first));
        if (!why.empty()) return ModbusReply::failed(why);
        // Two words: the function code and the quantity the meter confirmed.
        return ModbusReply::ok({reply[1], word_at(reply, 4)});
    }

    bool open(std::string& why) override { return line_->open(why); }
    // The line may be shared, so closing here closes the port for the other transports on it as
    // well; the next exchange opens it again.
    void close() override { line_->close(); }

private:
    // A write's echo names the register written; its value (or quantity) is
    // the meter's and goes to the device as it came.
    RtuLine::Check echo_check(uint8_t fc, int reg) const {
        // Captures fc and reg by value because the check runs after this function has returned.
        return [this, fc, reg](const std::vector<uint8_t>& r) {
            std::string e = check_header(r, s_.slave, fc, 8);
            // The request carried the low 16 bits of reg, so the echo is compared with the same
            // bits.
            if (e.empty() && word_at(r, 2) != (reg & 0xffff)) e = "echo names another register";
            return e;
        };
    }

    RtuSettings s_;
    std::shared_ptr<RtuLine> line_;
};
}  // namespace

std::unique_ptr<ModbusTransport> make_rtu_transport(const RtuSettings& settings) {
    return std::make_unique<RtuTransport>(settings);
}
