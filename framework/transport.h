// The wire behind a Modbus master: performs one exchange at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/error_kind.h"

namespace kovrin::framework {

// Outcome of one exchange. For a read, `words` are the registers in order;
// for a single-register write, word 0 is the value echoed; for a multiple
// register write, word 0 is the function code (16) and word 1 the quantity
// echoed. A Silent outcome means no answer was ever seen and nothing is
// reported to the device; a Skipped one, that the request never went out
// (the line is stopping, or its port waits for the next attempt to open).
struct ModbusReply {
    enum Kind { Ok, Failed, Silent, Skipped };
    Kind kind = Ok;
    std::vector<uint16_t> words;
    std::string error;
    ErrorKind error_kind = ErrorKind::Other;

    static ModbusReply ok(std::vector<uint16_t> w) { return {Ok, std::move(w), {}}; }
    static ModbusReply failed(std::string why, ErrorKind k = ErrorKind::Other) {
        return {Failed, {}, std::move(why), k};
    }
    static ModbusReply silent() { return {Silent, {}, {}}; }
    static ModbusReply skipped(std::string why) { return {Skipped, {}, std::move(why)}; }
};

// One request as the master queues it.
struct ModbusRequest {
    enum Kind { Read, WriteOne, WriteMany };
    Kind kind = Read;
    int first = 0;
    int count = 0;
    std::vector<uint16_t> values;
};

// What a line has seen, per line (shared by its meters), so that a record
// taken from earlier replies can be held until the line proves quiet.
// `disturbances` moves on with every stray byte or frame (before a request,
// after a reply, in a drain, a CRC or slave mismatch, a malformed or cut-short
// reply; a time-out with nothing received brings no frame and is none);
// a transport reads it for its own slave: a well-formed stray frame counts
// for the slave it names only, bytes that are no whole frame for every one;
// `clean` counts exchanges that ended cleanly,
// their closing silence included; `last_reply` is when the last reply ended.
// `doubts` counts what may put a frame of the slave out of its turn: an
// exchange whose request went out and took no answer (a late frame can only
// answer such a request), and every disturbance counted for the slave;
// `last_doubt` is when the last of them was seen. `late_window` is the
// silence the line keeps for the slave after a time-out, when it widened it
// (zero: the one its time-out gives), learned from how late its answers
// were seen to come (`widest_late`).
struct LineWatch {
    uint64_t disturbances = 0;
    uint64_t clean = 0;
    std::chrono::steady_clock::time_point last_reply{};
    uint64_t doubts = 0;
    std::chrono::steady_clock::time_point last_doubt{};
    std::chrono::milliseconds late_window{0};
    std::chrono::milliseconds widest_late{0};  // the latest answer seen, from its request
};

class ModbusTransport {
public:
    virtual ~ModbusTransport() = default;
    virtual ModbusReply read_registers(int first, int count) = 0;
    virtual ModbusReply write_register(int reg, uint16_t value) = 0;
    virtual ModbusReply write_registers(int first, const std::vector<uint16_t>& values) = 0;
    // Opens (or reopens) the line; false with a reason when it cannot.
    virtual bool open(std::string& /*why*/) { return true; }
    virtual void close() {}
    using LineWatch = kovrin::framework::LineWatch;
    virtual LineWatch watch() const { return {}; }
};

}  // namespace kovrin::framework
