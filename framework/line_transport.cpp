/*
 * Turns register reads and writes into Modbus request PDUs, runs them on a line that other masters
 * may share, and turns replies into words or a described failure. Each operation passes the line a
 * check of the reply's shape, and takes values out of the reply only once the status is Ok. Those
 * fixed offsets therefore rely on the size the check has required.
 */
#include "framework/line_transport.h"

namespace kovrin::framework {

namespace {
constexpr uint8_t kRead = 3, kWriteOne = 6, kWriteMany = 16;

// High byte first, as Modbus sends it: 4109 becomes 0x10, 0x0d. Bits above the low sixteen are
// dropped.
void put16(std::vector<uint8_t>& f, int v) {
    f.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
    f.push_back(static_cast<uint8_t>(v & 0xff));
}
// The caller must know that at + 1 lies inside the PDU.
uint16_t word_at(const std::vector<uint8_t>& pdu, size_t at) {
    return static_cast<uint16_t>(pdu[at] << 8 | pdu[at + 1]);
}

adu::Problem wrong_size(const std::vector<uint8_t>& pdu, size_t size) {
    if (pdu.size() == size) return {};
    return {ErrorKind::Malformed, "malformed reply: " + std::to_string(pdu.size()) +
                                      " bytes of data, " + std::to_string(size) + " expected"};
}

class LineTransport : public ModbusTransport {
public:
    LineTransport(const LineSettings& s, const Endpoint& where)
        : s_(s), line_(Line::attach(where, s.serial)) {
        turn_.slave = s.slave;
        turn_.response_timeout_ms = s.response_timeout_ms;
        turn_.byte_timeout_ms = s.byte_timeout_ms;
        turn_.pause_ms = s.pause_ms;
    }

    ModbusReply read_registers(int first, int count) override {
        std::vector<uint8_t> req{kRead};
        put16(req, first);
        put16(req, count);
        const LineReply r = line_->exchange(turn_, req, [&](const std::vector<uint8_t>& pdu) {
            // Function code, byte count, then two bytes a register: 16 registers make 34 bytes
            // with a count of 32. The size is tested first, so pdu[1] exists when it is read.
            adu::Problem p = wrong_size(pdu, 2 + 2 * static_cast<size_t>(count));
            if (!p && pdu[1] != 2 * count)
                p = {ErrorKind::Malformed, "malformed reply: wrong byte count"};
            return p;
        });
        if (r.status != ModbusReply::Ok)
            return outcome(r, "read " + std::to_string(first) + "x" + std::to_string(count));
        std::vector<uint16_t> words;
        words.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) words.push_back(word_at(r.pdu, 2 + 2 * i));
        return ModbusReply::ok(std::move(words));
    }

    ModbusReply write_register(int reg, uint16_t value) override {
        std::vector<uint8_t> req{kWriteOne};
        put16(req, reg);
        put16(req, value);
        const LineReply r = line_->exchange(turn_, req, echo_check(reg));
        if (r.status != ModbusReply::Ok) return outcome(r, "write " + std::to_string(reg));
        return ModbusReply::ok({word_at(r.pdu, 3)});
    }

    ModbusReply write_registers(int first, const std::vector<uint16_t>& values) override {
        std::vector<uint8_t> req{kWriteMany};
        put16(req, first);
        put16(req, static_cast<int>(values.size()));
        // The byte count has a single byte, enough for 127 values; three values give 6.
        req.push_back(static_cast<uint8_t>(2 * values.size()));
        for (uint16_t v : values) put16(req, v);
        const LineReply r = line_->exchange(turn_, req, echo_check(first));
        if (r.status != ModbusReply::Ok)
            return outcome(r,
                           "write " + std::to_string(first) + "x" + std::to_string(values.size()));
        // The words returned are the function code and then the quantity the echo carries, not the
        // values written.
        return ModbusReply::ok({r.pdu[0], word_at(r.pdu, 3)});
    }

    bool open(std::string& why) override { return line_->open(why); }
    void close() override { line_->close(); }
    LineWatch watch() const override { return line_->watch(turn_.slave); }

private:
    // A write's echo names the register written; its value (or quantity) is
    // the meter's and goes to the device as it came.
    static Line::Check echo_check(int reg) {
        // The register is captured by value because the check outlives this call. Masking it
        // matches what put16 sent, so both sides compare the same sixteen bits.
        return [reg](const std::vector<uint8_t>& pdu) {
            adu::Problem p = wrong_size(pdu, 5);
            if (!p && word_at(pdu, 1) != (reg & 0xffff))
                p = {ErrorKind::Malformed, "echo names another register"};
            return p;
        };
    }

    // Errors name the exchange: "slave 1 read 4109x16 on /dev/ttyUSB0: bad CRC".
    ModbusReply outcome(const LineReply& r, const std::string& what) const {
        // A skipped exchange stays distinct from a failed one: its reason passes on without the
        // slave and port prefix, and without an error kind.
        if (r.status == ModbusReply::Skipped) return ModbusReply::skipped(r.problem.why);
        return ModbusReply::failed("slave " + std::to_string(s_.slave) + " " + what + " on " +
                                       s_.port + ": " + r.problem.why,
                                   r.problem.kind);
    }

    LineSettings s_;
    Turn turn_;
    std::shared_ptr<Line> line_;
};
}  // namespace

// The port is parsed before anything is built, so a bad name never attaches to a line. On success
// the reason is left empty.
std::unique_ptr<ModbusTransport> make_line_transport(const LineSettings& settings,
                                                     std::string& why) {
    Endpoint where;
    why = parse_endpoint(settings.port, where);
    if (!why.empty()) return nullptr;
    return std::make_unique<LineTransport>(settings, where);
}

}  // namespace kovrin::framework
