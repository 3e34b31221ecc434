#include "host/spmodbus.h"

#include <algorithm>
#include <cstring>

#include "framework/line_transport.h"
#include "framework/link.h"

SPModbus::SPModbus() : link_(new ModbusLink) {}
SPModbus::~SPModbus() { delete link_; }

namespace {
// Reads an optional integer `key` within lo..hi; false with the reason.
bool read_int(const Json::Value& config, const char* key, int lo, int hi, int& out,
              std::string& why) {
    const Json::Value& v = config[key];
    if (v.isNull()) return true;
    if (!v.isInt() || v.asInt() < lo || v.asInt() > hi) {  // isInt refuses integers beyond int
        why = std::string("\"") + key + "\" must be an integer in " + std::to_string(lo) + ".." +
              std::to_string(hi);
        return false;
    }
    out = v.asInt();
    return true;
}

bool read_choice(const Json::Value& config, const char* key, const char* const* names, int count,
                 int& out, std::string& why) {
    const Json::Value& v = config[key];
    if (v.isNull()) return true;
    for (int i = 0; i < count && v.isString(); ++i)
        if (v.asString() == names[i]) {
            out = i;
            return true;
        }
    why = std::string("\"") + key + "\" must be one of";
    for (int i = 0; i < count; ++i) why += std::string(i ? ", \"" : " \"") + names[i] + "\"";
    return false;
}

std::string read_settings(const Json::Value& config, LineSettings& s, int& retries) {
    std::string why;
    static const char* const kParities[] = {"N", "E", "O"};
    static const char* const kRts[] = {"up", "down"};
    int parity = s.serial.parity == 'E' ? 1 : s.serial.parity == 'O' ? 2 : 0;
    const bool good = read_int(config, "baud", 1, 4000000, s.serial.baud, why) &&
                      read_choice(config, "parity", kParities, 3, parity, why) &&
                      read_int(config, "data_bits", 7, 8, s.serial.data_bits, why) &&
                      read_int(config, "stop_bits", 1, 2, s.serial.stop_bits, why) &&
                      read_int(config, "slave", 1, 247, s.slave, why) &&
                      read_int(config, "timeout_ms", 1, 60000, s.response_timeout_ms, why) &&
                      read_int(config, "byte_timeout_ms", 0, 10000, s.byte_timeout_ms, why) &&
                      read_int(config, "pause_ms", 0, 10000, s.pause_ms, why) &&
                      read_int(config, "retries", 0, 10, retries, why);
    if (!good) return why;
    s.serial.parity = "NEO"[parity];
    if (!serial_speed_supported(s.serial.baud))
        return "\"baud\" " + std::to_string(s.serial.baud) +
               " is not a speed a serial line runs at";
    const Json::Value& rs485 = config["rs485"];
    if (!rs485.isNull()) {
        if (!rs485.isObject()) return "\"rs485\" must be an object";
        int rts = 0;
        if (!read_choice(rs485, "rts", kRts, 2, rts, why) ||
            !read_int(rs485, "delay_us", 0, 1000000, s.serial.rts_delay_us, why))
            return "rs485: " + why;
        s.serial.rs485 = true;
        s.serial.rts_up = rts == 0;
    }
    return {};
}
}  // namespace

int SPModbus::InitSetting(const Json::Value& config) {
    if (!config.isNull() && !config.isObject()) {
        link_->last_error = "the device configuration is not a JSON object";
        return -1;
    }
    LineSettings s;
    // 0: the device gave none, the line's own default holds.
    if (baud_rate > 0) s.serial.baud = baud_rate;
    s.serial.parity = "NOE"[parity];
    if (slave_id > 0) s.slave = slave_id;
    int retries = link_->retries;
    const std::string why = read_settings(config, s, retries);
    if (!why.empty()) {
        link_->last_error = "bad line settings: " + why;
        return -1;
    }
    baud_rate = s.serial.baud;
    slave_id = static_cast<uint8_t>(s.slave);
    parity = s.serial.parity == 'E'   ? PARITY_EVEN
             : s.serial.parity == 'O' ? PARITY_ODD
                                      : PARITY_NONE;
    link_->retries = retries;
    const Json::Value& port = config["port"];
    if (port.isString() && !link_->transport) {
        s.port = port.asString();
        std::string bad;
        link_->transport = make_line_transport(s, bad);
        if (!link_->transport) {
            link_->last_error = "bad port: " + bad;
            return -1;
        }
    }
    return 0;
}

int SPModbus::process(unsigned char*, unsigned) { return 0; }

bool SPModbus::IsProcessing() { return link_->pending.has_value(); }

int SPModbus::modbus_read_registers(int first, int count) {
    if (count < 1 || count > 125) return -1;
    link_->pending = ModbusRequest{ModbusRequest::Read, first, count, {}};
    return 0;
}

int SPModbus::modbus_write_register(int reg, int value) {
    link_->pending = ModbusRequest{ModbusRequest::WriteOne, reg, 1, {static_cast<uint16_t>(value)}};
    return 0;
}

int SPModbus::modbus_write_registers(int first, int count, const unsigned short* values) {
    if (count < 1 || count > 123 || !values) return -1;
    ModbusRequest req{ModbusRequest::WriteMany, first, count, {}};
    req.values.resize(static_cast<size_t>(count));
    std::memcpy(req.values.data(), values, req.values.size() * sizeof(uint16_t));
    link_->pending = std::move(req);
    return 0;
}

bool ModbusLink::service(SPModbus& dev) {
    if (!pending) return false;
    ModbusRequest req = std::move(*pending);
    pending.reset();
    ++counters.requests;
    const auto perform = [&]() {
        if (!transport) return ModbusReply::failed("no transport");
        switch (req.kind) {
            case ModbusRequest::WriteOne:
                return transport->write_register(req.first, req.values.at(0));
            case ModbusRequest::WriteMany:
                return transport->write_registers(req.first, req.values);
            case ModbusRequest::Read:
                break;
        }
        return transport->read_registers(req.first, req.count);
    };
    // A failed exchange is repeated (the line was drained) before it counts.
    ModbusReply reply = perform();
    int repeats = 0;
    while (reply.kind == ModbusReply::Failed && repeats < retries) {
        ModbusReply again = perform();
        ++repeats;
        ++counters.retries;
        if (again.kind == ModbusReply::Skipped) break;
        reply = std::move(again);
    }
    switch (reply.kind) {
        case ModbusReply::Ok: {
            ++counters.replies;
            const size_t n = std::min<size_t>(reply.words.size(), SPModbus::kTabWords);
            std::copy_n(reply.words.begin(), n, dev.tab_reg);
            last_payload_result = dev.process_payload(dev.tab_reg, static_cast<unsigned>(n));
            break;
        }
        case ModbusReply::Failed:
            ++counters.errors;
            ++counters.by_kind.at(index_of(reply.error_kind));
            if (repeats > 0)
                reply.error +=
                    " (after " + std::to_string(repeats) + (repeats == 1 ? " retry)" : " retries)");
            last_error = reply.error;
            if (on_failure) on_failure(reply.error);
            dev.on_error();
            break;
        case ModbusReply::Silent:
            ++counters.silent;
            break;
        case ModbusReply::Skipped:
            break;
    }
    return true;
}
